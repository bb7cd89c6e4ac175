// connect_quic against the reference server's QUIC listener on loopback: a session over QUIC and
// the one close of its teardown, a content-checked transfer through a session stream both ways,
// and the error of each way the server can fail the attempt.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "background_process.h"
#include "common/async.h"
#include "common/base64.h"
#include "common/diagnostics.h"
#include "netns.h"
#include "socket_address.h"
#include "stream_echo.h"
#include "test_certificates.h"
#include "session/stream.h"
#include "session/handshake.h"
#include "transport/tls_exporter.h"
#include "transport/quic_transport.h"
#include "transport/tcp_connect.h"
#include "transport/tls_client.h"
#include "transport/selection.h"

namespace zav::transport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using test::echo_datagrams;
using test::echo_server;
using test::echo_through;
using test::pattern;
using test::run_on;
using test::udp_echo;

// A file that cannot be opened gives "", because inserting from an unopened stream buffer adds no
// characters. log_count() then finds nothing and returns 0 instead of failing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The handshake with a request claiming `claim`, over QUIC or over TLS to the server at `server`;
// the error message, or "" when the server created the session.
asio::awaitable<std::string> handshake_claiming(asio::any_io_executor executor, bool over_quic,
                                                asio::ip::udp::endpoint server, std::vector<std::uint8_t> ca,
                                                const session::Credentials* credentials, std::uint8_t claim) {
  // The same claim goes into the request here and into authenticate_multipath() below, so the
  // client is consistent with itself and only the server's listener can object to it.
  auto request = fresh_session_group_request(claim);
  if (!request) co_return request.error().message();
  if (over_quic) {
    auto tls = build_quic_client_config({ca});
    if (!tls) co_return tls.error().message();
    asio::ip::udp::socket socket(executor);
    socket.open(asio::ip::udp::v4());
    socket.non_blocking(true);
    socket.connect(server);
    // The name is the one SetUp() has the test certificate made for. The connection itself goes to
    // the numeric loopback address in `server`.
    auto connection = QuicConnection::connect(std::move(socket), server, QuicClientTls{*tls, "localhost"});
    if (!connection) co_return connection.error().chain();
    if (auto done = co_await (*connection)->handshake(); !done) co_return done.error().chain();
    auto id = co_await (*connection)->open_stream();
    if (!id) co_return id.error().chain();
    QuicStream stream(*connection, *id);
    // The result is kept in `outcome` so that the close below runs whether the handshake succeeded
    // or not, and so that the close cannot replace the error being reported.
    auto outcome = co_await session::authenticate_multipath(stream, (*connection)->exporter(), *credentials,
                                                            session::CAP_SESSION_GROUP_V1, *request, 5s, claim);
    co_await (*connection)->close(0, "test done", 0s);
    co_return outcome ? std::string() : outcome.error().message();
  }
  auto tls = build_tls_client_config({ca});
  if (!tls) co_return tls.error().message();
  // The TCP connection uses the address and port of the UDP endpoint, which works because
  // start_server() gives both listeners the same port number.
  auto socket = co_await connect_tcp(executor, tcp::endpoint(server.address(), server.port()),
                                     platform::SocketProtector(if_nametoindex("lo")), 5s);
  if (!socket) co_return socket.error().message();
  session::TlsStream stream(std::move(*socket), **tls);
  if (auto handshake = co_await tls_handshake(stream, "localhost", 5s); !handshake) co_return handshake.error().message();
  // The exporter takes its keying material from the TLS session, so it is created only once
  // tls_handshake() has succeeded.
  transport::TlsExporter exporter(stream.native_handle());
  auto outcome = co_await session::authenticate_multipath(stream, exporter, *credentials, session::CAP_SESSION_GROUP_V1,
                                                          *request, 5s, claim);
  co_return outcome ? std::string() : outcome.error().message();
}

