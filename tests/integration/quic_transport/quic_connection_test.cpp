// QUIC connections between the client side and the listener on loopback: the handshake, the
// exporter both ends derive, the transport parameters each side sees, TLS and ALPN refusals, and a
// content-checked transfer through one stream in both directions at once, also through a relay
// that reorders datagrams; streams that ended are forgotten, streams with data take turns, and a
// connection whose task threw closes at once; a connection still closing towards a peer that went
// silent is let go when its loop stops.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/async.h"
#include "session/auth.h"
#include "portable.h"
#include "stream_echo.h"
#include "test_certificates.h"
#include "transport/quic_connection.h"
#include "transport/quic_transport.h"

// The sanitizers hold freed memory back, so resident memory says nothing under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZAV_SANITIZED 1
#endif
#endif
#ifndef ZAV_SANITIZED
#define ZAV_SANITIZED 0
#endif

namespace zav::transport {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;
namespace fs = std::filesystem;

struct Pki {
  test::TestCertificate ca = test::make_self_signed_ca("quic test CA");
  test::TestCertificate server = test::make_server_certificate(ca, "vpn.example.com");
  test::TestCertificate server_ip = test::make_server_certificate(ca, "127.0.0.1");
  test::TestCertificate other_ca = test::make_self_signed_ca("other CA");
};

const Pki& pki() {
  static const Pki instance;
  return instance;
}

udp::socket client_socket(asio::any_io_executor strand) {
  udp::socket socket(strand);
  socket.open(udp::v4());
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
  socket.non_blocking(true);
  return socket;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed + i / 4093) & 0xff);
  return bytes;
}

// The listener's side of a transfer: everything read from one stream goes back on it.
asio::awaitable<void> echo_stream(std::shared_ptr<QuicConnection> connection, std::int64_t id) {
  std::vector<std::uint8_t> buffer(32768);
  for (;;) {
    auto got = co_await connection->read_some(id, buffer);
    if (got.error) break;
    const asio::const_buffer piece = asio::buffer(buffer.data(), got.transferred);
    auto sent = co_await connection->write_all(id, std::span(&piece, 1));
    if (sent.error) co_return;
  }
  connection->finish_stream(id);
}

// Every stream the client opens is echoed.
asio::awaitable<void> echo(std::shared_ptr<QuicConnection> connection) {
  for (;;) {
    auto id = co_await connection->accept_stream();
    if (!id) co_return;
    asio::co_spawn(connection->get_executor(), echo_stream(connection, *id), asio::detached);
  }
}

class QuicConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("zav-quic-connection-" + std::to_string(test::process_id()));
    fs::create_directories(work_);
    for (const auto& [name, certificate] : {std::pair{"server", &pki().server}, std::pair{"server_ip", &pki().server_ip}}) {
      std::ofstream(work_ / (std::string(name) + ".pem")) << certificate->certificate_pem;
      std::ofstream(work_ / (std::string(name) + ".key")) << certificate->private_key_pem;
    }
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    io_.run_for(100ms);
    fs::remove_all(work_);
  }

  // `certificate`: "server" (for vpn.example.com) or "server_ip" (for 127.0.0.1).
  void listen(std::vector<std::string> alpn, bool echo_streams = false, const std::string& certificate = "server",
              QuicTransportParameters parameters = server_transport_parameters()) {
    auto credentials = QuicCredentials::server((work_ / (certificate + ".pem")).string(),
                                               (work_ / (certificate + ".key")).string());
    ASSERT_TRUE(credentials) << credentials.error().chain();
    auto listener = QuicListener::create(
        asio::make_strand(io_), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *credentials, std::move(alpn),
        [this, echo_streams](std::shared_ptr<QuicConnection> connection) {
          if (throw_on_connection_) throw std::runtime_error("injected failure");
          if (echo_streams) asio::co_spawn(connection->get_executor(), echo(connection), asio::detached);
          accepted_.push_back(std::move(connection));
        },
        parameters);
    ASSERT_TRUE(listener) << listener.error().chain();
    listener_ = *listener;
    listener_->start();
  }

  std::shared_ptr<QuicCredentials> client_credentials(const test::TestCertificate& ca) {
    auto credentials = QuicCredentials::client({test::der_of(ca.certificate_pem)});
    EXPECT_TRUE(credentials);
    return *credentials;
  }

  // Runs `op` on the io_context until it finishes (or the limit passes: nullopt).
  template <typename T>
  std::optional<T> run(asio::awaitable<T> op, std::chrono::seconds limit = 20s) {
    return test::run_on(io_, std::move(op), limit);
  }

  asio::io_context io_;
  fs::path work_;
  std::shared_ptr<QuicListener> listener_;
  std::vector<std::shared_ptr<QuicConnection>> accepted_;
  bool throw_on_connection_ = false;
};

