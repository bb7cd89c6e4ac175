// The reference server in-process on loopback, driven by the client library's handshake and by
// hand-built frames for the session: authentication, a stream relayed to a local echo server,
// refused targets, the virtual services and the end of a connection on a protocol violation.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "child_process.h"
#include "common/base64.h"
#include "common/byte_order.h"
#include "protocol/frame_io_async.h"
#include "session/handshake.h"
#include "transport/tls_exporter.h"
#include "test_certificates.h"
#include "testserver/event_loops.h"
#include "testserver/server.h"
#include "testserver/virtual_services.h"

namespace zav::testserver {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::Frame;
using protocol::FrameType;
using protocol::TargetAddress;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Completion token that makes an awaited operation yield a tuple with its error code first instead
// of throwing. A failed call therefore comes back as a value to check; where the tuple is dropped,
// the failure goes unnoticed.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(std::span<const std::uint8_t> payload) { return {payload.begin(), payload.end()}; }

// Dereferences the result of make() without a check, so it is only for field values that make()
// accepts. The arguments after the type are the object id and the offset; the payload defaults to
// empty.
Frame frame(FrameType type, std::uint64_t id, std::uint64_t offset, std::vector<std::uint8_t> payload = {}) {
  return std::move(*Frame::make(type, 0, id, offset, protocol::PayloadBuffer(payload)));
}

// The encoded address is the payload of the STREAM_OPEN and UDP_OPEN frames below. The result is
// dereferenced unchecked, so the address must be one that encodes.
std::vector<std::uint8_t> target(const TargetAddress& address) { return *address.encode(); }

// The bytes run from 0x40 to 0x5f. SetUp writes this same constant into the credentials file and
// authenticate() uses it by default, so the server and the client agree without a second copy.
const session::SecretArray<32> TOKEN = [] {
  session::SecretArray<32> token;
  for (std::size_t i = 0; i < token.bytes.size(); ++i) token.bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  return token;
}();

// Fixture that writes certificates, credentials and a policy into a directory of its own, starts a
// server from them and runs a coroutine as its client. A test calls start() before run_client(),
// because connecting needs the server's endpoint. Without event loops, server and client share io_
// and one thread.
class TestServer : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    // Tests of one process reuse the path in turn, which works because TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() / ("zav-testserver-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const auto ca = test::make_self_signed_ca("ZAV test CA");
    const auto server = test::make_server_certificate(ca, "127.0.0.1");
    write("cert.pem", server.certificate_pem);
    write("key.pem", server.private_key_pem);
    write("credentials", "# test token\ndevice-1 " +
                             base64_encode(TOKEN.bytes, Base64Alphabet::Standard, Base64Padding::Required) + "\n");
    write("policy.json", R"({"v":1,"direct_domains":["example.org"]})");
    // The memory BIO reads straight from the string in `ca`, so that string has to outlive it. The
    // certificate store takes its own reference to the certificate, which is why ours is released
    // right after adding it.
    BIO* ca_bio = BIO_new_mem_buf(ca.certificate_pem.data(), static_cast<int>(ca.certificate_pem.size()));
    X509* ca_certificate = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_tls_.native_handle()), ca_certificate);
    X509_free(ca_certificate);
    BIO_free(ca_bio);
    SSL_CTX_set_min_proto_version(client_tls_.native_handle(), TLS1_3_VERSION);
    client_tls_.set_verify_mode(asio::ssl::verify_peer);
    // Checking the chain alone would accept a certificate that this CA issued for another host;
    // the callback adds the comparison of the name.
    client_tls_.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  }
  // Only a server on its own event loops needs this order: stop the loops, join their thread, then
  // destroy the server while the loops it was created on still exist. A server on io_ is left to
  // the member destructors, which run before io_'s own.
  void TearDown() override {
    if (loops_) {
      loops_->stop();
      loops_thread_.join();
      server_.reset();
      loops_.reset();
    }
    std::filesystem::remove_all(dir_);
  }

  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before start() loads it.
  void write(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts a server with the fixture's files and `extra` options, on the test's own io_context, or
  // as the program runs it on `loops` event loops of its own, one thread each.
  void start(std::vector<std::string> extra = {}, unsigned loops = 0) {
    // Pings are switched off here so that receive() sees just the frames a test provokes. `extra`
    // goes last because some tests pass --ping-interval again and rely on the later value winning.
    std::vector<std::string> args = {"--cert",        path("cert.pem"),   "--key", path("key.pem"),
                                     "--credentials", path("credentials"), "--ping-interval", "0",
                                     "--policy-file", path("policy.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    // The views point into the strings of `args`, so `args` must not change from here on.
    std::vector<std::string_view> views(args.begin(), args.end());
    auto parsed = parse_command_line(views);
    ASSERT_TRUE(parsed) << parsed.error();
    auto config = load_server_config(parsed->options);
    ASSERT_TRUE(config) << config.error();
    if (loops > 0) loops_ = std::make_unique<EventLoops>(loops);
    // On loops of its own the server gets the first loop and the executors of all of them;
    // otherwise everything it does runs inside io_, interleaved with the client.
    auto server = loops_ ? Server::create(loops_->first(), *config, loops_->executors()) : Server::create(io_, *config);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    server_->start();
    // The thread begins after server_->start() has returned, so no handler of the loops runs
    // alongside it. A separate thread leaves the test's own thread free to run the client on io_.
    if (loops_) loops_thread_ = std::thread([this] { loops_->run(); });
  }

  // Runs `body` as the client until it finishes, then stops the server and drains.
  void run_client(std::function<asio::awaitable<void>()> body) {
    // Completion is recorded in a flag because run_for() returns in the same way whether the body
    // ended or the time ran out. The body's exception, if there is one, fails the test and still
    // stops the server.
    bool finished = false;
    // `body` stays alive until run_for() returns. That matters because a coroutine made from a
    // lambda reaches its captures through the lambda object and does not copy them into its frame.
    asio::co_spawn(io_, body(), [&](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      finished = true;
      server_->stop();
    });
    // Returns early once io_ has no work left, which is why the handler stops the server. The
    // context is then in the stopped state, so a test that calls run_client() again must call
    // io_.restart() first.
    io_.run_for(20s);
    EXPECT_TRUE(finished);
  }

  // A TLS connection to the server that offers ALPN "zav/0.1" (unless `alpn` is empty) and
  // verifies the server's certificate for 127.0.0.1.
  asio::awaitable<std::unique_ptr<TlsStream>> connect(std::string_view alpn = "zav/0.1") {
    auto stream = std::make_unique<TlsStream>(io_, client_tls_);
    if (!alpn.empty()) {
      // ALPN names travel with a length byte in front: "zav/0.1" becomes 7 followed by its seven
      // characters. One byte holds the length, so the name can have at most 255 characters.
      std::vector<unsigned char> wire{static_cast<unsigned char>(alpn.size())};
      wire.insert(wire.end(), alpn.begin(), alpn.end());
      // Has to come before the handshake, since the list goes out in the ClientHello. OpenSSL
      // keeps its own copy, so `wire` may go out of scope afterwards.
      SSL_set_alpn_protos(stream->native_handle(), wire.data(), static_cast<unsigned>(wire.size()));
    }
    auto [connect_ec] = co_await stream->next_layer().async_connect(server_->local_endpoint(), as_tuple);
    EXPECT_FALSE(connect_ec);
    auto [handshake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, as_tuple);
    // Stored and not checked, because one test wants the handshake to fail. The stream is returned
    // in either case, and the next connect() overwrites the value.
    tls_error_ = handshake_ec;
    co_return stream;
  }

  // Fixed ids, so each call describes the same group and path; tests that authenticate several
  // times differ only in their connection, token or token id.
  static session::AuthV2Context request() {
    session::ObjectId16 group, path;
    group.fill(0x11);
    path.fill(0x22);
    return *session::AuthV2Context::create(group, path, session::TRANSPORT_CLAIM_TLS);
  }

  // Needs a finished TLS handshake, because the exporter works on this connection's TLS state. The
  // outcome is returned unchecked so that tests can expect a refusal. `stream` and `token` are
  // references held across suspension, so a caller must keep them alive until the result arrives;
  // awaiting the call directly does that.
  asio::awaitable<Result<session::HandshakeOutcome, session::ClientError>> authenticate(
      TlsStream& stream, std::string token_id = "device-1", const session::SecretArray<32>& token = TOKEN) {
    transport::TlsExporter exporter(stream.native_handle());
    session::Credentials credentials{std::move(token_id), token};
    co_return co_await session::authenticate_multipath(stream, exporter, credentials, 0, request(), 5s,
                                                       session::TRANSPORT_CLAIM_TLS);
  }

  // An authenticated session, ready for frames.
  asio::awaitable<std::unique_ptr<TlsStream>> session() {
    // A failed expectation does not end a coroutine, so the stream is returned even when
    // authentication failed. The error text is evaluated only when the expectation fails.
    auto stream = co_await connect();
    auto outcome = co_await authenticate(*stream);
    EXPECT_TRUE(outcome) << outcome.error();
    co_return stream;
  }

  // The frame is taken by value so that it lives in this coroutine until the write has finished.
  // Awaiting each send before the next keeps the frames in order and avoids two writes at once on
  // one TLS stream.
  static asio::awaitable<void> send(TlsStream& stream, Frame f) {
    auto sent = co_await protocol::async_write_frame(stream, f);
    EXPECT_TRUE(sent);
  }

  // The next frame; the server's PINGs are off in these tests.
  static asio::awaitable<Frame> receive(TlsStream& stream) {
    auto received = co_await protocol::async_read_frame(stream);
    EXPECT_TRUE(received) << received.error().message();
    // A failed read has already failed the test; GOAWAY is returned so that the caller still gets
    // a frame. The relay and bulk loops take it as their end and do not read on from a broken
    // connection.
    if (!received) co_return frame(FrameType::Goaway, 0, 0);
    co_return std::move(*received);
  }

  // Declared first and therefore destroyed last: the server and the client objects hold sockets
  // and timers that belong to it.
  asio::io_context io_;
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
  std::unique_ptr<EventLoops> loops_;
  // Must be joined before the fixture is destroyed, as destroying a joinable std::thread ends the
  // process; TearDown does so.
  std::thread loops_thread_;
  std::unique_ptr<Server> server_;
  std::filesystem::path dir_;
  boost::system::error_code tls_error_;
};

// A TCP echo service on loopback that echoes until its peer finishes, then finishes too.
asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
  // Serves a single connection. The acceptor is held by reference across the wait, so it has to
  // outlive the run; the tests keep it as a local.
  auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
  if (ec) co_return;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(buffer), as_tuple);
    // The peer's end of stream arrives here as an error too, and is the normal way out of the
    // loop.
    if (read_ec) break;
    co_await asio::async_write(socket, asio::buffer(buffer.data(), n), as_tuple);
  }
  // Only the sending side is closed, so echoed bytes still in the socket reach the peer ahead of
  // the end. Passing `ec` keeps an already broken connection from throwing.
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