// Fixture for a real server process on loopback and a client in this process. SetUp() writes the
// certificates and credentials that start_server() passes on the command line, and start_server()
// sets the address that connect() dials. A test therefore starts the server first, sets offered_
// if it needs more than the session group capability, and then calls connect() as often as it
// likes.
class QuicTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "pinning sockets to an interface needs root";
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's files.
    work_ = fs::temp_directory_path() / ("zav-quic-transport-" + std::to_string(getpid()));
    fs::create_directories(work_);
    ASSERT_EQ(test::shell(std::string(ZAV_SOURCE_DIR) + "/tools/testserver/make-test-pki " + work_.string() +
                          "/pki localhost"),
              0);
    // This second authority also issues for localhost, so a client that loads other/ca.pem differs
    // from a good one only in the issuer it accepts, not in the name.
    ASSERT_EQ(test::shell(std::string(ZAV_SOURCE_DIR) + "/tools/testserver/make-test-pki " + work_.string() +
                          "/other localhost"),
              0);
    // One 32-byte token serves both sides: its raw bytes go into the client's credentials and its
    // Base64 form into the server's file. Changing only one of them makes authentication fail in
    // the tests that expect a session.
    std::vector<std::uint8_t> token(32, 0x3c);
    credentials_.token_id = "quic-test";
    std::copy(token.begin(), token.end(), credentials_.token.bytes.begin());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server can read it.
    std::ofstream(work_ / "credentials")
        << "quic-test " << base64_encode(token, Base64Alphabet::Standard, Base64Padding::Required) << "\n";
  }
  void TearDown() override {
    // The server goes first, because its log and key files lie in the directory removed next.
    server_.reset();
    // googletest calls TearDown() even after SetUp() has skipped the test. work_ is then still
    // empty and there is nothing to remove.
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Starts the server with TLS and QUIC on one port and `extra` options.
  void start_server(std::vector<std::string> extra = {}) {
    // The callback tries one port and reports whether both listeners came up on it. It stores the
    // process and the address as it goes, so after a success they belong to the port that worked.
    const bool listening = test::start_on_free_tcp_and_udp_port([&](std::uint16_t port) {
      const std::string address = "127.0.0.1:" + std::to_string(port);
      std::vector<std::string> argv = {test::tool_binary("zav-testserver"), "--listen", address, "--quic-listen",
                                       address, "--cert", (work_ / "pki/server.pem").string(), "--key",
                                       (work_ / "pki/server.key").string(), "--credentials",
                                       (work_ / "credentials").string()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      // The new process is started before the assignment ends the old one. Tests that loop over
      // server options therefore reset server_ at the end of each pass.
      server_ = std::make_unique<test::BackgroundProcess>(argv, (work_ / "server.err").string());
      // The server announces TLS first and QUIC second. Waiting for both lines means no client
      // connects before the listeners are ready, and the second read is skipped when the first
      // brings nothing.
      const auto tls = server_->read_line();
      const auto quic = tls ? server_->read_line() : std::nullopt;
      server_address_ = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
      return tls && tls->rfind("listening on ", 0) == 0 && quic && quic->rfind("QUIC on ", 0) == 0;
    });
    ASSERT_TRUE(listening) << read_text(work_ / "server.err");
  }

  // A server that selects every native capability offered, and a client that offers them all
  // with `config`.
  void start_native_server(const session::QuicNativeConfig& config, std::vector<std::string> extra = {}) {
    // The mask 0x7 covers the three capabilities offered below. The datagram tests use 0x5, which
    // is the session group and datagrams without native streams, so native streams are the bit
    // 0x2.
    std::vector<std::string> options = {"--capabilities", "0x7", "--allow", "127.0.0.1/32"};
    options.insert(options.end(), extra.begin(), extra.end());
    start_server(std::move(options));
    offered_ = session::CAP_SESSION_GROUP_V1 | session::CAP_QUIC_NATIVE_STREAMS_V1 | session::CAP_QUIC_DATAGRAM_V1;
    native_ = config;
  }

  // One connect_quic; the session, if any, goes to `use` and is closed after it.
  std::string connect(const std::string& ca_dir = "pki", std::chrono::milliseconds handshake_timeout = 8s,
                      std::function<std::string(asio::io_context&, std::shared_ptr<session::ClientSession>)> use = {}) {
    // Everything runs on this one loop, in turns: the attempt, then `use`, then the close, then
    // the rest of the teardown. The loop is a local, so whatever is still pending when connect()
    // returns is dropped with it.
    asio::io_context io;
    const std::string ca = read_text(work_ / ca_dir / "ca.pem");
    auto tls = build_quic_client_config({test::der_of(ca)});
    if (!tls) return tls.error().message();
    // The request is fresh for each connect(), and its claim names QUIC, the only claim the
    // server's QUIC listener accepts.
    auto request = fresh_session_group_request(session::TRANSPORT_CLAIM_QUIC);
    if (!request) return request.error().message();
    session::TransportSettings settings;
    settings.handshake_timeout = handshake_timeout;
    QuicAttempt attempt{server_address_, "localhost", *tls, credentials_, *request, settings,
                        platform::SocketProtector(if_nametoindex("lo"))};
    attempt.offered = offered_;
    attempt.native = native_;
    // The outer optional stays empty when the attempt does not end within 30 seconds. That is
    // reported apart from an attempt that ended with an error, which the inner result holds.
    std::optional<Result<std::shared_ptr<session::ClientSession>, session::ClientError>> session;
    asio::co_spawn(io, connect_quic(io.get_executor(), std::move(attempt)),
                   [&io, &session](std::exception_ptr, Result<std::shared_ptr<session::ClientSession>, session::ClientError> result) {
                     session = std::move(result);
                     // Stopping the loop lets run_for() return as soon as the result is in,
                     // instead of after its full time. A stopped loop runs nothing more until
                     // restart(), hence the restart() after each such run.
                     io.stop();
                   });
    io.run_for(30s);
    io.restart();
    if (!session) return "connect_quic did not finish";
    if (!*session) return session->error().full_message();
    // `use` drives the loop itself and has to leave it restarted: no restart() comes between here
    // and the next run_for(), which would return at once on a stopped loop and leave the close
    // unrun.
    std::string used = use ? use(io, **session) : "";
    // The result of the close is ignored, so `use` may hand back a session that is already closed,
    // as the malformed datagram and close-at-once tests do.
    asio::co_spawn(io, (**session)->close(), [&io](std::exception_ptr, Result<void, session::ClientError>) { io.stop(); });
    io.run_for(5s);
    io.restart();
    // The path's teardown (its close and the wait for acknowledgements) runs on after close().
    io.run_for(300ms);
    return used;
  }

  // The server's log lines that contain `text`.
  int log_count(const std::string& text) {
    const auto log = read_text(work_ / "server.err");
    int count = 0;
    // Each search resumes one character after the last hit, so this counts occurrences: a line
    // that holds the text twice counts as two.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  fs::path work_;
  session::Capabilities offered_ = session::CAP_SESSION_GROUP_V1;
  // Empty unless start_native_server() sets it; the attempt then carries no native configuration
  // of its own.
  std::optional<session::QuicNativeConfig> native_;
  session::Credentials credentials_;
  std::unique_ptr<test::BackgroundProcess> server_;
  asio::ip::udp::endpoint server_address_;
};

// As run_on(), with `threads` threads running `io`, as the client's runtime does.
template <typename T>
std::optional<T> run_on_threads(asio::io_context& io, asio::awaitable<T> op, std::chrono::seconds limit,
                                std::size_t threads) {
  // Stays empty when the operation throws or does not finish within `limit`, so callers treat both
  // as not finished.
  std::optional<T> outcome;
  asio::co_spawn(io, std::move(op), [&io, &outcome](std::exception_ptr failure, T value) {
    if (!failure) outcome = std::move(value);
    io.stop();
  });
  // Clears a stop left by an earlier run. The operation spawned above is only queued until now, so
  // nothing is lost by restarting after it.
  io.restart();
  std::vector<std::thread> helpers;
  // The calling thread is one of the `threads`, so the loop starts one fewer: for 4 it creates
  // three helpers and the fourth is the run_for() below.
  for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back([&io, limit]() { io.run_for(limit); });
  io.run_for(limit);
  // The completion may have run on a helper thread. Joining them all first makes it sound to read
  // `outcome` without a lock, and to restart the loop, which must not happen while another thread
  // still runs it.
  for (auto& helper : helpers) helper.join();
  io.restart();
  return outcome;
}

// A QUIC attempt raced against a stop, as a run that is stopped drops the attempt it is making.
asio::awaitable<void> attempt_until_stopped(asio::any_io_executor executor, QuicAttempt attempt, StopToken stop) {
  // `outcome` has two layers: the outer one is empty when the stop came first, and the inner one
  // holds the attempt's own success or error. Only a session that really came up is left to be
  // closed here.
  auto outcome = co_await until_stopped(connect_quic(executor, std::move(attempt)), stop);
  if (outcome && *outcome) (void)co_await (**outcome)->close();
}

// Dropped at every moment from its start to its end, on four threads sharing one loop (harsher than
// the core's loop of its own per thread: the attempt and its caller resume on any thread), an attempt
// ends without touching what its caller has already freed, and leaves nothing running.
TEST_F(QuicTransportTest, AnAttemptDroppedAtAnyMomentEndsCleanly) {
  start_server();
  const std::string ca = read_text(work_ / "pki" / "ca.pem");
  auto tls = build_quic_client_config({test::der_of(ca)});
  ASSERT_TRUE(tls);
  // Each round moves the drop 30 microseconds later, from 0 in round 0 to 399 * 30 = 11970
  // microseconds in the last, so the drops sweep the first 12 milliseconds of an attempt.
  for (int round = 0; round < 400; ++round) {
    auto request = fresh_session_group_request(session::TRANSPORT_CLAIM_QUIC);
    ASSERT_TRUE(request);
    QuicAttempt attempt{server_address_, "localhost", *tls, credentials_, *request, session::TransportSettings{},
                        platform::SocketProtector(if_nametoindex("lo"))};
    asio::io_context io;
    // The coroutine and the timer each hold a copy of this token, and a cancel through one copy
    // has to be seen through the other.
    StopToken stop;
    // Atomic because the completion sets it on whichever of the four threads happens to run it.
    std::atomic<bool> finished = false;
    // The caller runs on a strand while the attempt gets the loop's plain executor, so the two are
    // not serialized with each other and can be active on different threads.
    asio::co_spawn(asio::make_strand(io), attempt_until_stopped(io.get_executor(), std::move(attempt), stop),
                   [&finished](std::exception_ptr) { finished = true; });
    asio::steady_timer drop(io, std::chrono::microseconds(30 * round));
    drop.async_wait([stop](boost::system::error_code) { stop.cancel(); });
    std::vector<std::thread> threads;
    // run_for() returns early once the loop has no work left. A round takes the full 20 seconds
    // only if something is still running, and `io` is destroyed only after every thread has left
    // it.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run_for(20s); });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(finished) << round;
  }
}

TEST_F(QuicTransportTest, DatagramsTravelAsQuicDatagramsWhenTheServerSelectsThem) {
  start_server({"--capabilities", "0x5", "--allow", "127.0.0.1/32"});
  offered_ = session::CAP_SESSION_GROUP_V1 | session::CAP_QUIC_DATAGRAM_V1;
  EXPECT_EQ(connect("pki", 8s,
                    [](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                      EXPECT_EQ(session->selected_capabilities(), 0x5u);
                      asio::ip::udp::socket target(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                      asio::co_spawn(io, udp_echo(&target), asio::detached);
                      // One that fits one DATAGRAM, and ones that need several up to the largest.
                      std::vector<std::vector<std::uint8_t>> datagrams = {pattern(100), pattern(5000), pattern(65507)};
                      auto echoed = run_on(io, echo_datagrams(session, target.local_endpoint().port(), datagrams));
                      const auto snapshot = session->snapshot();
                      // Delivered counts whole application datagrams, three here. Received counts
                      // the QUIC datagrams that carried them, which must be more, because those of
                      // 5000 and 65507 bytes arrive in pieces. 65507 is the largest UDP payload
                      // over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
                      EXPECT_EQ(snapshot.quic_datagrams_delivered, 3u);
                      EXPECT_GT(snapshot.quic_datagrams_received, 3u);
                      EXPECT_EQ(snapshot.quic_malformed_datagrams, 0u);
                      return echoed.value_or("did not finish");
                    }),
            "");
  EXPECT_EQ(log_count("session created (capabilities 0x5)"), 1) << read_text(work_ / "server.err");
}

// Opens associations until one fails; the failure's message and how many opened.
asio::awaitable<std::pair<std::string, std::size_t>> open_until_refused(std::shared_ptr<session::ClientSession> session,
                                                                       std::size_t limit) {
  // Keeping the associations in this vector keeps their routes in use. If each were dropped after
  // opening, its route could be given back and the limit might never be reached.
  std::vector<session::UdpAssociation> open;
  while (open.size() < limit) {
    // Nothing is sent through these associations, so no one has to listen on the target port.
    auto association = co_await session->open_udp_association(protocol::TargetAddress::ipv4({127, 0, 0, 1}, 9));
    if (!association) co_return std::pair{association.error().full_message(), open.size()};
    open.push_back(std::move(*association));
  }
  co_return std::pair{std::string(), open.size()};
}

TEST_F(QuicTransportTest, TheRouteAfterTheTwoHundredFiftySixthIsRefused) {
  start_server({"--capabilities", "0x5", "--allow", "127.0.0.1/32"});
  offered_ = session::CAP_SESSION_GROUP_V1 | session::CAP_QUIC_DATAGRAM_V1;
  EXPECT_EQ(connect("pki", 8s,
                    [](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                      // The limit is one above the 256 that must succeed. If the 257th opened as
                      // well, the loop would end with an empty message and a count of 257, and
                      // both checks would fail.
                      auto outcome = run_on(io, open_until_refused(session, 257), 30s);
                      if (!outcome) return "did not finish";
                      EXPECT_EQ(outcome->second, 256u);
                      EXPECT_FALSE(session->is_closed());
                      return outcome->first;
                    }),
            "session limit exceeded: QUIC-native UDP route limit reached");
}

TEST_F(QuicTransportTest, MalformedDatagramsCloseTheConnectionOnlyAtTheThreshold) {
  struct Case {
    const char* count;
    bool closes;
  };
  // The two cases sit on either side of the threshold: 31 malformed datagrams are counted and
  // tolerated, and the 32nd closes the connection.
  for (const Case c : {Case{"31", false}, Case{"32", true}}) {
    SCOPED_TRACE(c.count);
    start_server({"--capabilities", "0x5", "--allow", "127.0.0.1/32", "--fault",
                  std::string("malformed-datagrams:") + c.count});
    offered_ = session::CAP_SESSION_GROUP_V1 | session::CAP_QUIC_DATAGRAM_V1;
    const std::string outcome = connect(
        "pki", 8s, [&c](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
          asio::ip::udp::socket target(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          asio::co_spawn(io, udp_echo(&target), asio::detached);
          // In the closing case the echo's outcome is not looked at, since the close may overtake
          // the echo. In the other case it must succeed, which shows that the session still
          // carries traffic after 31 bad datagrams.
          auto echoed = run_on(io, echo_datagrams(session, target.local_endpoint().port(), {pattern(64)}));
          if (c.closes) {
            // Allows up to 100 steps of 20 ms, about 2 seconds, for the close. The restart() in
            // each step is needed because a run that finds no work leaves the loop stopped.
            for (int i = 0; i < 100 && !session->is_closed(); ++i) {
              io.restart();
              io.run_for(20ms);
            }
            EXPECT_TRUE(session->is_closed());
            EXPECT_EQ(session->snapshot().quic_malformed_threshold_closes, 1u);
            return "";
          }
          EXPECT_FALSE(session->is_closed());
          EXPECT_EQ(session->snapshot().quic_malformed_datagrams, 31u);
          return echoed.value_or("did not finish");
        });
    EXPECT_EQ(outcome, "");
    const std::string threshold_close =
        "QUIC close from the client: application code 257 reason \"ZAV malformed DATAGRAM threshold\"";
    // The server is another process and writes its log in its own time, so this polls for up to 5
    // seconds. It waits for any close from the client: with 31 datagrams the ordinary close ends
    // the wait, and the count below then shows that it was not the threshold close.
    for (int i = 0; i < 50 && log_count("QUIC close from the client") == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log_count(threshold_close), c.closes ? 1 : 0) << read_text(work_ / "server.err");
    server_.reset();
  }
}

// The stopped native stream workers' errors.
class WorkerStops : public DiagnosticRecorder {
 public:
  void record(DiagnosticEvent event) override {
    // The filter compares the whole message. If the client's wording changes, nothing is recorded
    // and the tests that expect an error here fail.
    if (event.message != "isolated QUIC-native stream worker stopped") return;
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : event.fields) {
      if (key == "error") errors_.push_back(value);
    }
  }
  // Returns a copy made under the lock, so a caller can go through it while record() is still
  // being called.
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  // Mutable so that errors(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Runs `io` in steps of 10 ms until `done()`, for a second at most.
template <typename Predicate>
void run_until(asio::io_context& io, Predicate done) {
  // The condition is checked before each step, so nothing runs if it already holds. The caller
  // cannot tell a timeout from success and has to check the condition again afterwards.
  for (int i = 0; i < 100 && !done(); ++i) {
    io.restart();
    io.run_for(10ms);
  }
}

// The client's side of the server option 0x7: the two have to agree for the test that compares the
// selected capabilities with this value.
constexpr session::Capabilities ALL_NATIVE =
    session::CAP_SESSION_GROUP_V1 | session::CAP_QUIC_NATIVE_STREAMS_V1 | session::CAP_QUIC_DATAGRAM_V1;

asio::awaitable<std::vector<std::string>> echo_in_parallel(std::shared_ptr<session::ClientSession> session,
                                                           std::uint16_t port,
                                                           const std::vector<std::vector<std::uint8_t>>* contents) {
  // Shared with the echoes, which may outlive this wait.
  auto outcomes = std::make_shared<std::vector<std::optional<std::string>>>(contents->size());
  // The echoes run on the executor of this coroutine, so on a loop with one thread they and the
  // check below take turns and `outcomes` needs no lock.
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < contents->size(); ++i) {
    asio::co_spawn(executor, echo_through(session, port, &(*contents)[i]),
                   [outcomes, i](std::exception_ptr, std::string outcome) { (*outcomes)[i] = std::move(outcome); });
  }
  // Gives up after 1000 waits of 10 ms, roughly 10 seconds, even if the caller's limit is longer.
  // Echoes still open then count as "did not finish", and their results keep their place in the
  // order of `contents`.
  for (int waited = 0; waited < 1000; ++waited) {
    if (std::all_of(outcomes->begin(), outcomes->end(), [](const auto& o) { return o.has_value(); })) break;
    co_await sleep_for(10ms);
  }
  std::vector<std::string> results;
  for (auto& outcome : *outcomes) results.push_back(outcome.value_or("did not finish"));
  co_return results;
}

// Echoes each of `contents` through a stream of its own, all at once, to a fresh echo target; the
// first failure, or "".
std::string echo_each_at_once(asio::io_context& io, std::shared_ptr<session::ClientSession> session,
                              const std::vector<std::vector<std::uint8_t>>& contents, std::chrono::seconds limit) {
  tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, echo_server(&target), asio::detached);
  // The coroutine and its echoes hold only the address of `contents`, so the vector has to stay
  // alive in the calling test, beyond this function if an echo outlasts the wait.
  auto results = run_on(io, echo_in_parallel(std::move(session), target.local_endpoint().port(), &contents), limit);
  if (!results) return "did not finish";
  for (const auto& result : *results) {
    if (!result.empty()) return result;
  }
  return "";
}

TEST_F(QuicTransportTest, NativeStreamsCarryEachFlowOnItsOwnQuicStream) {
  start_server({"--capabilities", "0x7", "--allow", "127.0.0.1/32"});
  offered_ = ALL_NATIVE;
  std::vector<std::vector<std::uint8_t>> contents;
  // The sizes run from 1000 to 1051000 bytes, all different, and add up to 4208000. The snapshot
  // must show exactly that total each way, so its payload counters leave out framing.
  for (std::size_t i = 0; i < 8; ++i) contents.push_back(pattern(1000 + i * 150000));
  EXPECT_EQ(connect("pki", 8s,
                    [&contents](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                      EXPECT_EQ(session->selected_capabilities(), ALL_NATIVE);
                      if (auto echoed = echo_each_at_once(io, session, contents, 20s); !echoed.empty()) return echoed;
                      const auto snapshot = session->snapshot();
                      EXPECT_EQ(snapshot.streams_opened, contents.size());
                      std::uint64_t total = 0;
                      for (const auto& c : contents) total += c.size();
                      EXPECT_EQ(snapshot.payload_bytes_sent, total);
                      EXPECT_EQ(snapshot.payload_bytes_received, total);
                      return "";
                    }),
            "");
  EXPECT_EQ(log_count("protocol violation"), 0) << read_text(work_ / "server.err");
}

// More than the connection's send window (16 MiB) at once: a stream's frame write waits for room
// half way while the stream's acknowledgements are due, and each frame must still arrive whole.
TEST_F(QuicTransportTest, NativeStreamFramesStayWholeWhileTheSendWindowIsFull) {
  start_server({"--capabilities", "0x7", "--allow", "127.0.0.1/32"});
  offered_ = ALL_NATIVE;
  std::vector<std::vector<std::uint8_t>> contents;
  // Sixteen streams of 2 MiB make 32 MiB, twice the send window, so the window fills while all of
  // them are writing. The extra i * 4099 bytes give each stream a different length.
  for (std::size_t i = 0; i < 16; ++i) contents.push_back(pattern(2 * 1024 * 1024 + i * 4099));
  EXPECT_EQ(connect("pki", 8s,
                    [&contents](asio::io_context& io, std::shared_ptr<session::ClientSession> session) {
                      return echo_each_at_once(io, std::move(session), contents, 60s);
                    }),
            "");
  EXPECT_EQ(log_count("protocol violation"), 0) << read_text(work_ / "server.err");
}

// A target that sends `bytes` to each connection at once, then ends its side.
asio::awaitable<void> send_and_finish(tcp::socket socket, const std::vector<std::uint8_t>* bytes) {
  // as_tuple returns the error as a value, so a connection the client breaks off ends this
  // coroutine quietly instead of by an exception.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Holds the socket open after the sending side is shut down, until the client ends its side or
  // sends 256 bytes. Returning at once would close the socket while the client may still be using
  // it.
  std::array<std::uint8_t, 256> sink{};
  (void)co_await asio::async_read(socket, asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sending_server(tcp::acceptor* acceptor, const std::vector<std::uint8_t>* bytes) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine, so a slow one does not hold up the next accept. They
    // all read the same `bytes`, which must outlive them.
    asio::co_spawn(acceptor->get_executor(), send_and_finish(std::move(socket), bytes), asio::detached);
  }
}

// Reads a stream from the target at `port` to its end: what went wrong, or "" when it brought
// `expected`.
asio::awaitable<std::string> download(std::shared_ptr<session::ClientSession> session, std::uint16_t port,
                                      const std::vector<std::uint8_t>* expected) {
  auto stream = co_await session->open_stream(protocol::TargetAddress::ipv4({127, 0, 0, 1}, port));
  if (!stream) co_return "open: " + stream.error().full_message();
  stream->shutdown_write();
  // The extra byte exposes a stream that is too long. For 1048576 expected bytes the buffer holds
  // 1048577: an exact stream ends with eof before filling it, while one byte more fills it,
  // async_read reports no error and the check below fails.
  std::vector<std::uint8_t> into(expected->size() + 1);
  auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(into), asio::as_tuple(asio::use_awaitable));
  if (ec != asio::error::eof) co_return "read: " + ec.message();
  // Cuts the buffer to what arrived, so a stream that ended early differs in length and fails the
  // comparison.
  into.resize(n);
  if (into != *expected) co_return "received " + std::to_string(n) + " bytes, not the target's";
  co_return "";
}

// The server sends STREAM_DATA as large as the target's reads give: up to 32768 bytes are taken
// whole, one byte more ends the stream (only).
TEST_F(QuicTransportTest, NativeStreamDataOfUpTo32KiBIsTaken) {
  struct Case {
    const char* chunk;
    const char* worker_error;  // "": the download arrives intact
  };
  const auto bytes = pattern(1 << 20);
  // The two chunk sizes are the last one accepted and the first one refused: 32768 is 32 KiB and
  // 32769 is one byte over. The same 1 MiB is sent in both cases.
  for (const Case c : {Case{"32768", ""}, Case{"32769", "invalid QUIC-native STREAM_DATA offset or size"}}) {
    SCOPED_TRACE(c.chunk);
    auto stops = std::make_shared<WorkerStops>();
    // The recorder is set for the whole process, so it is in place before the client runs and is
    // taken out again after connect(), before the next case sets its own.
    set_diagnostic_recorder(stops);
    start_server({"--capabilities", "0x7", "--allow", "127.0.0.1/32", "--stream-chunk", c.chunk});
    offered_ = ALL_NATIVE;
    std::string downloaded;
    EXPECT_EQ(connect("pki", 8s,
                      [&](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                        tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                        asio::co_spawn(io, sending_server(&target, &bytes), asio::detached);
                        downloaded = run_on(io, download(session, target.local_endpoint().port(), &bytes), 20s)
                                         .value_or("did not finish");
                        // The download can end before the worker's error has been recorded, so the
                        // loop is run on for up to a second. The intact case expects no error and
                        // has nothing to wait for.
                        if (*c.worker_error) run_until(io, [&stops] { return !stops->errors().empty(); });
                        EXPECT_FALSE(session->is_closed());
                        return "";
                      }),
              "");
    set_diagnostic_recorder(nullptr);
    const auto errors = stops->errors();
    if (*c.worker_error == '\0') {
      EXPECT_EQ(downloaded, "");
      // googletest evaluates the streamed text only when the check fails, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_NE(downloaded, "");
      // An ASSERT, because the next line reads front(), which needs at least one element.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors.front().find(c.worker_error), std::string::npos) << errors.front();
    }
    server_.reset();
  }
}

// Opens native streams to the echo target and keeps them; the first failure's message.
asio::awaitable<std::string> hold_streams(std::shared_ptr<session::ClientSession> session, std::uint16_t port,
                                          std::vector<session::ApplicationStream>* held, std::size_t count) {
  // `count` is the total that `held` should reach, not the number to add: with 64 already held, a
  // count of 65 opens one more. After a failure the streams opened so far stay in `held`.
  while (held->size() < count) {
    auto stream = co_await session->open_stream(protocol::TargetAddress::ipv4({127, 0, 0, 1}, port));
    if (!stream) co_return stream.error().full_message();
    held->push_back(std::move(*stream));
  }
  co_return "";
}

TEST_F(QuicTransportTest, TheSixtyFifthNativeStreamWaitsForAPermit) {
  session::QuicNativeConfig config;
  // Shortened so that the wait for a permit ends quickly. It also has to match the lower bound
  // checked below.
  config.native_stream_open_timeout = 300ms;
  start_native_server(config);
  EXPECT_EQ(connect("pki", 8s,
                    [](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                      tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                      asio::co_spawn(io, echo_server(&target), asio::detached);
                      const auto port = target.local_endpoint().port();
                      std::vector<session::ApplicationStream> held;
                      auto first = run_on(io, hold_streams(session, port, &held, 64), 20s);
                      if (!first || !first->empty()) return "64 streams: " + first.value_or("did not finish");
                      const auto started = std::chrono::steady_clock::now();
                      auto waited = run_on(io, hold_streams(session, port, &held, 65), 5s);
                      // Shows that the 65th open waited for a permit rather than being refused at
                      // once.
                      EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
                      EXPECT_EQ(waited.value_or("did not finish"), "operation timed out during client stream open");
                      // A stream that ends gives its permit to the next one.
                      held.front().abort();
                      // The aborted stream still has its place in `held`, so the size is 64 and a
                      // count of 65 opens exactly one stream, the one that takes the freed permit.
                      auto next = run_on(io, hold_streams(session, port, &held, 65), 5s);
                      EXPECT_EQ(next.value_or("did not finish"), "");
                      EXPECT_FALSE(session->is_closed());
                      // Releases the streams while the session and the echo target still exist,
                      // then runs the loop so that their endings are dealt with before connect()
                      // closes the session.
                      held.clear();
                      io.restart();
                      io.run_for(300ms);
                      return "";
                    }),
            "");
}

TEST_F(QuicTransportTest, ANativeStreamWaitsForItsAnswerOnlyAsLongAsThePlaneAllows) {
  session::QuicNativeConfig config;
  config.native_stream_answer_timeout = 300ms;
  start_native_server(config, {"--stream-open-delay", "3000"});
  EXPECT_EQ(connect("pki", 8s,
                    [](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                      std::vector<session::ApplicationStream> held;
                      const auto started = std::chrono::steady_clock::now();
                      // The session's own stream_open_timeout (15 s) is far off; the server answers after 3 s.
                      auto outcome = run_on(io, hold_streams(session, 9, &held, 1), 10s);
                      const auto waited = std::chrono::steady_clock::now() - started;
                      EXPECT_GE(waited, 300ms);
                      // The upper bound lies below the server's 3 second delay, so an open that
                      // ended only because the answer arrived cannot pass.
                      EXPECT_LT(waited, 2s);
                      EXPECT_FALSE(session->is_closed());
                      return outcome.value_or("did not finish");
                    }),
            "operation timed out during QUIC-native STREAM_OPEN");
}

// Opens `count` native streams, starts an upload of `upload` bytes on each (none waits for the
// other side) and closes the session in the same turn; what went wrong, or "".
asio::awaitable<std::string> open_then_close_at_once(std::shared_ptr<session::ClientSession> session,
                                                     std::uint16_t port, std::size_t count,
                                                     const std::vector<std::uint8_t>* upload) {
  std::vector<session::ApplicationStream> held;
  if (auto opened = co_await hold_streams(session, port, &held, count); !opened.empty()) co_return opened;
  const auto executor = co_await asio::this_coro::executor;
  for (auto& stream : held) {
    if (upload->empty()) continue;
    // Started without waiting, so all uploads are under way when close() is called. Each write
    // keeps using its stream and `upload` until its handler runs, which is why `held` is cleared
    // only after the pause below and the caller owns the bytes.
    asio::async_write(stream, asio::buffer(*upload), [](boost::system::error_code, std::size_t) {});
  }
  auto closed = co_await session->close();
  if (!closed) co_return "close: " + closed.error().full_message();
  // The streams' workers, readers and QUIC calls wind down after the close.
  co_await sleep_for(200ms);
  held.clear();
  // Takes one more trip through the loop's queue after the streams are destroyed, so that the
  // coroutine does not finish, and stop the loop, in the same step.
  co_await asio::post(executor, asio::use_awaitable);
  co_return "";
}

TEST_F(QuicTransportTest, ASessionWithEveryNativeStreamOpenClosesAtOnce) {
  start_server({"--capabilities", "0x7", "--allow", "127.0.0.1/32"});
  offered_ = ALL_NATIVE;
  struct Case {
    const char* name;
    std::size_t upload;
  };
  // With 0 bytes the streams are open but idle at the close; with 1 MiB each they are in the
  // middle of writing. Four rounds of each give the threads different chances to interleave.
  for (const Case c : {Case{"idle", 0}, Case{"uploading", 1 << 20}}) {
    const auto upload = pattern(c.upload);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      EXPECT_EQ(connect("pki", 8s,
                        [&upload](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                          tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                          asio::co_spawn(io, echo_server(&target), asio::detached);
                          // Four threads let the close run at the same time as the streams' work,
                          // which a single-threaded loop would never do.
                          auto outcome = run_on_threads(
                              io,
                              open_then_close_at_once(session, target.local_endpoint().port(),
                                                      session::QUIC_NATIVE_STREAM_PERMITS, &upload),
                              20s, 4);
                          EXPECT_TRUE(session->is_closed());
                          return outcome.value_or("did not finish");
                        }),
                "");
    }
  }
  EXPECT_EQ(log_count("protocol violation"), 0) << read_text(work_ / "server.err");
}