struct Handshaken {
  std::shared_ptr<QuicConnection> connection;
  std::string failure;
};

asio::awaitable<Handshaken> handshake_with(asio::any_io_executor strand, udp::endpoint server, QuicClientTls tls) {
  auto connection = QuicConnection::connect(client_socket(strand), server, tls);
  if (!connection) co_return Handshaken{nullptr, connection.error().chain()};
  auto done = co_await with_timeout((*connection)->handshake(), 5s);
  if (!done) co_return Handshaken{*connection, "time-out"};
  if (!*done) co_return Handshaken{*connection, done->error().chain()};
  co_return Handshaken{*connection, ""};
}

asio::awaitable<bool> wait_for(const std::vector<std::shared_ptr<QuicConnection>>* accepted) {
  for (int i = 0; i < 200 && accepted->empty(); ++i) co_await sleep_for(10ms);
  co_return !accepted->empty();
}

TEST_F(QuicConnectionTest, HandshakeAgreesOnAlpnParametersAndExporter) {
  listen({std::string(QUIC_ALPN)});
  auto strand = asio::make_strand(io_);
  auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                   QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}));
  ASSERT_TRUE(client);
  ASSERT_EQ(client->failure, "");
  ASSERT_TRUE(run(wait_for(&accepted_)).value_or(false));
  auto& ours = *client->connection;
  auto& theirs = *accepted_.front();

  EXPECT_EQ(ours.negotiated_alpn(), "zav/0.1");
  EXPECT_EQ(theirs.negotiated_alpn(), "zav/0.1");
  EXPECT_TRUE(check_quic_alpn(ours.negotiated_alpn()));

  // The session's MAC is bound to the connection through this value: both ends must derive it.
  const std::vector<std::uint8_t> context = {1, 2, 3, 4};
  auto client_key = ours.exporter().export_keying_material(session::EXPORTER_LABEL, context);
  auto server_key = theirs.exporter().export_keying_material(session::EXPORTER_LABEL, context);
  ASSERT_TRUE(client_key && server_key);
  EXPECT_EQ(client_key->bytes, server_key->bytes);
  auto other_context = ours.exporter().export_keying_material(session::EXPORTER_LABEL, std::vector<std::uint8_t>{9});
  ASSERT_TRUE(other_context);
  EXPECT_NE(other_context->bytes, client_key->bytes);

  // What the client advertised, as the server received it.
  const auto seen = theirs.peer_parameters();
  EXPECT_EQ(seen.peer_bidi_streams, 0u);
  EXPECT_EQ(seen.peer_uni_streams, 0u);
  EXPECT_EQ(seen.idle_timeout, 60000ms);
  EXPECT_EQ(seen.stream_receive_window, 262144u);
  EXPECT_EQ(seen.connection_receive_window, 17039360u);
  EXPECT_GT(seen.max_datagram_frame_size, 0u);
  EXPECT_TRUE(theirs.peer_accepts_datagrams());
  EXPECT_TRUE(ours.peer_accepts_datagrams());
}

// An IP address as the server name: no SNI is sent, and the certificate's address entry is checked.
TEST_F(QuicConnectionTest, AddressAsServerNameVerifiesTheCertificatesAddress) {
  listen({std::string(QUIC_ALPN)}, false, "server_ip");
  auto strand = asio::make_strand(io_);
  auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                   QuicClientTls{client_credentials(pki().ca), "127.0.0.1"}));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->failure, "");
}

TEST_F(QuicConnectionTest, ServerCannotOpenStreamsTowardsTheClient) {
  listen({std::string(QUIC_ALPN)});
  auto strand = asio::make_strand(io_);
  auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                   QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}));
  ASSERT_TRUE(client && client->failure.empty());
  ASSERT_TRUE(run(wait_for(&accepted_)).value_or(false));
  // Both stream limits are 0: the server's open waits for a credit that never comes.
  auto opened = run(with_timeout(accepted_.front()->open_stream(), 300ms));
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->has_value());
}

