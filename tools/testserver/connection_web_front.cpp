// The web tunnel's HTTPS front: after the front's own TLS handshake, an HTTP/1.1 request head for
// the configured path with a WebSocket key, the 101 answer with the key's proof, then the session's
// TLS inside the upgraded stream. The web-* fault modes answer wrongly instead.
#include "common/text.h"
#include "testserver/connection_state.h"
#include "transport/web_tunnel_upgrade.h"

namespace zav::testserver {

namespace {

// A request head longer than this is not an upgrade request.
constexpr std::size_t REQUEST_HEAD_LIMIT = 8192;

struct UpgradeRequest {
  std::string path;
  std::string key;
};

// "GET <path> HTTP/1.1" and a Sec-WebSocket-Key header (name in any case); nullopt otherwise.
std::optional<UpgradeRequest> parse_upgrade_request(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  constexpr std::string_view method = "GET ";
  constexpr std::string_view version = " HTTP/1.1";
  if (!request_line.starts_with(method) || !request_line.ends_with(version) ||
      request_line.size() <= method.size() + version.size()) {
    return std::nullopt;
  }
  UpgradeRequest request;
  request.path = request_line.substr(method.size(), request_line.size() - method.size() - version.size());
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        equals_ignoring_ascii_case(trim_white_space(line.substr(0, colon)), "sec-websocket-key")) {
      request.key = trim_white_space(line.substr(colon + 1));
    }
  }
  if (request.key.empty()) return std::nullopt;
  return request;
}

}  // namespace

asio::awaitable<std::optional<std::string>> Connection::read_request_head() {
  std::string head;
  while (!std::string_view(head).ends_with("\r\n\r\n")) {
    if (head.size() >= REQUEST_HEAD_LIMIT) {
      violation("upgrade request head without an end");
      co_return std::nullopt;
    }
    std::uint8_t byte = 0;
    const session::IoResult got = co_await stream_.read_some(std::span(&byte, 1));
    if (stopped_) co_return std::nullopt;
    if (got.error) {
      stop("upgrade request read failed: " + got.error.message());
      co_return std::nullopt;
    }
    head.push_back(static_cast<char>(byte));
  }
  head.resize(head.size() - 4);
  co_return head;
}

asio::awaitable<bool> Connection::send_text(std::string_view text) {
  const asio::const_buffer buffer = asio::buffer(text.data(), text.size());
  const session::IoResult sent = co_await stream_.write_all(std::span(&buffer, 1));
  if (sent.error && !stopped_) stop("upgrade answer write failed: " + sent.error.message());
  co_return !sent.error;
}

// Returns whether the session's TLS now runs inside the upgraded stream.
asio::awaitable<bool> Connection::open_web_tunnel() {
  const auto head = co_await read_request_head();
  if (!head) co_return false;
  const auto request = parse_upgrade_request(*head);
  if (!request) {
    violation("not a WebSocket upgrade request");
    co_return false;
  }
  if (request->path != options_.web_tunnel_path) {
    log("upgrade asked for " + request->path + ", answered 404");
    const bool sent = co_await send_text("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (sent) co_await close_gracefully("upgrade for an unknown path");
    co_return false;
  }

  const Fault fault = options_.fault.kind;
  if (fault == Fault::WebSlowUpgrade) {
    log("upgrade request left unanswered (web-slow-upgrade)");
    deadline_ = Clock::time_point::max();
    std::uint8_t ignored = 0;
    for (;;) {
      const session::IoResult got = co_await stream_.read_some(std::span(&ignored, 1));
      if (got.error || stopped_) break;
    }
    stop("client gave up waiting for the upgrade (web-slow-upgrade)");
    co_return false;
  }
  const auto proof = transport::websocket_accept_value(fault == Fault::WebProof ? request->key + "x" : request->key);
  if (!proof) {
    stop("cannot compute the upgrade proof: " + proof.error().chain());
    co_return false;
  }
  std::string answer;
  if (fault == Fault::WebStatus) {
    answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  } else if (fault == Fault::WebTruncated) {
    answer = "HTTP/1.1 101 Switching Protocols\r\n";
  } else if (fault == Fault::WebEndlessHead) {
    answer = "HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string(2 * transport::UPGRADE_HEAD_LIMIT, 'p');
  } else {
    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             *proof + "\r\n\r\n";
  }
  const bool sent = co_await send_text(answer);
  if (!sent) co_return false;
  if (fault == Fault::WebStatus || fault == Fault::WebTruncated || fault == Fault::WebEndlessHead) {
    co_await close_gracefully("upgrade answered by a web-* fault mode");
    co_return false;
  }

  // From here the upgraded stream carries the session's own TLS connection.
  session::TlsStream carried(std::move(stream_.tls()), session_tls_);
  stream_ = SessionStream(std::move(carried));
  const auto carried_ec = co_await stream_.tls().handshake(asio::ssl::stream_base::server);
  if (stopped_) co_return false;
  if (carried_ec) {
    stop("carried TLS handshake failed: " + carried_ec.message());
    co_return false;
  }
  log("web tunnel upgraded at " + request->path);
  co_return true;
}

}  // namespace zav::testserver