TEST_F(QuicTransportTest, ABrokenNativeStreamEndsOnlyItself) {
  struct Case {
    const char* fault;
    const char* error;
  };
  for (const Case c : {Case{"native-duplicate-opened", "duplicate QUIC-native STREAM_OPENED"},
                       Case{"native-wrong-object-id", "logical stream object ID changed"}}) {
    SCOPED_TRACE(c.fault);
    auto stops = std::make_shared<WorkerStops>();
    set_diagnostic_recorder(stops);
    start_server({"--capabilities", "0x7", "--allow", "127.0.0.1/32", "--fault", c.fault});
    offered_ = ALL_NATIVE;
    EXPECT_EQ(connect("pki", 8s,
                      [&stops](asio::io_context& io, std::shared_ptr<session::ClientSession> session) -> std::string {
                        tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                        asio::co_spawn(io, echo_server(&target), asio::detached);
                        const auto bytes = pattern(1000);
                        // The second stream can only be opened if the first one's fault left the
                        // session usable.
                        for (int i = 0; i < 2; ++i) {
                          auto outcome = run_on(io, echo_through(session, target.local_endpoint().port(), &bytes));
                          // An empty outcome means an intact echo. value_or("") makes an echo that
                          // never finished look the same, so both fail the check.
                          EXPECT_NE(outcome.value_or(""), "");  // each stream ends early
                        }
                        run_until(io, [&stops] { return stops->errors().size() >= 2; });
                        EXPECT_FALSE(session->is_closed());
                        return "";
                      }),
              "");
    set_diagnostic_recorder(nullptr);
    const auto errors = stops->errors();
    // Exactly one error per stream: more would mean that a fault had spread or been reported
    // twice.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    server_.reset();
  }
}

