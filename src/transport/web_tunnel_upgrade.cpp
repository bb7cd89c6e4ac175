#include "transport/web_tunnel_upgrade.h"

#include <array>

#include "common/base64.h"
#include "common/text.h"
#include "common/utf8.h"
#include "session/crypto.h"

namespace zav::transport {

namespace {

constexpr std::string_view HEAD_TERMINATOR = "\r\n\r\n";
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The next CR LF-terminated line of `rest` (the whole rest when no CR LF is left); `rest` moves past it.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  return line;
}

}  // namespace

std::string websocket_key(std::span<const std::uint8_t, 16> random) {
  return base64_encode(random, Base64Alphabet::Standard, Base64Padding::Required);
}

Result<std::string, ErrorSource> websocket_accept_value(std::string_view key) {
  auto digest = session::sha1({session::bytes_of(key), session::bytes_of(ACCEPT_GUID)});
  if (!digest) return unexpected(std::move(digest.error()));
  return base64_encode(*digest, Base64Alphabet::Standard, Base64Padding::Required);
}

std::string upgrade_request(std::string_view path, std::string_view host, std::string_view key) {
  std::string request;
  request.reserve(160 + path.size() + host.size());
  request.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  request.append("\r\nUser-Agent: Mozilla/5.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
  request.append(key).append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return request;
}

UpgradeHeadCollector::Progress UpgradeHeadCollector::push(char byte) {
  bytes_.push_back(byte);
  if (std::string_view(bytes_).ends_with(HEAD_TERMINATOR)) return Progress::Complete;
  return bytes_.size() >= UPGRADE_HEAD_LIMIT ? Progress::TooLarge : Progress::More;
}

std::string_view UpgradeHeadCollector::head() const {
  std::string_view head = bytes_;
  return head.ends_with(HEAD_TERMINATOR) ? head.substr(0, head.size() - HEAD_TERMINATOR.size()) : head;
}

Result<void, session::ClientError> check_upgrade_head(std::string_view head, std::string_view expected_proof) {
  using session::ClientError;
  if (first_invalid_utf8(head) != std::string_view::npos) {
    return unexpected(ClientError::invalid_handshake("HTTP head encoding"));
  }
  std::string_view rest = head;
  const std::string_view status = next_line(rest);
  if (status != "HTTP/1.1 101" && !status.starts_with("HTTP/1.1 101 ")) {
    return unexpected(ClientError::invalid_handshake("HTTPS tunnel upgrade rejected"));
  }
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim_white_space(line.substr(0, colon)), "sec-websocket-accept")) continue;
    if (trim_white_space(line.substr(colon + 1)) == expected_proof) return {};
  }
  return unexpected(ClientError::invalid_handshake("HTTPS tunnel upgrade proof mismatch"));
}

Result<UpgradeExchange, session::ClientError> prepare_upgrade(std::string_view path, std::string_view host) {
  std::array<std::uint8_t, 16> random{};
  if (auto drawn = session::secure_random(random); !drawn) return unexpected(std::move(drawn.error()));
  const std::string key = websocket_key(random);
  auto proof = websocket_accept_value(key);
  if (!proof) return unexpected(session::ClientError::tls_configuration(std::move(proof.error())));
  return UpgradeExchange{upgrade_request(path, host, key), std::move(*proof)};
}

}  // namespace zav::transport
