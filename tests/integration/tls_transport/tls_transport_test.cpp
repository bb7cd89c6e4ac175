// The TLS client against in-process OpenSSL servers on loopback: what is accepted and every way
// it refuses a server.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "portable.h"
#include "socket_address.h"
#include "test_certificates.h"
#include "transport/tcp_connect.h"
#include "transport/tls_client.h"

namespace zav::transport {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

enum class ServerKind { Good, NoAlpn, Tls12Only, Silent };

// A TLS server on 127.0.0.1 that accepts one connection at a time.
class TestServer {
 public:
  TestServer(asio::io_context& io, ServerKind kind, const test::TestCertificate& certificate)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), context_(asio::ssl::context::tls_server),
        kind_(kind) {
    context_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    context_.use_private_key(asio::buffer(certificate.private_key_pem), asio::ssl::context::pem);
    SSL_CTX* native = context_.native_handle();
    if (kind == ServerKind::Tls12Only) SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    if (kind != ServerKind::NoAlpn) SSL_CTX_set_alpn_select_cb(native, &select_zav, nullptr);
    asio::co_spawn(io, serve(), asio::detached);
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  static int select_zav(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                        unsigned in_length, void*) {
    unsigned char* selected = nullptr;
    static const unsigned char ours[] = {7, 'z', 'a', 'v', '/', '0', '.', '1'};
    if (SSL_select_next_proto(&selected, out_length, ours, sizeof ours, in, in_length) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> serve() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (kind_ == ServerKind::Silent) {
        held_.push_back(std::move(socket));
        continue;
      }
      asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
      auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                            asio::as_tuple(asio::use_awaitable));
      if (!handshake_ec) {
        char byte;
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  tcp::acceptor acceptor_;
  asio::ssl::context context_;
  ServerKind kind_;
  std::vector<tcp::socket> held_;
};

platform::SocketProtector loopback_protector() { return platform::SocketProtector(test::loopback_interface_index()); }

struct Pki {
  test::TestCertificate ca = test::make_self_signed_ca("transport test CA");
  test::TestCertificate server = test::make_server_certificate(ca, "vpn.example.com");
  test::TestCertificate server_ip = test::make_server_certificate(ca, "127.0.0.1");
  test::TestCertificate other_ca = test::make_self_signed_ca("other CA");
  test::TestCertificate foreign = test::make_server_certificate(other_ca, "vpn.example.com");
};

const Pki& pki() {
  static const Pki instance;
  return instance;
}

// Connects and runs the TLS handshake and check against `server`, returning the first failure.
Result<void, session::ClientError> connect_and_check(ServerKind kind, const test::TestCertificate& certificate,
                                                     const std::string& server_name,
                                                     std::chrono::steady_clock::duration handshake_timeout = 5s) {
  asio::io_context io;
  TestServer server(io, kind, certificate);
  auto attempt = [&]() -> asio::awaitable<Result<void, session::ClientError>> {
    auto config = build_tls_client_config({test::der_of(pki().ca.certificate_pem)});
    if (!config) co_return unexpected(config.error());
    auto socket = co_await connect_tcp(io.get_executor(), server.endpoint(), loopback_protector(), 5s);
    if (!socket) co_return unexpected(socket.error());
    session::TlsStream stream(std::move(*socket), **config);
    auto handshake = co_await tls_handshake(stream, server_name, handshake_timeout);
    if (!handshake) co_return handshake;
    co_return check_tls_session(stream.native_handle());
  };
  std::optional<Result<void, session::ClientError>> outcome;
  asio::co_spawn(io, attempt(), [&](std::exception_ptr, Result<void, session::ClientError> result) {
    outcome = std::move(result);
    io.stop();
  });
  io.run_for(10s);
  if (!outcome) return unexpected(session::ClientError::timeout("test"));
  return std::move(*outcome);
}

class TlsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_pin_sockets()) GTEST_SKIP() << "pinning sockets to an interface needs root";
  }
};

TEST_F(TlsTransport, AcceptsTheRightServerByNameAndByAddress) {
  auto by_name = connect_and_check(ServerKind::Good, pki().server, "vpn.example.com");
  EXPECT_TRUE(by_name) << by_name.error().full_message();
  auto by_address = connect_and_check(ServerKind::Good, pki().server_ip, "127.0.0.1");
  EXPECT_TRUE(by_address) << by_address.error().full_message();
}