TEST_F(TestServer, HandshakeCreatesASessionWithTheOfferedSessionGroups) {
  start();
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await connect();
    EXPECT_FALSE(tls_error_) << tls_error_.message();
    // OpenSSL returns a pointer into its own memory without a terminating zero, so the text is
    // built from the pointer and the length, and nothing is freed.
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(stream->native_handle(), &alpn, &alpn_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "zav/0.1");
    EXPECT_EQ(SSL_version(stream->native_handle()), TLS1_3_VERSION);
    auto outcome = co_await authenticate(*stream);
    EXPECT_TRUE(outcome) << outcome.error();
    if (outcome) {
      // Compared for equality, not as a bit test: an additional selected capability would fail as
      // well. The single-path form below must select none.
      EXPECT_EQ(outcome->selected, session::CAP_SESSION_GROUP_V1);
    }

    // The single-path form, without session groups.
    auto single = co_await connect();
    transport::TlsExporter exporter(single->native_handle());
    session::Credentials credentials{"device-1", TOKEN};
    auto single_outcome = co_await session::authenticate(*single, exporter, credentials, 0, 5s);
    EXPECT_TRUE(single_outcome) << single_outcome.error();
    if (single_outcome) {
      EXPECT_EQ(single_outcome->selected, 0u);
    }
  });
}

