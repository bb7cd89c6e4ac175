#include "testserver/server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "testserver/connection.h"
#include "testserver/event_loops.h"
#include "testserver/log.h"

namespace zav::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view SESSION_ALPN = "zav/0.1";
constexpr std::string_view WEB_FRONT_ALPN = "http/1.1";

// A client hello without ALPN is refused with the no_application_protocol alert.
int require_alpn_offer(SSL* ssl, int* alert, void*) {
  const unsigned char* extension = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &extension, &length) == 1) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
  return SSL_CLIENT_HELLO_ERROR;
}

// Selects the protocol `arg` points to (a std::string_view) from the client's list, or fails the
// handshake with no_application_protocol. With the no-alpn fault (`arg` null) nothing is selected
// and the handshake goes on.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void* arg) {
  if (arg == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const std::string_view wanted = *static_cast<const std::string_view*>(arg);
  for (unsigned int at = 0; at < in_length;) {
    const unsigned int length = in[at];
    if (at + 1 + length > in_length) break;
    if (std::string_view(reinterpret_cast<const char*>(in + at + 1), length) == wanted) {
      *out = in + at + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The session's TLS context (ALPN "zav/0.1", with the TLS fault modes), or with `web_front` the HTTPS
// front's (ALPN "http/1.1", never faulty); both with the configured certificate.
Result<asio::ssl::context, std::string> make_tls_context(const ServerOptions& options, bool web_front) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls.native_handle();
  const Fault fault = web_front ? Fault::None : options.fault.kind;
  const int version = fault == Fault::Tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(options.certificate_file, ec);
  if (ec) return unexpected("cannot load certificate " + options.certificate_file + ": " + ec.message());
  tls.use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
  if (ec) return unexpected("cannot load key " + options.key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx) != 1) return unexpected(std::string("the key does not match the certificate"));
  const bool no_alpn = fault == Fault::NoAlpn;
  if (!no_alpn) SSL_CTX_set_client_hello_cb(ctx, require_alpn_offer, nullptr);
  static constexpr std::string_view session_alpn = SESSION_ALPN;
  static constexpr std::string_view web_front_alpn = WEB_FRONT_ALPN;
  const std::string_view* wanted = web_front ? &web_front_alpn : &session_alpn;
  // OpenSSL passes the argument as a plain pointer; the callback only reads it.
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, no_alpn ? nullptr : const_cast<std::string_view*>(wanted));
  return tls;
}

Result<std::string, std::string> read_small_file(const std::string& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return unexpected("cannot read " + path);
  std::string text(limit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > limit) return unexpected(path + " is larger than " + std::to_string(limit) + " bytes");
  return text;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  return endpoint_text(tcp::endpoint(endpoint.address(), endpoint.port()));
}

Result<void, std::string> listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected("cannot listen on " + endpoint_text(endpoint) + ": " + ec.message());
  return {};
}

}  // namespace

Result<std::shared_ptr<const ServerConfig>, std::string> load_server_config(ServerOptions options) {
  auto credentials = CredentialStore::load(options.credentials_file);
  if (!credentials) return unexpected(credentials.error());
  std::optional<std::string> policy;
  if (options.policy_file) {
    auto text = read_small_file(*options.policy_file, MAX_POLICY_FILE_LEN);
    if (!text) return unexpected(text.error());
    policy = std::move(*text);
  }
  return std::make_shared<const ServerConfig>(
      ServerConfig{std::move(options), std::move(*credentials), std::move(policy)});
}

Result<std::unique_ptr<Server>, std::string> Server::create(asio::io_context& io,
                                                            std::shared_ptr<const ServerConfig> config,
                                                            std::vector<asio::any_io_executor> loops) {
  auto tls = make_tls_context(config->options, false);
  if (!tls) return unexpected(tls.error());
  if (loops.size() < 2) loops.clear();
  std::unique_ptr<Server> server(new Server(io, std::move(config), std::move(*tls), std::move(loops)));
  if (auto listening = listen_on(server->acceptor_, server->config_->options.listen); !listening) {
    return unexpected(listening.error());
  }
  if (const auto& front = server->config_->options.web_tunnel_listen) {
    auto web_tls = make_tls_context(server->config_->options, true);
    if (!web_tls) return unexpected(web_tls.error());
    server->web_tls_.emplace(std::move(*web_tls));
    server->web_acceptor_.emplace(server->acceptor_.get_executor());
    if (auto listening = listen_on(*server->web_acceptor_, *front); !listening) {
      return unexpected(listening.error());
    }
  }
  if (const auto& quic = server->config_->options.quic_listen) {
    if (auto listening = server->listen_quic(*quic); !listening) return unexpected(listening.error());
  }
  return server;
}

Server::Server(asio::io_context& io, std::shared_ptr<const ServerConfig> config, asio::ssl::context tls,
               std::vector<asio::any_io_executor> loops)
    : io_(io),
      loops_(std::move(loops)),
      config_(std::move(config)),
      tls_(std::move(tls)),
      acceptor_(asio::make_strand(io)) {}

std::vector<asio::any_io_executor> Server::relay_loops_besides(std::size_t index) const {
  std::vector<asio::any_io_executor> others;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (i != index) others.push_back(loops_[i]);
  }
  return others;
}

Server::~Server() {
  {
    const std::lock_guard lock(mutex_);
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) stop_connection(connection);
    }
    connections_.clear();
    stopped_ = true;
  }
  close_acceptors();
}

