// A session over a real TLS 1.3 connection on loopback, on a multi-threaded runtime: the client's
// TLS stream runs on its own strand, where the session runs its frame reader and writer. The server
// end is the echo server behind Asio's own TLS stream.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "echo_server.h"
#include "session/session.h"
#include "session/tls_stream.h"

namespace zav::session {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using ServerTlsStream = asio::ssl::stream<tcp::socket>;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

struct Identity {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  Identity() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

class SessionOverTls : public testing::Test {
 protected:
  SessionOverTls() : server_tls_(asio::ssl::context::tls_server), client_tls_(asio::ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(server_tls_.native_handle(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(server_tls_.native_handle(), identity_.cert);
    SSL_CTX_use_PrivateKey(server_tls_.native_handle(), identity_.key);
    SSL_CTX_set_min_proto_version(client_tls_.native_handle(), TLS1_3_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_tls_.native_handle()), identity_.cert);
    client_tls_.set_verify_mode(asio::ssl::verify_peer);
    client_tls_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  }

  // Accepts one connection and runs the echo server on it until the client ends the connection.
  asio::awaitable<void> serve(tcp::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    if (ec) co_return;
    ServerTlsStream stream(std::move(socket), server_tls_);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple);
    if (handshake_ec) co_return;
    co_await test::run_echo_server(stream);
  }

  // A connected client TLS stream whose socket lives on its own strand.
  asio::awaitable<std::optional<TlsStream>> connect(tcp::endpoint endpoint) {
    TlsStream stream(tcp::socket(asio::make_strand(pool_)), client_tls_);
    auto [ec] = co_await stream.lowest_layer().async_connect(endpoint, as_tuple);
    if (ec) co_return std::nullopt;
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    const auto handshake_ec = co_await stream.handshake(asio::ssl::stream_base::client);
    if (handshake_ec) co_return std::nullopt;
    co_return std::optional<TlsStream>(std::move(stream));
  }

  asio::thread_pool pool_{2};
  Identity identity_;
  asio::ssl::context server_tls_;
  asio::ssl::context client_tls_;
};

asio::awaitable<bool> echo(ClientSession& session, std::size_t bytes) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = co_await session.open_stream(protocol::TargetAddress::ipv4({127, 0, 0, 1}, 80));
  if (!opened) co_return false;
  std::vector<std::uint8_t> out(bytes), in(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i * 31);
  auto send = [&]() -> asio::awaitable<void> {
    (void)co_await asio::async_write(*opened, asio::buffer(out), as_tuple);
    opened->shutdown_write();
  };
  auto receive = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_read(*opened, asio::buffer(in), as_tuple);
    co_return !ec;
  };
  const bool received = co_await (send() && receive());
  co_return received && in == out;
}

TEST_F(SessionOverTls, StreamsDatagramsAndCloseOverLoopbackTls) {
  tcp::acceptor acceptor(pool_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The server reads and writes its TLS stream from two coroutines: keep them on one strand.
  auto served = asio::co_spawn(asio::make_strand(pool_), serve(acceptor), asio::use_future);
  auto connected = asio::co_spawn(pool_, connect(acceptor.local_endpoint()), asio::use_future);
  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  auto stream = connected.get();
  ASSERT_TRUE(stream.has_value());

  auto halves = split_tls_stream(std::move(*stream), [](TlsStream& s) {
    boost::system::error_code ignored;
    s.lowest_layer().close(ignored);
  });
  auto session = ClientSession::create(pool_.get_executor(), std::move(halves), TransportSettings{}, {});
  ASSERT_TRUE(session.has_value());

  auto work = [session = *session]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [first, second] = co_await (echo(*session, 300000) && echo(*session, 70000));
    auto association = co_await session->open_udp_association(protocol::TargetAddress::ipv4({127, 0, 0, 1}, 53));
    if (!association) co_return false;
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    if (!co_await association->send(payload)) co_return false;
    auto back = co_await association->recv();
    co_return first && second && back && back->to_vector() == payload;
  };
  auto worked = asio::co_spawn(pool_, work(), asio::use_future);
  ASSERT_EQ(worked.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(worked.get());

  auto closed = asio::co_spawn(pool_, (*session)->close(), asio::use_future);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get().has_value());
  // The server's reader sees the connection end after GOAWAY.
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  const auto snapshot = (*session)->snapshot();
  EXPECT_TRUE(snapshot.ended);
  EXPECT_EQ(snapshot.payload_bytes_received, 370003u);
  session->reset();
  pool_.join();
}

}  // namespace
}  // namespace zav::session
