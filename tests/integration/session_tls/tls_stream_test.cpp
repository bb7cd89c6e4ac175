// Our TLS stream against Asio's own TLS stream on loopback: whole transfers both ways, several
// records per read, a batch of buffers sealed as one record, the ways a connection ends, and a read
// that a time-out cut short losing nothing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>

#include "common/async.h"
#include "common/byte_order.h"
#include "session/tls_stream.h"
#include "test_certificates.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using PeerStream = asio::ssl::stream<tcp::socket>;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

class TlsStreamTest : public testing::Test {
 protected:
  TlsStreamTest() : server_tls_(asio::ssl::context::tls_server), client_tls_(asio::ssl::context::tls_client) {
    const auto ca = test::make_self_signed_ca("stream test CA");
    const auto server = test::make_server_certificate(ca, "localhost");
    SSL_CTX_set_min_proto_version(server_tls_.native_handle(), TLS1_3_VERSION);
    server_tls_.use_certificate(asio::buffer(server.certificate_pem), asio::ssl::context::pem);
    server_tls_.use_private_key(asio::buffer(server.private_key_pem), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(client_tls_.native_handle(), TLS1_3_VERSION);
    client_tls_.add_certificate_authority(asio::buffer(ca.certificate_pem));
    client_tls_.set_verify_mode(asio::ssl::verify_peer);
    client_tls_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  }

  // Runs `client` against a peer that accepts one connection, completes the handshake and then runs
  // `peer` on its stream; both on one thread. Fails the test if either does not finish in time.
  void run(std::function<asio::awaitable<void>(TlsStream&)> client,
           std::function<asio::awaitable<void>(PeerStream&)> peer) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    int finished = 0;
    asio::co_spawn(io_, serve(acceptor, std::move(peer)), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++finished;
    });
    asio::co_spawn(io_, connect(acceptor.local_endpoint(), std::move(client)), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++finished;
    });
    io_.run_for(20s);
    EXPECT_EQ(finished, 2);
  }

  asio::awaitable<void> serve(tcp::acceptor& acceptor, std::function<asio::awaitable<void>(PeerStream&)> peer) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    EXPECT_FALSE(ec);
    if (ec) co_return;
    PeerStream stream(std::move(socket), server_tls_);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
    EXPECT_FALSE(handshake_ec) << handshake_ec.message();
    if (!handshake_ec) co_await peer(stream);
  }

  asio::awaitable<void> connect(tcp::endpoint endpoint, std::function<asio::awaitable<void>(TlsStream&)> client) {
    TlsStream stream(tcp::socket(io_), client_tls_);
    auto [ec] = co_await stream.next_layer().async_connect(endpoint, as_tuple);
    EXPECT_FALSE(ec);
    if (ec) co_return;
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    const auto handshake_ec = co_await stream.handshake(asio::ssl::stream_base::client);
    EXPECT_FALSE(handshake_ec) << handshake_ec.message();
    if (!handshake_ec) co_await client(stream);
  }

  asio::io_context io_;
  asio::ssl::context server_tls_;
  asio::ssl::context client_tls_;
};

// Sends `sent` whole, then reads the peer's copy back; notes the largest read.
asio::awaitable<void> send_then_read_back(TlsStream& stream, const std::vector<std::uint8_t>& sent,
                                          std::size_t& largest_read) {
  const asio::const_buffer whole = asio::buffer(sent);
  const auto written = co_await stream.write_all({&whole, 1});
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.transferred, sent.size());
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(TlsStream::INPUT_CAPACITY);
  co_await sleep_for(200ms);  // the peer's records pile up in the socket meanwhile
  while (received.size() < sent.size()) {
    const auto got = co_await stream.read_some(buffer);
    EXPECT_FALSE(got.error) << got.error.message();
    if (got.error) break;
    largest_read = std::max(largest_read, got.transferred);
    received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.transferred));
  }
  EXPECT_TRUE(received == sent);
}

template <typename Stream>
asio::awaitable<void> read_then_send_back(Stream& stream, const std::vector<std::uint8_t>& expected) {
  std::vector<std::uint8_t> received(expected.size());
  auto [read_ec, n] = co_await asio::async_read(stream, asio::buffer(received), as_tuple);
  EXPECT_FALSE(read_ec);
  EXPECT_TRUE(received == expected);
  co_await asio::async_write(stream, asio::buffer(received), as_tuple);
}

TEST_F(TlsStreamTest, WholeTransfersBothWaysWithSeveralRecordsPerRead) {
  const auto sent = pattern(3 << 20);
  std::size_t largest_read = 0;
  run([&](TlsStream& stream) { return send_then_read_back(stream, sent, largest_read); },
      [&](PeerStream& stream) { return read_then_send_back(stream, sent); });
  EXPECT_GT(largest_read, 16384u);  // more than one record's worth
}

// A second TLS connection inside the first one's plaintext, as a tunnel through an HTTPS front
// carries the session's: its handshake verifies the server through the carrier, and whole
// transfers pass both ways.
asio::awaitable<void> carried_send_then_read_back(TlsStream& outer, asio::ssl::context& tls,
                                                  const std::vector<std::uint8_t>& sent, bool& done) {
  TlsStream inner(std::move(outer), tls);
  SSL_set_tlsext_host_name(inner.native_handle(), "localhost");
  const auto handshake_ec = co_await inner.handshake(asio::ssl::stream_base::client);
  EXPECT_FALSE(handshake_ec) << handshake_ec.message();
  if (handshake_ec) co_return;
  EXPECT_EQ(SSL_version(inner.native_handle()), TLS1_3_VERSION);
  EXPECT_TRUE(inner.next_layer().is_open());  // the socket under both layers
  std::size_t largest_read = 0;
  co_await send_then_read_back(inner, sent, largest_read);
  const auto closed = co_await inner.shutdown();
  EXPECT_FALSE(closed) << closed.message();
  done = true;
}