void Server::close_acceptors() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (web_acceptor_) web_acceptor_->close(ignored);
  if (quic_listener_) quic_listener_->stop();
  if (silent_quic_) silent_quic_->close(ignored);
}

Result<void, std::string> Server::listen_quic(const tcp::endpoint& endpoint) {
  const asio::ip::udp::endpoint bind(endpoint.address(), endpoint.port());
  const auto& options = config_->options;
  if (options.fault.kind == Fault::QuicSilent) {
    silent_quic_ = std::make_shared<asio::ip::udp::socket>(acceptor_.get_executor());
    boost::system::error_code ec;
    silent_quic_->open(bind.protocol(), ec);
    if (!ec) silent_quic_->bind(bind, ec);
    if (ec) return unexpected("cannot listen for QUIC on " + endpoint_text(bind) + ": " + ec.message());
    return {};
  }
  auto credentials = transport::QuicCredentials::server(options.certificate_file, options.key_file);
  if (!credentials) return unexpected("cannot load the QUIC certificate: " + credentials.error().chain());
  std::vector<std::string> alpn;
  if (options.fault.kind != Fault::QuicNoAlpn) alpn.emplace_back(transport::QUIC_ALPN);
  auto parameters = transport::server_transport_parameters();
  // The session's stream and, when native streams may be selected, more than the client's 64.
  if ((options.capabilities & session::CAP_QUIC_NATIVE_STREAMS_V1) != 0) parameters.peer_bidi_streams = 1 + 128;
  auto listener = transport::QuicListener::create(
      asio::make_strand(io_), bind, std::move(*credentials), std::move(alpn),
      [this](std::shared_ptr<transport::QuicConnection> quic) {
        // The listener's strand is on io, the first loop.
        track(start_quic_connection(config_, tls_, std::move(quic), relay_loops_besides(0)));
      },
      parameters);
  if (!listener) return unexpected("cannot listen for QUIC: " + listener.error().chain());
  quic_listener_ = std::move(*listener);
  return {};
}

asio::awaitable<void> Server::swallow_datagrams(std::shared_ptr<asio::ip::udp::socket> socket) {
  std::vector<std::uint8_t> sink(65536);
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(sink), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
  }
}

void Server::track(std::shared_ptr<Connection> connection) {
  const std::lock_guard lock(mutex_);
  if (stopped_) {
    stop_connection(connection);
    return;
  }
  connections_.remove_if([](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
  connections_.push_back(std::move(connection));
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

std::optional<asio::ip::udp::endpoint> Server::quic_endpoint() const {
  boost::system::error_code ec;
  if (quic_listener_) return quic_listener_->local_endpoint();
  if (silent_quic_) return silent_quic_->local_endpoint(ec);
  return std::nullopt;
}

std::optional<tcp::endpoint> Server::web_tunnel_endpoint() const {
  boost::system::error_code ec;
  if (!web_acceptor_) return std::nullopt;
  return web_acceptor_->local_endpoint(ec);
}

void Server::start() {
  asio::co_spawn(acceptor_.get_executor(), accept_loop(acceptor_, nullptr), asio::detached);
  if (web_acceptor_) asio::co_spawn(acceptor_.get_executor(), accept_loop(*web_acceptor_, &*web_tls_), asio::detached);
  if (quic_listener_) quic_listener_->start();
  if (silent_quic_) asio::co_spawn(silent_quic_->get_executor(), swallow_datagrams(silent_quic_), asio::detached);
}

void Server::stop() {
  std::list<std::weak_ptr<Connection>> connections;
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    connections.swap(connections_);
  }
  asio::post(acceptor_.get_executor(), [this] { close_acceptors(); });
  for (const auto& weak : connections) {
    if (auto connection = weak.lock()) stop_connection(connection);
  }
}

asio::awaitable<void> Server::accept_loop(tcp::acceptor& acceptor, asio::ssl::context* web_front_tls) {
  for (;;) {
    const std::size_t loop = loops_.empty() ? 0 : next_loop_++ % loops_.size();
    auto executor = loops_.empty() ? asio::any_io_executor(asio::make_strand(io_)) : loops_[loop];
    auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      log_line("accept failed: " + ec.message());
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    {
      const std::lock_guard lock(mutex_);
      if (stopped_) co_return;
    }
    track(start_connection(config_, tls_, std::move(socket), web_front_tls, relay_loops_besides(loop)));
  }
}

int run_testserver(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto parsed = parse_command_line(arguments);
  if (!parsed) {
    log_line(parsed.error());
    return 2;
  }
  if (parsed->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  const unsigned threads = parsed->options.threads;
  auto config = load_server_config(std::move(parsed->options));
  if (!config) {
    log_line(config.error());
    return 2;
  }
  EventLoops loops(threads);
  asio::io_context& io = loops.first();
  auto server = Server::create(io, *config, loops.executors());
  if (!server) {
    log_line(server.error());
    return 2;
  }
  (*server)->start();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log_line("stopping");
    (*server)->stop();
    loops.stop();
  });
  std::printf("listening on %s\n", endpoint_text((*server)->local_endpoint()).c_str());
  if (const auto front = (*server)->web_tunnel_endpoint()) {
    std::printf("web tunnel front on %s\n", endpoint_text(*front).c_str());
  }
  if (const auto quic = (*server)->quic_endpoint()) std::printf("QUIC on %s\n", endpoint_text(*quic).c_str());
  std::fflush(stdout);

  loops.run();
  return 0;
}

}  // namespace zav::testserver