TEST_F(QuicTransportTest, SessionOverQuicEndsWithOneCloseOfCodeZero) {
  start_server();
  EXPECT_EQ(connect(), "");
  const std::string close_line = "QUIC close from the client: application code 0 reason \"ZAV path shutdown\"";
  // The server logs the close in its own time, so this polls for up to 5 seconds before the counts
  // are checked.
  for (int i = 0; i < 50 && log_count(close_line) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_count(close_line), 1) << read_text(work_ / "server.err");
  // Counts closes with any code or reason, so a second close that differed from the expected line
  // would show up here.
  EXPECT_EQ(log_count("QUIC close from the client"), 1);
  EXPECT_EQ(log_count("session created"), 1);
}

TEST_F(QuicTransportTest, MegabytesPassASessionStreamBothWaysIntact) {
  start_server();
  const auto bytes = pattern(4 * 1024 * 1024);
  EXPECT_EQ(connect("pki", 8s,
                    [&bytes](asio::io_context& io, std::shared_ptr<session::ClientSession> session) {
                      tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                      asio::co_spawn(io, echo_server(&target), asio::detached);
                      std::optional<std::string> outcome;
                      asio::co_spawn(io, echo_through(std::move(session), target.local_endpoint().port(), &bytes),
                                     [&io, &outcome](std::exception_ptr, std::string result) {
                                       outcome = std::move(result);
                                       io.stop();
                                     });
                      io.run_for(60s);
                      // connect() runs the loop again for the close without restarting it first,
                      // so the stop made by the completion has to be cleared here.
                      io.restart();
                      // Closing the acceptor makes the pending accept fail, so it does not stay
                      // open while connect() closes the session.
                      target.close();
                      return outcome.value_or("transfer stuck");
                    }),
            "");
}