TEST_F(TestServer, WrongTokenOrUnknownTokenIdIsRefused) {
  start();
  run_client([&]() -> asio::awaitable<void> {
    session::SecretArray<32> wrong = TOKEN;
    // Flips the lowest bit of the last byte, 0x5f to 0x5e. The first 31 bytes still match, so a
    // comparison that stopped early would let the token pass.
    wrong.bytes[31] ^= 0x01;
    auto stream = co_await connect();
    auto outcome = co_await authenticate(*stream, "device-1", wrong);
    EXPECT_FALSE(outcome);
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind(), session::ClientErrorKind::AuthenticationFailed);
    }

    auto other = co_await connect();
    // The token is right and only the id is unknown, yet the expected error kind is the same as
    // for a wrong token; the client cannot tell the two apart.
    auto unknown = co_await authenticate(*other, "device-2");
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error().kind(), session::ClientErrorKind::AuthenticationFailed);
    }
  });
}

TEST_F(TestServer, ClientWithoutAlpnFailsTheTlsHandshake) {
  start();
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await connect("");
    EXPECT_TRUE(tls_error_);
  });
}

TEST_F(TestServer, ErrorAfterAuthFaultSendsTheConfiguredCode) {
  start({"--fault", "error-after-auth:7"});
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await connect();
    auto outcome = co_await authenticate(*stream);
    EXPECT_FALSE(outcome);
    if (!outcome) {
      // The 7 in the fault option is the code the server sends, and the client's message shows it
      // as Timeout.
      EXPECT_EQ(outcome.error().message(), "peer returned public error: Timeout");
    }
  });
}