asio::awaitable<std::vector<std::vector<std::uint8_t>>> exchange_datagrams(std::shared_ptr<QuicConnection> from,
                                                                            std::shared_ptr<QuicConnection> to,
                                                                            std::vector<std::vector<std::uint8_t>> sent) {
  std::vector<std::vector<std::uint8_t>> received;
  for (auto& payload : sent) {
    auto queued = co_await from->send_datagram(payload, std::chrono::steady_clock::now() + 1s);
    if (!queued || !*queued) co_return received;
  }
  while (received.size() < sent.size()) {
    auto got = co_await to->receive_datagram(std::chrono::steady_clock::now() + 2s);
    if (!got || !*got) break;
    received.push_back(std::move(**got));
  }
  co_return received;
}

// The peer advertises 65535, but a DATAGRAM frame cannot span packets: the usable size is what one
// packet of the path takes, and DATAGRAMs of exactly that size go through in both directions.
TEST_F(QuicConnectionTest, DatagramsUpToThePathLimitArriveBothWays) {
  listen({std::string(QUIC_ALPN)});
  auto strand = asio::make_strand(io_);
  auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                   QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}));
  ASSERT_TRUE(client && client->failure.empty());
  ASSERT_TRUE(run(wait_for(&accepted_)).value_or(false));
  auto ours = client->connection;
  auto theirs = accepted_.front();
  EXPECT_EQ(ours->peer_parameters().max_datagram_frame_size, 65535u);
  const auto limit = ours->max_datagram_payload();
  ASSERT_TRUE(limit);
  EXPECT_LT(*limit, 1500u);
  EXPECT_GT(*limit, 1000u);
  EXPECT_FALSE(ours->is_server());
  EXPECT_TRUE(theirs->is_server());

  std::vector<std::vector<std::uint8_t>> payloads = {pattern(*limit, 1), pattern(1, 2), pattern(*limit - 7, 3)};
  auto up = run(exchange_datagrams(ours, theirs, payloads));
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, payloads);
  // Each end probes its own path: the server's limit need not have grown as far as ours yet.
  const auto their_limit = theirs->max_datagram_payload();
  ASSERT_TRUE(their_limit);
  EXPECT_GT(*their_limit, 1000u);
  payloads = {pattern(*their_limit, 1), pattern(1, 2), pattern(*their_limit - 7, 3)};
  auto down = run(exchange_datagrams(theirs, ours, payloads));
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, payloads);

  // One byte more is refused at once rather than queued for a send that can never happen (the
  // limit may have grown meanwhile as the path's packet size was probed).
  const auto grown = ours->max_datagram_payload();
  ASSERT_TRUE(grown);
  EXPECT_GE(*grown, *limit);
  auto too_large = run(ours->send_datagram(pattern(*grown + 1, 4), std::chrono::steady_clock::now() + 1s));
  ASSERT_TRUE(too_large);
  EXPECT_FALSE(too_large->has_value());
  EXPECT_EQ(ours->datagram_counters().send_refused, 0u);
}

TEST_F(QuicConnectionTest, RefusedServersFailTheHandshakeOrTheAlpnCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> server_alpn;
    const test::TestCertificate* anchor;
    std::string certificate;
    std::string server_name;
    bool handshake_fails;
  };
  const Case cases[] = {
      {"foreign CA", {std::string(QUIC_ALPN)}, &pki().other_ca, "server", "vpn.example.com", true},
      {"wrong host name", {std::string(QUIC_ALPN)}, &pki().ca, "server", "other.example.com", true},
      {"address for a name certificate", {std::string(QUIC_ALPN)}, &pki().ca, "server", "127.0.0.1", true},
      {"no ALPN agreement", {}, &pki().ca, "server", "vpn.example.com", false},
  };
  for (const auto& c : cases) {
    accepted_.clear();
    if (listener_) listener_->stop();
    listen(c.server_alpn, false, c.certificate);
    auto strand = asio::make_strand(io_);
    auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                     QuicClientTls{client_credentials(*c.anchor), c.server_name}));
    ASSERT_TRUE(client) << c.name;
    if (c.handshake_fails) {
      EXPECT_NE(client->failure.find("TLS handshake failed"), std::string::npos) << c.name << ": " << client->failure;
    } else {
      ASSERT_EQ(client->failure, "") << c.name;
      EXPECT_EQ(client->connection->negotiated_alpn(), "") << c.name;
      auto checked = check_quic_alpn(client->connection->negotiated_alpn());
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), "ZAV ALPN was not negotiated");
    }
  }
}