TEST_F(TlsTransport, RefusesServersItMustNotTrust) {
  struct Case {
    const char* name;
    ServerKind kind;
    const test::TestCertificate* certificate;
    std::string server_name;
    std::string expected_message;
  };
  const Case cases[] = {
      {"certificate from another CA", ServerKind::Good, &pki().foreign, "vpn.example.com", "TLS handshake failed"},
      {"wrong server name", ServerKind::Good, &pki().server, "other.example.com", "TLS handshake failed"},
      {"address not in the certificate", ServerKind::Good, &pki().server, "127.0.0.1", "TLS handshake failed"},
      {"no ALPN", ServerKind::NoAlpn, &pki().server, "vpn.example.com", "ZAV ALPN was not negotiated"},
      {"TLS 1.2 only", ServerKind::Tls12Only, &pki().server, "vpn.example.com", "TLS handshake failed"},
  };
  for (const auto& c : cases) {
    auto outcome = connect_and_check(c.kind, *c.certificate, c.server_name);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message(), c.expected_message) << c.name << ": " << outcome.error().full_message();
  }
}

TEST_F(TlsTransport, SilentServerTimesOutTheHandshake) {
  auto outcome = connect_and_check(ServerKind::Silent, pki().server, "vpn.example.com", 200ms);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "operation timed out during TLS handshake");
}

TEST_F(TlsTransport, ConnectFailuresAreReported) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto refused_endpoint = closed.local_endpoint();
  closed.close();
  // The error's message and whether it has a cause; empty when it connected.
  auto attempt = [&](platform::SocketProtector protector) {
    // Parameters, unlike captures, live in the coroutine frame.
    auto run = [](tcp::endpoint endpoint,
                  platform::SocketProtector pin) -> asio::awaitable<std::pair<std::string, bool>> {
      auto socket = co_await connect_tcp(co_await asio::this_coro::executor, endpoint, pin, 2s);
      if (socket) co_return std::pair{std::string(), false};
      co_return std::pair{socket.error().message(), socket.error().cause().has_value()};
    };
    return asio::co_spawn(io, run(refused_endpoint, protector), asio::use_future);
  };
  auto refused = attempt(loopback_protector());
  auto unprotected = attempt(platform::SocketProtector(0xfffff0));
  io.run();
  EXPECT_EQ(refused.get(), std::pair(std::string("TCP connect failed"), true));
  EXPECT_EQ(unprotected.get(), std::pair(std::string("socket protection failed"), true));
}

// The socket as connect_tcp documents it: keepalive, no Nagle delay, and few unsent bytes held by
// the system (a bulk upload must not queue megabytes ahead of other flows in the kernel).
TEST_F(TlsTransport, TheConnectedSocketKeepsFewUnsentBytes) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto connect = [](tcp::endpoint endpoint,
                    platform::SocketProtector pin) -> asio::awaitable<std::optional<tcp::socket>> {
    auto socket = co_await connect_tcp(co_await asio::this_coro::executor, endpoint, pin, 2s);
    if (!socket) co_return std::nullopt;
    co_return std::move(*socket);
  };
  auto connected = asio::co_spawn(io, connect(listener.local_endpoint(), loopback_protector()), asio::use_future);
  io.run();
  auto socket = connected.get();
  ASSERT_TRUE(socket) << "connect_tcp failed";
  struct Option {
    const char* name;
    int level;
    int option;
    int expected;
  };
  // Windows takes the keepalive idle time in a call that cannot be read back, and sizes its send
  // backlog itself.
  const Option options[] = {
      {"no delay", IPPROTO_TCP, TCP_NODELAY, 1},
      {"keepalive", SOL_SOCKET, SO_KEEPALIVE, 1},
#ifndef _WIN32
      {"unsent bytes", IPPROTO_TCP, TCP_NOTSENT_LOWAT, static_cast<int>(UNSENT_LIMIT)},
      {"keepalive idle", IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(KEEPALIVE_IDLE.count())},
#endif
  };
  for (const auto& o : options) {
    EXPECT_EQ(test::int_socket_option(socket->native_handle(), o.level, o.option), o.expected) << o.name;
  }
}

TEST(TlsClientConfig, RequiresTrustAnchors) {
  auto config = build_tls_client_config({});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "invalid transport configuration: TLS root certificate store must not be empty");
  EXPECT_FALSE(build_tls_client_config({{1, 2, 3}}));
}

}  // namespace
}  // namespace zav::transport