TEST_F(TestServer, HandshakeFaultsReachTheClientAsTheirErrors) {
  struct Case {
    const char* fault;
    std::string client_error;
  };
  // The number after a colon is the code sent in the server's ERROR. The two error-before-hello
  // cases sit on either side of a limit: the client reports 9 as a known condition, but rejects a
  // payload carrying 10 as invalid.
  const Case cases[] = {
      {"refuse-auth", "authentication failed"},
      {"error-before-hello:9", "authenticated session group is no longer available"},
      {"error-before-hello:10", "invalid handshake message: peer ERROR payload is invalid"},
      {"malformed-hello", "invalid handshake message: hello payload must contain 32-byte nonce and u64 capabilities"},
      {"unoffered-caps", "invalid handshake message: server selected capabilities not offered by client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each pass builds a new server, and the assignment inside start() destroys the previous one,
    // which run_client() has already stopped.
    start({"--fault", c.fault});
    run_client([&]() -> asio::awaitable<void> {
      auto stream = co_await connect();
      auto outcome = co_await authenticate(*stream);
      EXPECT_FALSE(outcome);
      if (!outcome) {
        EXPECT_EQ(outcome.error().message(), c.client_error);
      }
    });
    // The last run left the context stopped. Without this the next run_for() would return at once
    // and `finished` would stay false.
    io_.restart();
  }
}

TEST(TestServerDns, FaultModesShapeTheReply) {
  // A 19-byte query: a 12-byte header with id 0x1234 and a question count of 1, then the name "a"
  // in 3 bytes, then type A and class IN in 4.
  const std::vector<std::uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  const std::vector<DomainMapping> table = {{"a", asio::ip::make_address("127.0.0.9")}};
  DnsSettings settings{asio::ip::make_address_v4("192.0.2.1"), &table, {}};
  auto plain = dns_reply(query, settings);
  ASSERT_TRUE(plain);
  // In a reply with one A record the address is the last field, so the final four bytes are enough
  // to check it.
  EXPECT_EQ(std::vector(plain->end() - 4, plain->end()), (std::vector<std::uint8_t>{127, 0, 0, 9}));

  settings.fault = {Fault::DnsWrongId, 0};
  auto wrong_id = dns_reply(query, settings);
  ASSERT_TRUE(wrong_id);
  EXPECT_NE(load_be16(wrong_id->data()), 0x1234);
  settings.fault = {Fault::DnsRcode, 3};
  auto rcode = dns_reply(query, settings);
  ASSERT_TRUE(rcode);
  // The response code is the low half of header byte 3, and the answer count is the 16-bit value
  // at byte 6. An error reply must carry the code and no answers.
  EXPECT_EQ((*rcode)[3] & 0x0f, 3);
  EXPECT_EQ(load_be16(rcode->data() + 6), 0);
  settings.fault = {Fault::DnsNoAnswer, 0};
  auto no_answer = dns_reply(query, settings);
  ASSERT_TRUE(no_answer);
  EXPECT_EQ(load_be16(no_answer->data() + 6), 0);
  // With no answer record the reply is just the header and the question, 19 bytes as in the query.
  EXPECT_EQ(no_answer->size(), query.size());
  settings.fault = {Fault::DnsSilent, 0};
  EXPECT_FALSE(dns_reply(query, settings));

  // A response, a truncated question and a second question are not answered.
  settings.fault = {};
  auto response = query;
  // The top bit of header byte 2 marks a message as a response. Answering those could set two
  // responders replying to each other.
  response[2] |= 0x80;
  EXPECT_FALSE(dns_reply(response, settings));
  // 15 bytes cover the header and the name but cut off the question's type and class.
  EXPECT_FALSE(dns_reply(std::span(query).first(15), settings));
  auto two_questions = query;
  // Byte 5 is the low byte of the question count, so the header now claims two questions while the
  // message still holds one.
  two_questions[5] = 2;
  EXPECT_FALSE(dns_reply(two_questions, settings));
}

TEST_F(TestServer, StreamIsRelayedToALocalEchoServerBothWays) {
  start();
  // Port 0 lets the system choose a free port, which is read back below, so runs in parallel do
  // not collide.
  tcp::acceptor echo(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(io_, echo_once(echo), asio::detached);
  const std::uint16_t port = echo.local_endpoint().port();
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    co_await send(*stream, frame(FrameType::StreamOpen, 1, 0, target(TargetAddress::ipv4({127, 0, 0, 1}, port))));
    auto opened = co_await receive(*stream);
    EXPECT_EQ(opened.type(), FrameType::StreamOpened);
    EXPECT_EQ(opened.object_id(), 1u);

    // Offsets count the stream's bytes before the frame: "hello, " is 7 bytes, so "relay" starts
    // at 7, and its 5 bytes put the FIN at 12.
    co_await send(*stream, frame(FrameType::StreamData, 1, 0, bytes("hello, ")));
    co_await send(*stream, frame(FrameType::StreamData, 1, 7, bytes("relay")));
    co_await send(*stream, frame(FrameType::StreamFin, 1, 12));
    std::string echoed;
    std::uint64_t last_ack = 0;
    bool fin = false;
    while (!fin) {
      auto received = co_await receive(*stream);
      EXPECT_EQ(received.object_id(), 1u);
      switch (received.type()) {
        case FrameType::StreamAck:
          // Acknowledgements are cumulative and have to grow with each frame, so a repeated or
          // falling one fails. How many arrive is left open; only the final value of 12 is fixed.
          EXPECT_GT(received.offset(), last_ack);
          last_ack = received.offset();
          break;
        case FrameType::StreamData:
          // The offset must equal the number of bytes already collected, so a gap, a repeat or a
          // swapped frame shows up here and not just in the final text.
          EXPECT_EQ(received.offset(), echoed.size());
          echoed += text_of(received.payload());
          co_await send(*stream, frame(FrameType::StreamAck, 1, echoed.size()));
          break;
        case FrameType::StreamFin:
          EXPECT_EQ(received.offset(), echoed.size());
          fin = true;
          break;
        default: ADD_FAILURE() << "unexpected " << protocol::frame_type_label(received.type()); fin = true;
      }
    }
    EXPECT_EQ(echoed, "hello, relay");
    EXPECT_EQ(last_ack, 12u);
  });
}

// A transfer larger than the send window and the uplink queue, through an echo target, with the
// client acknowledging what it receives: it comes back whole and in order, every byte is
// acknowledged, then both ends finish. On the test's own io_context, and on the program's event
// loops, where the target socket runs on another thread than the connection.
class TestServerOnLoops : public TestServer, public testing::WithParamInterface<unsigned> {};

// 1,572,864 bytes, exactly 96 pieces of BULK_CHUNK.
constexpr std::size_t BULK_LEN = 1536 * 1024;
// Size of the client's data frames and also the upper limit expected of the server's, whose
// --stream-chunk defaults to the same 16384.
constexpr std::size_t BULK_CHUNK = 16384;