asio::awaitable<std::string> transfer(asio::any_io_executor strand, udp::endpoint server, QuicClientTls tls,
                                      std::size_t size) {
  using namespace asio::experimental::awaitable_operators;
  auto connection = QuicConnection::connect(client_socket(strand), server, tls);
  if (!connection) co_return connection.error().chain();
  auto quic = *connection;
  if (auto done = co_await quic->handshake(); !done) co_return done.error().chain();
  auto id = co_await quic->open_stream();
  if (!id) co_return id.error().chain();
  const auto sent = pattern(size, 7);
  std::vector<std::uint8_t> received;
  received.reserve(size);
  auto write = [](std::shared_ptr<QuicConnection> quic, std::int64_t id,
                  const std::vector<std::uint8_t>* bytes) -> asio::awaitable<bool> {
    // Writes in pieces of the session's size, so that the window fills and empties many times.
    for (std::size_t at = 0; at < bytes->size(); at += 65536) {
      const asio::const_buffer piece = asio::buffer(bytes->data() + at, std::min<std::size_t>(65536, bytes->size() - at));
      auto result = co_await quic->write_all(id, std::span(&piece, 1));
      if (result.error) co_return false;
    }
    quic->finish_stream(id);
    co_return true;
  };
  auto read = [](std::shared_ptr<QuicConnection> quic, std::int64_t id,
                 std::vector<std::uint8_t>* into) -> asio::awaitable<bool> {
    std::vector<std::uint8_t> buffer(16384);
    for (;;) {
      auto got = co_await quic->read_some(id, buffer);
      if (got.error == asio::error::eof) co_return true;
      if (got.error) co_return false;
      into->insert(into->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.transferred));
    }
  };
  auto [wrote, read_all] = co_await (write(quic, *id, &sent) && read(quic, *id, &received));
  co_await quic->close(0, "test done", 1s);
  if (!wrote) co_return "write failed";
  if (!read_all) co_return "read failed";
  if (received.size() != sent.size()) co_return "received " + std::to_string(received.size()) + " bytes";
  if (received != sent) co_return "content differs";
  co_return "";
}

TEST_F(QuicConnectionTest, MegabytesEchoThroughOneStreamIntact) {
  listen({std::string(QUIC_ALPN)}, /*echo_streams=*/true);
  auto strand = asio::make_strand(io_);
  auto outcome = run(transfer(strand, listener_->local_endpoint(),
                              QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}, 6 * 1024 * 1024),
                     60s);
  ASSERT_TRUE(outcome) << "transfer did not finish";
  EXPECT_EQ(*outcome, "");
}

// A task of the listener's connection that throws (here the hand-over to the connection handler)
// ends the connection at once and tells the client, which would otherwise wait for the idle
// time-out.
TEST_F(QuicConnectionTest, AConnectionWhoseTaskThrewClosesAtOnce) {
  throw_on_connection_ = true;
  listen({std::string(QUIC_ALPN)});
  auto strand = asio::make_strand(io_);
  auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                   QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}));
  ASSERT_TRUE(client && client->failure.empty());
  ASSERT_TRUE(run(with_timeout(client->connection->ended(), 2s)).value_or(false)) << "the client was not told";
  const auto closed = client->connection->peer_close();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->application);
  EXPECT_EQ(closed->code, 0x1u);  // INTERNAL_ERROR
}


// Writes `bytes` on a new stream, finishes it and reads the echo to its end; what went wrong, or "".
asio::awaitable<std::string> echo_once(std::shared_ptr<QuicConnection> quic, std::span<const std::uint8_t> bytes) {
  auto id = co_await quic->open_stream(std::chrono::steady_clock::now() + 10s);
  if (!id) co_return "open: " + id.error().chain();
  const asio::const_buffer piece = asio::buffer(bytes.data(), bytes.size());
  if (auto sent = co_await quic->write_all(*id, std::span(&piece, 1)); sent.error) co_return "write failed";
  quic->finish_stream(*id);
  std::array<std::uint8_t, 4096> buffer{};
  std::size_t received = 0;
  for (;;) {
    auto got = co_await quic->read_some(*id, buffer);
    if (got.error == asio::error::eof) break;
    if (got.error) co_return "read: " + got.error.message();
    received += got.transferred;
  }
  if (received != bytes.size()) co_return "echoed " + std::to_string(received) + " bytes";
  co_return "";
}