asio::awaitable<void> carried_read_then_send_back(PeerStream& outer, asio::ssl::context& tls,
                                                  const std::vector<std::uint8_t>& expected) {
  asio::ssl::stream<PeerStream&> inner(outer, tls);
  auto [handshake_ec] = co_await inner.async_handshake(asio::ssl::stream_base::server, as_tuple);
  EXPECT_FALSE(handshake_ec) << handshake_ec.message();
  if (handshake_ec) co_return;
  co_await read_then_send_back(inner, expected);
  auto [shutdown_ec] = co_await inner.async_shutdown(as_tuple);
  EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
}

TEST_F(TlsStreamTest, ACarriedConnectionRunsInsideAnotherOnesPlaintext) {
  const auto sent = pattern(1 << 20);
  bool done = false;
  run([&](TlsStream& outer) { return carried_send_then_read_back(outer, client_tls_, sent, done); },
      [&](PeerStream& outer) { return carried_read_then_send_back(outer, server_tls_, sent); });
  EXPECT_TRUE(done);
}

// A frame's header and payload, written as two buffers.
asio::awaitable<void> write_header_and_payload(TlsStream& stream) {
  const std::vector<std::uint8_t> header(9, 0x11);
  const std::vector<std::uint8_t> payload(100, 0x22);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(payload)};
  const auto written = co_await stream.write_all(buffers);
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.transferred, header.size() + payload.size());
}

// The raw bytes: one application-data record holding both buffers, its content type and the AEAD
// tag.
asio::awaitable<void> expect_one_record_of_109_bytes(PeerStream& stream) {
  std::array<std::uint8_t, 5> record_header{};
  auto [ec, n] = co_await asio::async_read(stream.next_layer(), asio::buffer(record_header), as_tuple);
  EXPECT_FALSE(ec);
  EXPECT_EQ(record_header[0], 23);
  EXPECT_EQ(load_be16(record_header.data() + 3), 109 + 1 + 16);
}

TEST_F(TlsStreamTest, BuffersOfOneWriteAreSealedAsOneRecord) {
  run(write_header_and_payload, expect_one_record_of_109_bytes);
}

TEST_F(TlsStreamTest, EndsOfTheConnection) {
  // The peer's close_notify reads as the end of the stream.
  run(
      [](TlsStream& stream) -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> buffer{};
        const auto got = co_await stream.read_some(buffer);
        EXPECT_EQ(got.error, asio::error::eof) << got.error.message();
      },
      [](PeerStream& stream) -> asio::awaitable<void> { co_await stream.async_shutdown(as_tuple); });
  io_.restart();
  // A connection that ends without one reads as truncated, not as a clean end.
  run(
      [](TlsStream& stream) -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> buffer{};
        const auto got = co_await stream.read_some(buffer);
        EXPECT_EQ(got.error, asio::ssl::error::stream_truncated) << got.error.message();
      },
      [](PeerStream& stream) -> asio::awaitable<void> {
        stream.next_layer().close();
        co_return;
      });
  io_.restart();
  // Our shutdown: the peer reads everything sent before it, then the end; ours returns once the
  // peer answered.
  run(
      [](TlsStream& stream) -> asio::awaitable<void> {
        const std::vector<std::uint8_t> last = {'b', 'y', 'e'};
        const asio::const_buffer whole = asio::buffer(last);
        const auto written = co_await stream.write_all({&whole, 1});
        EXPECT_FALSE(written.error);
        const auto shut = co_await stream.shutdown();
        EXPECT_FALSE(shut) << shut.message();
      },
      [](PeerStream& stream) -> asio::awaitable<void> {
        std::array<std::uint8_t, 3> last{};
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(last), as_tuple);
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string(last.begin(), last.end()), "bye");
        std::array<std::uint8_t, 1> more{};
        auto [end_ec, none] = co_await stream.async_read_some(asio::buffer(more), as_tuple);
        EXPECT_EQ(end_ec, asio::error::eof);
        co_await stream.async_shutdown(as_tuple);
      });
}

TEST_F(TlsStreamTest, ReadCutShortByATimeoutLosesNothing) {
  run(
      [](TlsStream& stream) -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> buffer{};
        const auto cut = co_await with_timeout(stream.read_some(buffer), 50ms);
        EXPECT_FALSE(cut);
        const std::array<std::uint8_t, 1> go = {'!'};
        const asio::const_buffer whole = asio::buffer(go);
        const auto written = co_await stream.write_all({&whole, 1});
        EXPECT_FALSE(written.error);
        const auto got = co_await stream.read_some(buffer);
        EXPECT_FALSE(got.error);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.transferred)), "hello");
      },
      [](PeerStream& stream) -> asio::awaitable<void> {
        std::array<std::uint8_t, 1> go{};
        co_await asio::async_read(stream, asio::buffer(go), as_tuple);
        co_await asio::async_write(stream, asio::buffer(std::string_view("hello")), as_tuple);
      });
}

}  // namespace
}  // namespace zav::session