// The client's one writer: the data and its FIN, and between them ACKs for what the reader took.
struct BulkWriter {
  // The timer serves as a signal, not as a clock: it is set to the far end of time, and cancel()
  // wakes whoever waits on it. The reader and the writer both run on io_'s single thread, so the
  // plain fields need no lock.
  explicit BulkWriter(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  // Total bytes the reader has taken so far. The reader only raises it, and the writer sends the
  // latest value.
  std::uint64_t ack_wanted = 0;
  bool done = false;
  asio::steady_timer wake;
};

asio::awaitable<void> write_bulk(TlsStream& tls, const std::vector<std::uint8_t>& data,
                                 std::shared_ptr<BulkWriter> writer) {
  // `offset` also serves as the sending state: below data.size() there is data left, equal to it
  // the FIN is due, and one past it only ACKs remain.
  std::uint64_t offset = 0, acked = 0;
  while (!writer->done) {
    std::optional<Frame> next;
    // ACKs go before data so that the server's send window reopens even while much is left to
    // upload. If ack_wanted rises from 16384 to 49152 during one write, a single ACK for 49152
    // covers the whole step.
    if (writer->ack_wanted > acked) {
      acked = writer->ack_wanted;
      next = frame(FrameType::StreamAck, 1, acked);
    } else if (offset < data.size()) {
      const auto piece = std::span(data).subspan(offset, std::min(BULK_CHUNK, data.size() - offset));
      next = frame(FrameType::StreamData, 1, offset, {piece.begin(), piece.end()});
      offset += piece.size();
    } else if (offset == data.size()) {
      next = frame(FrameType::StreamFin, 1, offset);
      offset = data.size() + 1;  // FIN sent
    }
    if (next) {
      EXPECT_TRUE(co_await protocol::async_write_frame(tls, *next));
      // Looks at the state again before sleeping. A cancel() that came during the write found
      // nobody waiting and had no effect, so going straight to the timer could miss an ACK or the
      // end.
      continue;
    }
    // Reached only with nothing to send. Nothing suspends between the checks above and the start
    // of the wait, so on this single thread no wake-up can slip in between.
    writer->wake.expires_at(asio::steady_timer::time_point::max());
    co_await writer->wake.async_wait(as_tuple);
  }
}

TEST_P(TestServerOnLoops, BulkStreamComesBackWholeThroughAnEchoTarget) {
  start({}, GetParam());
  tcp::acceptor echo(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(io_, echo_once(echo), asio::detached);
  const std::uint16_t port = echo.local_endpoint().port();
  std::vector<std::uint8_t> sent(BULK_LEN);
  // i * 7 alone repeats every 256 bytes, which would hide swapped pieces. The second term makes
  // each 16384-byte piece start 4 higher than the one before it (modulo 256), so neighbouring
  // pieces differ.
  for (std::size_t i = 0; i < BULK_LEN; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto writer = std::make_shared<BulkWriter>(io_);
  // Owned by the test and not by the client coroutine, because the detached writer holds a
  // reference to the stream and can still be suspended when the client's body returns.
  std::unique_ptr<TlsStream> stream;
  run_client([&]() -> asio::awaitable<void> {
    stream = co_await session();
    co_await send(*stream, frame(FrameType::StreamOpen, 1, 0, target(TargetAddress::ipv4({127, 0, 0, 1}, port))));
    EXPECT_EQ((co_await receive(*stream)).type(), FrameType::StreamOpened);
    // From here on the writer alone writes to the stream and this coroutine only reads, so that
    // ACKs and data do not overlap as two writes on one TLS stream.
    asio::co_spawn(io_, write_bulk(*stream, sent, writer), asio::detached);
    std::vector<std::uint8_t> echoed;
    std::uint64_t last_ack = 0;
    bool finished = false;
    // The FIN and the last acknowledgement belong to opposite directions and may arrive in either
    // order, so the loop waits for both.
    while (!finished || last_ack < BULK_LEN) {
      auto received = co_await receive(*stream);
      if (received.type() == FrameType::Goaway) break;  // receive() failed
      EXPECT_EQ(received.object_id(), 1u);
      if (received.type() == FrameType::StreamAck) {
        EXPECT_GT(received.offset(), last_ack);
        last_ack = received.offset();
      } else if (received.type() == FrameType::StreamData) {
        EXPECT_EQ(received.offset(), echoed.size());
        EXPECT_LE(received.payload().size(), BULK_CHUNK);
        echoed.insert(echoed.end(), received.payload().begin(), received.payload().end());
        writer->ack_wanted = echoed.size();
      } else {
        EXPECT_EQ(received.type(), FrameType::StreamFin);
        EXPECT_EQ(received.offset(), echoed.size());
        finished = true;
      }
      // Runs after each frame. At most the writer wakes with nothing to do and goes back to
      // waiting.
      writer->wake.cancel();
    }
    // The flag is set before the wake-up, so the writer finds it and leaves. A writer left waiting
    // on its timer would keep io_ busy until the 20 seconds were over.
    writer->done = true;
    writer->wake.cancel();
    EXPECT_EQ(last_ack, BULK_LEN);
    EXPECT_TRUE(echoed == sent) << echoed.size() << " bytes came back";
  });
}

// 0 keeps the server on the test's io_context; 2 and 3 give it that many event loops. The
// generator turns them into the names TestsContext, 2Loops and 3Loops.
INSTANTIATE_TEST_SUITE_P(EventLoops, TestServerOnLoops, testing::Values(0u, 2u, 3u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return info.param == 0 ? std::string("TestsContext") : std::to_string(info.param) + "Loops";
                         });

TEST_F(TestServer, MappedDomainsAndRemappedUdpTargetsReachLocalServices) {
  tcp::acceptor echo(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(io_, echo_once(echo), asio::detached);
  // Bound before the server starts, because the --remap option has to contain the port that the
  // system chose.
  asio::ip::udp::socket udp_echo(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // The closure outlives the coroutine: it is a local of the test, and the context runs inside it.
  auto echo_one_datagram = [&]() -> asio::awaitable<void> {
    std::array<char, 2048> buffer;
    asio::ip::udp::endpoint sender;
    auto [ec, n] = co_await udp_echo.async_receive_from(asio::buffer(buffer), sender, as_tuple);
    if (!ec) co_await udp_echo.async_send_to(asio::buffer(buffer.data(), n), sender, as_tuple);
  };
  asio::co_spawn(io_, echo_one_datagram(), asio::detached);
  const auto udp_port = std::to_string(udp_echo.local_endpoint().port());
  start({"--map-domain", "echo.test=127.0.0.1", "--remap", "192.0.2.10:7=127.0.0.1:" + udp_port});
  const std::uint16_t tcp_port = echo.local_endpoint().port();
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    co_await send(*stream, frame(FrameType::StreamOpen, 1, 0, target(TargetAddress::domain("echo.test", tcp_port))));
    EXPECT_EQ((co_await receive(*stream)).type(), FrameType::StreamOpened);

    // Nothing confirms a UDP_OPEN, so the datagram follows at once and the first frame back is
    // already its echo. UDP object 1 and stream 1 are open together, so their ids do not clash.
    co_await send(*stream, frame(FrameType::UdpOpen, 1, 1, target(TargetAddress::ipv4({192, 0, 2, 10}, 7))));
    co_await send(*stream, frame(FrameType::UdpDatagram, 1, 1, bytes("ping over udp")));
    auto datagram = co_await receive(*stream);
    EXPECT_EQ(datagram.type(), FrameType::UdpDatagram);
    EXPECT_EQ(datagram.offset(), 1u);
    EXPECT_EQ(text_of(datagram.payload()), "ping over udp");
    co_await send(*stream, frame(FrameType::UdpClose, 1, 1));
    // The payload of a reset is a two-byte code with the high byte first, here 8.
    const std::vector<std::uint8_t> internal = {0x00, 0x08};
    co_await send(*stream, frame(FrameType::StreamReset, 1, 0, internal));
  });
}

TEST_F(TestServer, TargetsOutsideTheAllowedNetworksAreRefused) {
  start();
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    // Code 5 in the same two-byte form. A refusal ends only its own stream or association: all
    // three attempts share one connection, and each is answered.
    const std::vector<std::uint8_t> target_denied = {0x00, 0x05};
    co_await send(*stream, frame(FrameType::StreamOpen, 1, 0, target(TargetAddress::ipv4({10, 1, 2, 3}, 80))));
    auto reset = co_await receive(*stream);
    EXPECT_EQ(reset.type(), FrameType::StreamReset);
    EXPECT_EQ(std::vector(reset.payload().begin(), reset.payload().end()), target_denied);

    // A domain is never resolved by the system: without --map-domain it is refused too.
    co_await send(*stream, frame(FrameType::StreamOpen, 3, 0, target(TargetAddress::domain("localhost", 80))));
    auto domain_reset = co_await receive(*stream);
    EXPECT_EQ(domain_reset.type(), FrameType::StreamReset);
    EXPECT_EQ(domain_reset.object_id(), 3u);

    // UDP: closed with TargetDenied at the association's epoch (1 with session groups).
    co_await send(*stream, frame(FrameType::UdpOpen, 1, 1, target(TargetAddress::ipv4({10, 1, 2, 3}, 9))));
    auto closed = co_await receive(*stream);
    EXPECT_EQ(closed.type(), FrameType::UdpClose);
    EXPECT_EQ(closed.offset(), 1u);
    EXPECT_EQ(std::vector(closed.payload().begin(), closed.payload().end()), target_denied);
  });
}

TEST_F(TestServer, VirtualEchoServiceAndDnsResponderAnswerTheProbe) {
  start({"--egress-address", "198.51.100.7"});
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    const std::string host(default_echo_host());
    co_await send(*stream, frame(FrameType::StreamOpen, 1, 0, target(TargetAddress::domain(host, 80))));
    EXPECT_EQ((co_await receive(*stream)).type(), FrameType::StreamOpened);
    const std::string request = "GET / HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    co_await send(*stream, frame(FrameType::StreamData, 1, 0, bytes(request)));
    std::string response;
    for (bool fin = false; !fin;) {
      auto received = co_await receive(*stream);
      if (received.type() == FrameType::StreamData) response += text_of(received.payload());
      fin = received.type() == FrameType::StreamFin;
    }
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    // The body is the address from --egress-address. Matching the blank line together with it
    // shows that nothing stands before or after the address in the body.
    EXPECT_TRUE(response.ends_with("\r\n\r\n198.51.100.7")) << response;

    // One A query for example.com, answered with the default --dns-answer.
    const std::vector<std::uint8_t> query = {0x5a, 0x56, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a',
                                             'm',  'p',  'l',  'e',  3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    co_await send(*stream, frame(FrameType::UdpOpen, 1, 1, target(TargetAddress::ipv4({1, 1, 1, 1}, 53))));
    co_await send(*stream, frame(FrameType::UdpDatagram, 1, 1, query));
    auto reply = co_await receive(*stream);
    EXPECT_EQ(reply.type(), FrameType::UdpDatagram);
    EXPECT_EQ(reply.offset(), 1u);  // the server's first identity
    const auto payload = reply.payload();
    // One A record adds 16 bytes: a 2-byte pointer to the name, type and class with 2 each, 4 for
    // the lifetime, 2 for the length and 4 for the address. The 29-byte query thus gives a 45-byte
    // reply.
    EXPECT_EQ(payload.size(), query.size() + 16u);
    // The checks below index into the payload, and a failed EXPECT goes on. ASSERT is no way out
    // here, since it uses a plain return, which a coroutine does not allow.
    if (payload.size() != query.size() + 16u) co_return;
    EXPECT_EQ(payload[0], 0x5a);
    EXPECT_EQ(payload[1], 0x56);
    EXPECT_EQ(payload[2] & 0x80, 0x80);  // a response
    EXPECT_EQ(payload[3] & 0x0f, 0);     // no error
    EXPECT_EQ(payload[7], 1);            // one answer
    EXPECT_EQ(std::vector(payload.end() - 4, payload.end()), (std::vector<std::uint8_t>{192, 0, 2, 1}));
  });
}