// `count` streams, `lanes` at a time, each echoed once; the resident memory after the first
// `warm_up` streams and at the end.
struct ManyStreams {
  std::string failure;
  std::size_t resident_after_warm_up = 0;
  std::size_t resident_at_end = 0;
};

asio::awaitable<ManyStreams> echo_many_streams(std::shared_ptr<QuicConnection> quic, std::size_t count,
                                               std::size_t lanes, std::size_t warm_up) {
  ManyStreams outcome;
  auto next = std::make_shared<std::size_t>(0);
  auto failures = std::make_shared<std::vector<std::string>>();
  auto lanes_left = std::make_shared<std::size_t>(lanes);
  const auto lane = [](std::shared_ptr<QuicConnection> quic, std::shared_ptr<std::size_t> next, std::size_t count,
                       std::shared_ptr<std::vector<std::string>> failures) -> asio::awaitable<void> {
    const std::vector<std::uint8_t> bytes = pattern(100, 5);
    while (*next < count && failures->empty()) {
      ++*next;
      if (auto failed = co_await echo_once(quic, bytes); !failed.empty()) failures->push_back(failed + " at " + std::to_string(*next) + " keeping " + std::to_string(quic->stream_count()));
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < lanes; ++i) {
    asio::co_spawn(executor, lane(quic, next, count, failures), [lanes_left](std::exception_ptr) { --*lanes_left; });
  }
  while (*lanes_left > 0) {
    if (outcome.resident_after_warm_up == 0 && *next >= warm_up) outcome.resident_after_warm_up = test::resident_bytes();
    co_await sleep_for(5ms);
  }
  outcome.resident_at_end = test::resident_bytes();
  if (!failures->empty()) outcome.failure = failures->front();
  co_return outcome;
}

asio::awaitable<bool> wait_until_no_streams(std::shared_ptr<QuicConnection> a, std::shared_ptr<QuicConnection> b) {
  for (int i = 0; i < 200 && (a->stream_count() > 0 || b->stream_count() > 0); ++i) co_await sleep_for(10ms);
  co_return a->stream_count() == 0 && b->stream_count() == 0;
}

// A connection forgets each stream that ended both ways: after 10,000 streams neither end keeps
// any, and memory does not grow with the streams that came and went.
TEST_F(QuicConnectionTest, StreamsThatEndedAreForgotten) {
  auto parameters = server_transport_parameters();
  parameters.peer_bidi_streams = 128;
  listen({std::string(QUIC_ALPN)}, /*echo_streams=*/true, "server", parameters);
  auto strand = asio::make_strand(io_);
  auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                   QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}));
  ASSERT_TRUE(client && client->failure.empty());
  ASSERT_TRUE(run(wait_for(&accepted_)).value_or(false));
  constexpr std::size_t STREAMS = 10000;
  constexpr std::size_t WARM_UP = 2000;
  auto outcome = run(echo_many_streams(client->connection, STREAMS, 64, WARM_UP), 120s);
  ASSERT_TRUE(outcome) << "the streams did not finish";
  ASSERT_EQ(outcome->failure, "") << accepted_.front()->stream_count();
  EXPECT_TRUE(run(wait_until_no_streams(client->connection, accepted_.front())).value_or(false))
      << "client keeps " << client->connection->stream_count() << ", server " << accepted_.front()->stream_count();
  const auto growth = static_cast<double>(outcome->resident_at_end) - static_cast<double>(outcome->resident_after_warm_up);
  std::cout << "resident memory after " << WARM_UP << " streams " << outcome->resident_after_warm_up / 1024
            << " KiB, after " << STREAMS << " streams " << outcome->resident_at_end / 1024 << " KiB\n";
#if !ZAV_SANITIZED
  // 8000 streams kept at both ends would be over 20 MiB.
  EXPECT_LT(growth, 4.0 * 1024 * 1024);
#else
  (void)growth;
#endif
}

