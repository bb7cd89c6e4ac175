#pragma once
// The HTTP/1.1 upgrade that turns an outer HTTPS connection into a plain byte stream for the carried
// TLS connection: the request with a fresh key, the proof the server must answer with, and the
// check of the response head. No WebSocket framing follows the upgrade: the bytes after the head
// are the carried connection's own.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "session/byte_stream.h"
#include "session/client_error.h"

namespace zav::transport {

namespace asio = boost::asio;

// The response head may take this many bytes, its blank line included.
inline constexpr std::size_t UPGRADE_HEAD_LIMIT = 4096;

// The 24-character key (standard Base64 with padding) for 16 random bytes.
std::string websocket_key(std::span<const std::uint8_t, 16> random);
// The proof a server answers `key` with: Base64 of SHA-1 over the key and the protocol's fixed GUID.
// Fails only when the crypto library cannot hash.
Result<std::string, ErrorSource> websocket_accept_value(std::string_view key);
// The request, byte for byte: GET `path` for `host`, asking for a WebSocket upgrade with `key`.
std::string upgrade_request(std::string_view path, std::string_view host, std::string_view key);

// Takes a response head one byte at a time, up to its blank line and never past it.
class UpgradeHeadCollector {
 public:
  enum class Progress { More, Complete, TooLarge };

  UpgradeHeadCollector() { bytes_.reserve(512); }
  Progress push(char byte);
  // The head without its terminating CR LF CR LF (after Complete).
  std::string_view head() const;

 private:
  std::string bytes_;
};

// A head (without its blank line) that upgrades: the status line is "HTTP/1.1 101", alone or
// followed by a space and any reason, and some "Sec-WebSocket-Accept" line (name in any ASCII case,
// white space around name and value ignored) carries exactly `expected_proof`. Otherwise
// InvalidHandshake: "HTTP head encoding" (not UTF-8), "HTTPS tunnel upgrade rejected" (another
// status), "HTTPS tunnel upgrade proof mismatch".
Result<void, session::ClientError> check_upgrade_head(std::string_view head, std::string_view expected_proof);

// What one upgrade sends and expects: the request with a fresh key, and the key's proof.
struct UpgradeExchange {
  std::string request;
  std::string expected_proof;
};
// RandomGeneration when no random key can be drawn, TlsConfiguration when it cannot be hashed.
Result<UpgradeExchange, session::ClientError> prepare_upgrade(std::string_view path, std::string_view host);

// Sends the upgrade request on `stream` (coroutine members read_some and write_all, as the TLS
// stream has) and reads the response head byte by byte, so the stream is
// left just after it. Errors: Connect for an I/O failure, InvalidHandshake "HTTP head truncated"
// (the stream ended first), "HTTP head too large", and those of check_upgrade_head.
template <typename Stream>
asio::awaitable<Result<void, session::ClientError>> websocket_upgrade(Stream& stream, std::string path,
                                                                      std::string host) {
  using session::ClientError;
  auto exchange = prepare_upgrade(path, host);
  if (!exchange) co_return unexpected(std::move(exchange.error()));
  const asio::const_buffer request = asio::buffer(exchange->request);
  const session::IoResult written = co_await stream.write_all(std::span(&request, 1));
  if (written.error) co_return unexpected(ClientError::connect(ErrorSource::from_error_code(written.error)));

  UpgradeHeadCollector collector;
  for (;;) {
    std::uint8_t byte = 0;
    const session::IoResult got = co_await stream.read_some(std::span(&byte, 1));
    if (got.error == asio::error::eof || got.error == asio::ssl::error::stream_truncated ||
        (!got.error && got.transferred == 0)) {
      co_return unexpected(ClientError::invalid_handshake("HTTP head truncated"));
    }
    if (got.error) co_return unexpected(ClientError::connect(ErrorSource::from_error_code(got.error)));
    const auto progress = collector.push(static_cast<char>(byte));
    if (progress == UpgradeHeadCollector::Progress::TooLarge) {
      co_return unexpected(ClientError::invalid_handshake("HTTP head too large"));
    }
    if (progress == UpgradeHeadCollector::Progress::Complete) break;
  }
  co_return check_upgrade_head(collector.head(), exchange->expected_proof);
}

}  // namespace zav::transport