TEST_F(TestServer, PingsArePongedAndTheServerPingsAndSendsGoaway) {
  // With a ping each 50 ms and GOAWAY after 150 ms, server pings are due before the loop below
  // ends.
  start({"--ping-interval", "50ms", "--goaway-after", "150ms"});
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    const std::vector<std::uint8_t> nonce(16, 0xab);
    co_await send(*stream, frame(FrameType::Ping, 0, 0, nonce));
    bool pong = false, server_ping = false, goaway = false;
    while (!goaway) {
      auto received = co_await receive(*stream);
      if (received.type() == FrameType::Pong) {
        // The form with four iterators compares the lengths too, so a shortened or extended nonce
        // does not count as a match.
        pong = std::equal(nonce.begin(), nonce.end(), received.payload().begin(), received.payload().end());
      } else if (received.type() == FrameType::Ping) {
        server_ping = received.payload().size() == 16;
      } else {
        EXPECT_EQ(received.type(), FrameType::Goaway);
        goaway = true;
      }
    }
    EXPECT_TRUE(pong);
    EXPECT_TRUE(server_ping);
  });
}

TEST_F(TestServer, SessionFaultsResetStreamsAndSwallowPings) {
  start({"--fault", "reset-streams:6"});
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    // The target lies inside the allowed network, so a refusal for the address would carry code 5;
    // the 6 expected below can be told apart as the fault's own.
    co_await send(*stream, frame(FrameType::StreamOpen, 1, 0, target(TargetAddress::ipv4({127, 0, 0, 1}, 9))));
    auto reset = co_await receive(*stream);
    EXPECT_EQ(reset.type(), FrameType::StreamReset);
    EXPECT_EQ(std::vector(reset.payload().begin(), reset.payload().end()), (std::vector<std::uint8_t>{0, 6}));
  });
  io_.restart();

  start({"--fault", "no-pong", "--ping-interval", "30ms"});
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    co_await send(*stream, frame(FrameType::Ping, 0, 0));
    // Only the server's own PINGs arrive; the client's PING stays unanswered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await receive(*stream)).type(), FrameType::Ping);
  });
}