// Reads a stream to its end, counting the bytes into `received`.
asio::awaitable<bool> read_to_end(std::shared_ptr<QuicConnection> quic, std::int64_t id, std::size_t* received) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto got = co_await quic->read_some(id, buffer);
    if (got.error == asio::error::eof) co_return true;
    if (got.error) co_return false;
    *received += got.transferred;
  }
}

// While one stream has megabytes queued, a new stream's first bytes go out in turn with it rather
// than after it: its echo comes back long before the bulk stream's has.
asio::awaitable<std::string> small_beside_bulk(std::shared_ptr<QuicConnection> quic, std::size_t bulk_size,
                                               std::size_t* bulk_received_when_small_done) {
  auto bulk = co_await quic->open_stream();
  if (!bulk) co_return "open: " + bulk.error().chain();
  const auto bytes = pattern(bulk_size, 3);
  const asio::const_buffer piece = asio::buffer(bytes);
  if (auto sent = co_await quic->write_all(*bulk, std::span(&piece, 1)); sent.error) co_return "bulk write failed";
  quic->finish_stream(*bulk);
  auto bulk_received = std::make_shared<std::size_t>(0);
  auto bulk_done = std::make_shared<bool>(false);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_to_end(quic, *bulk, bulk_received.get()),
                 [bulk_received, bulk_done](std::exception_ptr, bool) { *bulk_done = true; });
  const auto small = pattern(100, 9);
  auto echoed = co_await echo_once(quic, small);
  *bulk_received_when_small_done = *bulk_received;
  for (int i = 0; i < 3000 && !*bulk_done; ++i) co_await sleep_for(10ms);
  if (!echoed.empty()) co_return "small stream: " + echoed;
  if (*bulk_received != bulk_size) co_return "bulk echoed " + std::to_string(*bulk_received) + " bytes";
  co_return "";
}

TEST_F(QuicConnectionTest, ANewStreamIsServedBesideABulkStream) {
  // Stream windows as large as the connection's: flow control never pauses the bulk stream, so
  // only the order of service decides when the new stream's bytes leave.
  auto parameters = server_transport_parameters();
  parameters.peer_bidi_streams = 2;
  parameters.stream_receive_window = parameters.connection_receive_window;
  listen({std::string(QUIC_ALPN)}, /*echo_streams=*/true, "server", parameters);
  auto strand = asio::make_strand(io_);
  auto client = run(handshake_with(strand, listener_->local_endpoint(),
                                   QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}));
  ASSERT_TRUE(client && client->failure.empty());
  constexpr std::size_t BULK = 8 * 1024 * 1024;
  std::size_t bulk_received_when_small_done = 0;
  auto outcome = run(small_beside_bulk(client->connection, BULK, &bulk_received_when_small_done), 60s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "");
  std::cout << "the new stream's echo came back after " << bulk_received_when_small_done << " of the bulk stream's "
            << BULK << " bytes\n";
  EXPECT_LT(bulk_received_when_small_done, BULK / 8);
}

// A UDP relay between one client and the listener that delivers every fifth datagram (after the
// handshake's first twenty) behind the one that follows it; once `silent`, it delivers nothing, as
// a link that went down.
struct ReorderingRelay {
  explicit ReorderingRelay(asio::io_context& io, udp::endpoint server)
      : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), server(server) {}
  udp::socket socket;
  udp::endpoint server;
  std::optional<udp::endpoint> client;
  std::optional<std::pair<std::vector<std::uint8_t>, udp::endpoint>> held;
  std::size_t datagrams = 0;
  std::size_t reordered = 0;
  bool silent = false;
};

asio::awaitable<void> relay_datagrams(std::shared_ptr<ReorderingRelay> relay) {
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await relay->socket.async_receive_from(asio::buffer(buffer), from,
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !relay->socket.is_open()) co_return;
    if (ec || relay->silent) continue;
    if (from != relay->server) relay->client = from;
    if (!relay->client) continue;
    const udp::endpoint to = from == relay->server ? *relay->client : relay->server;
    boost::system::error_code ignored;
    if (++relay->datagrams > 20 && relay->datagrams % 5 == 0 && !relay->held) {
      relay->held.emplace(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), to);
      continue;
    }
    relay->socket.send_to(asio::buffer(buffer.data(), n), to, 0, ignored);
    if (relay->held) {
      relay->socket.send_to(asio::buffer(relay->held->first), relay->held->second, 0, ignored);
      relay->held.reset();
      ++relay->reordered;
    }
  }
}