TEST_F(QuicTransportTest, EachListenerAcceptsOnlyItsOwnTransportClaim) {
  start_server();
  const auto ca = test::der_of(read_text(work_ / "pki/ca.pem"));
  struct Case {
    bool over_quic;
    std::uint8_t claim;
    std::string expected;
  };
  // All four pairings of listener and claim. A claim that does not fit the listener is answered
  // with the same public error on both, and the fitting pairs show that the refusal comes from the
  // claim and not from the setup.
  const Case cases[] = {
      {true, session::TRANSPORT_CLAIM_QUIC, ""},
      {true, session::TRANSPORT_CLAIM_TLS, "peer returned public error: ProtocolError"},
      {false, session::TRANSPORT_CLAIM_TLS, ""},
      {false, session::TRANSPORT_CLAIM_QUIC, "peer returned public error: ProtocolError"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::optional<std::string> outcome;
    asio::co_spawn(io, handshake_claiming(io.get_executor(), c.over_quic, server_address_, ca, &credentials_, c.claim),
                   [&io, &outcome](std::exception_ptr, std::string result) {
                     outcome = std::move(result);
                     io.stop();
                   });
    io.run_for(20s);
    EXPECT_EQ(outcome.value_or("did not finish"), c.expected)
        << (c.over_quic ? "QUIC" : "TLS") << " claim " << int(c.claim);
  }
}

TEST_F(QuicTransportTest, ServerFaultsGiveTheirErrors) {
  struct Case {
    std::vector<std::string> options;
    std::string ca_dir;
    std::chrono::milliseconds handshake_timeout;
    std::string expected;
  };
  // Three faults are set on the server and one on the client. In the last case the server runs
  // normally, but the client loads the other authority and so rejects the server's certificate
  // during the handshake.
  const Case cases[] = {
      {{"--fault", "quic-no-alpn"}, "pki", 8s, "ZAV ALPN was not negotiated"},
      {{"--fault", "quic-silent"}, "pki", 500ms, "operation timed out during QUIC handshake"},
      {{"--fault", "refuse-auth"}, "pki", 8s, "authentication failed"},
      {{}, "other", 8s, "QUIC connection failed: TLS handshake failed"},
  };
  for (const auto& c : cases) {
    start_server(c.options);
    const auto started = std::chrono::steady_clock::now();
    const auto error = connect(c.ca_dir, c.handshake_timeout);
    // Compares only the beginning of the message, as long as the expected text, so details after
    // it may vary.
    EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << (c.options.empty() ? "wrong CA" : c.options[1]);
    // Applies to the silent server alone, with its 500 ms limit: the attempt must last at least
    // that long, which shows that the timeout ended it.
    if (c.handshake_timeout < 1s) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.handshake_timeout);
    }
    server_.reset();
  }
}

}  // namespace
}  // namespace zav::transport