TEST_F(TestServer, FrameForAStreamThatWasNeverOpenedEndsTheConnection) {
  start();
  run_client([&]() -> asio::awaitable<void> {
    auto stream = co_await session();
    co_await send(*stream, frame(FrameType::StreamData, 9, 0, bytes("x")));
    // Reads directly and not through receive(), which would report the failed read as a test
    // failure; here the failure is the expected outcome.
    auto after = co_await protocol::async_read_frame(*stream);
    EXPECT_FALSE(after);
  });
}

// The built program as a child process: it announces its port, serves on several threads and
// stops on SIGTERM with exit code 0.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(ZAV_BINARY_DIR) + "/bin/zav-testserver");
    int out[2];
    // Both ends close on exec. dup2() gives the child a standard output without that flag, so the
    // program keeps just that copy of the pipe. If the pipe cannot be made, pid_ stays -1 and
    // read_port() returns 0.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv() failed. _exit() leaves without running the exit handlers or
      // flushing the buffers that the child copied from the test process.
      _exit(127);
    }
    // While the parent held the write end, the pipe would not reach its end after the child died,
    // and read_port() would block instead of returning 0.
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
  }
  ~ServerProcess() {
    // exit_code() comes first because a child already waited for no longer owns its process id,
    // which the system may have given to another process. The waitpid() after the kill leaves no
    // zombie behind.
    if (pid_ > 0 && exit_code() < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ != nullptr) fclose(stdout_);
  }

  // The port of the "listening on ADDR:PORT" line, or 0.
  std::uint16_t read_port() {
    char line[256] = {};
    if (stdout_ == nullptr || std::fgets(line, sizeof line, stdout_) == nullptr) return 0;
    const std::string text(line);
    if (!text.starts_with("listening on 127.0.0.1:")) return 0;
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }

  // Sends SIGTERM and waits for the exit code (-1 if it does not end within 10 s).
  int terminate() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && exit_code() < 0; ++i) std::this_thread::sleep_for(10ms);
    return exit_code();
  }

 private:
  // Polls without blocking: -1 while the child runs, its exit code after a normal exit, 128 after
  // a death by signal. The result is kept because a child can be waited for only once, and later
  // calls must return the same value.
  int exit_code() {
    if (status_ < 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return status_;
  }

  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  int status_ = -1;
};