TEST_F(QuicConnectionTest, ReorderedDatagramsStillDeliverTheStreamIntact) {
  listen({std::string(QUIC_ALPN)}, /*echo_streams=*/true);
  // Shared with the relay's coroutine, which outlives the test body until the socket's close reaches it.
  auto relay = std::make_shared<ReorderingRelay>(io_, listener_->local_endpoint());
  asio::co_spawn(io_, relay_datagrams(relay), asio::detached);
  auto strand = asio::make_strand(io_);
  auto outcome = run(transfer(strand, relay->socket.local_endpoint(),
                              QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}, 2 * 1024 * 1024),
                     60s);
  relay->socket.close();
  ASSERT_TRUE(outcome) << "transfer did not finish";
  EXPECT_EQ(*outcome, "");
  EXPECT_GT(relay->reordered, 100u);
}

// Connects through `relay`, opens a stream, silences the relay, writes bytes that no acknowledgement
// will answer and starts the close, whose wait for them outlasts the test; what went wrong, or "".
asio::awaitable<std::string> close_towards_silent_peer(asio::any_io_executor strand,
                                                       std::shared_ptr<ReorderingRelay> relay, QuicClientTls tls,
                                                       std::weak_ptr<QuicConnection>* watched) {
  auto connection = QuicConnection::connect(client_socket(strand), relay->socket.local_endpoint(), tls);
  if (!connection) co_return connection.error().chain();
  auto quic = *connection;
  *watched = quic;
  if (auto done = co_await quic->handshake(); !done) co_return done.error().chain();
  auto id = co_await quic->open_stream();
  if (!id) co_return id.error().chain();
  relay->silent = true;
  const auto bytes = pattern(64 * 1024, 3);
  const asio::const_buffer piece = asio::buffer(bytes.data(), bytes.size());
  if (auto sent = co_await quic->write_all(*id, std::span(&piece, 1)); sent.error) co_return "write failed";
  asio::co_spawn(strand, quic->close(0, "bye", 60s), asio::detached);
  co_return "";
}

// The run stops while a connection's close still waits for acknowledgements from a peer that went
// silent: once the client's loop is gone, so is the connection (nothing parked in it keeps it).
TEST_F(QuicConnectionTest, AConnectionStillClosingIsLetGoWithItsLoop) {
  listen({std::string(QUIC_ALPN)});
  auto relay = std::make_shared<ReorderingRelay>(io_, listener_->local_endpoint());
  asio::co_spawn(io_, relay_datagrams(relay), asio::detached);
  std::weak_ptr<QuicConnection> watched;
  {
    asio::io_context client_io;
    std::optional<std::string> outcome;
    asio::co_spawn(client_io,
                   close_towards_silent_peer(asio::make_strand(client_io), relay,
                                             QuicClientTls{client_credentials(pki().ca), "vpn.example.com"}, &watched),
                   [&outcome](std::exception_ptr failure, std::string failed) {
                     outcome = failure ? "threw" : std::move(failed);
                   });
    // One thread takes turns with both loops: the listener's and relay's, and the client's.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!outcome && std::chrono::steady_clock::now() < give_up) {
      io_.poll();
      client_io.poll();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(outcome.value_or("did not finish"), "");
    // The close sends and resends into the silence.
    for (int turn = 0; turn < 100; ++turn) {
      client_io.poll();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(watched.expired()) << "the close did not wait";
  }
  EXPECT_TRUE(watched.expired()) << "the connection outlived its loop";
  relay->socket.close();
}

TEST(QuicAlpnCheck, AcceptsBothProtocolNamesOnly) {
  EXPECT_TRUE(check_quic_alpn("zav/0.1"));
  EXPECT_TRUE(check_quic_alpn("zav-vpn/0.1"));
  using namespace std::string_view_literals;
  for (const std::string_view refused : {""sv, "h3"sv, "zav/0.2"sv, "zav/0.1 "sv, "ZAV/0.1"sv, "zav-vpn/0.1\0"sv}) {
    auto checked = check_quic_alpn(refused);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().message(), "ZAV ALPN was not negotiated");
  }
}

}  // namespace
}  // namespace zav::transport