TEST_F(TestServer, ProgramAnnouncesItsPortServesAndStopsOnSigterm) {
  ServerProcess process({"--cert", path("cert.pem"), "--key", path("key.pem"), "--credentials", path("credentials"),
                         "--threads", "4", "--listen", "127.0.0.1:0"});
  const std::uint16_t port = process.read_port();
  ASSERT_NE(port, 0);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  bool finished = false;
  auto client = [&]() -> asio::awaitable<void> {
    // Holds all four connections open until the pings are done, so the program has to serve them
    // side by side and not one after another.
    std::vector<std::unique_ptr<TlsStream>> sessions;
    for (int i = 0; i < 4; ++i) {
      auto stream = std::make_unique<TlsStream>(io_, client_tls_);
      // The ALPN list is built here because connect() takes its endpoint from server_, which is
      // not set when the server is another process.
      const unsigned char alpn[] = {7, 'z', 'a', 'v', '/', '0', '.', '1'};
      SSL_set_alpn_protos(stream->native_handle(), alpn, sizeof alpn);
      co_await stream->next_layer().async_connect(endpoint, as_tuple);
      auto [handshake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, as_tuple);
      EXPECT_FALSE(handshake_ec) << handshake_ec.message();
      auto outcome = co_await authenticate(*stream);
      EXPECT_TRUE(outcome) << outcome.error();
      sessions.push_back(std::move(stream));
    }
    for (auto& stream : sessions) {
      co_await send(*stream, frame(FrameType::Ping, 0, 0, std::vector<std::uint8_t>(16, 7)));
      auto pong = co_await receive(*stream);
      EXPECT_EQ(pong.type(), FrameType::Pong);
    }
    finished = true;
  };
  asio::co_spawn(io_, client(), [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
  io_.run_for(20s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(process.terminate(), 0);
}

TEST(TestServerCommandLine, HelpListsEveryOptionAndFaultMode) {
  const auto outcome = test::run_child({std::string(ZAV_BINARY_DIR) + "/bin/zav-testserver", "--help"}, "");
  EXPECT_EQ(outcome.exit_code, 0);
  // Plain text search in the help output; names without dashes are the fault modes.
  for (const char* name : {"--listen", "--cert", "--key", "--credentials", "--allow", "--remap", "--map-domain",
                           "--echo-host", "--egress-address", "--policy-file", "--dns-answer", "--goaway-after",
                           "--close-after", "--stream-open-delay", "--stream-chunk", "refuse-auth", "error-before-hello",
                           "malformed-hello", "unoffered-caps", "no-alpn", "tls12-only", "silent-tcp",
                           "silent-after-auth", "close-after-auth", "no-pong", "reset-streams", "dns-wrong-id", "dns-rcode",
                           "dns-no-answer", "dns-silent", "garbage-after-auth", "bad-magic", "oversized-frame"}) {
    EXPECT_NE(outcome.stdout_text.find(name), std::string::npos) << name;
  }
}

// Every option the help names is one the parser knows, flags only turn on what they name, and a
// command line without --threads gets the options' own default.
TEST(TestServerCommandLine, TheHelpAndTheParserShareOneTable) {
  // The smallest set of options the parser accepts. The names need not exist, since parsing does
  // not open the files.
  const std::vector<std::string_view> files = {"--cert", "c", "--key", "k", "--credentials", "t"};
  const std::string help = usage_text();
  std::size_t options = 0;
  for (std::size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
    // Skips the newline and the two spaces of the match, so the name begins at its dashes and ends
    // at the next space or newline.
    const auto start = at + 3;
    const auto name = help.substr(start, help.find_first_of(" \n", start) - start);
    std::vector<std::string_view> args = {name};
    auto parsed = parse_command_line(args);
    // An option given alone usually fails for another reason, such as a missing value or missing
    // files. Only an "unknown option" error means that the help and the parser disagree.
    if (!parsed) {
      EXPECT_EQ(parsed.error().find(name + ": unknown option"), std::string::npos) << parsed.error();
    }
    ++options;
  }
  // Without a lower limit, a changed help layout that the search no longer matches would let the
  // loop check nothing and still pass.
  EXPECT_GE(options, 27u);

  auto plain = parse_command_line(files);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->options.threads, ServerOptions{}.threads);
  EXPECT_FALSE(plain->options.verbose);
  std::vector<std::string_view> verbose = files;
  verbose.push_back("--verbose");
  EXPECT_TRUE(parse_command_line(verbose)->options.verbose);
  verbose.back() = "--verbose=yes";
  EXPECT_EQ(parse_command_line(verbose).error(), "--verbose: takes no value");
  // --help ends the parsing where it stands, so the unknown option after it is not reported.
  const std::vector<std::string_view> help_first = {"--help", "--bogus"};
  EXPECT_TRUE(parse_command_line(help_first)->help);
}

TEST(TestServerCommandLine, BadValuesNameTheOption) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  const std::vector<std::string_view> files = {"--cert", "c", "--key", "k", "--credentials", "t"};
  // The texts are compared in full. For --stream-chunk the values 0 and 65537 are the nearest ones
  // outside the range 1 to 65536.
  const Case cases[] = {
      {{"--allow", "10.0.0.1/8"}, "--allow: 10.0.0.1/8 is not a network with zero host bits"},
      {{"--remap", "192.0.2.1:80=10.0.0.1:80"}, "--remap: 10.0.0.1 is outside the allowed networks"},
      {{"--fault", "reset-streams"}, "--fault: reset-streams needs :CODE"},
      {{"--fault", "no-pong", "--fault", "dns-silent"}, "--fault: only one fault mode per run"},
      {{"--map-domain", "Example.com=127.0.0.1"}, "--map-domain: target domain is not normalized to lowercase ASCII"},
      {{"--bogus"}, "--bogus: unknown option (see --help)"},
      {{"--stream-chunk", "0"}, "--stream-chunk: 0 is outside 1..=65536"},
      {{"--stream-chunk", "65537"}, "--stream-chunk: 65537 is outside 1..=65536"},
  };
  for (const auto& c : cases) {
    // Starting from the required options leaves the case's own arguments as the only cause of an
    // error.
    std::vector<std::string_view> args = files;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto parsed = parse_command_line(args);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
  auto parsed = parse_command_line(files);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->options.allows(asio::ip::make_address("127.255.0.1")));
  EXPECT_FALSE(parsed->options.allows(asio::ip::make_address("10.0.0.1")));
  EXPECT_EQ(parsed->options.stream_chunk, 16384u);
}

}  // namespace
}  // namespace zav::testserver
