#include "transport/web_tunnel_upgrade.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"

namespace zav::transport {
namespace {

using session::ClientErrorKind;
using session::IoResult;

constexpr std::string_view SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view SAMPLE_PROOF = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WebTunnelUpgrade, KeyProofAndRequestAreTheProtocolsOwn) {
  constexpr std::string_view nonce = "the sample nonce";
  std::array<std::uint8_t, 16> random{};
  std::copy(nonce.begin(), nonce.end(), random.begin());
  EXPECT_EQ(websocket_key(random), SAMPLE_KEY);
  EXPECT_EQ(websocket_accept_value(SAMPLE_KEY).value(), SAMPLE_PROOF);
  EXPECT_EQ(upgrade_request("/tunnel/abc", "vpn.example.test", SAMPLE_KEY),
            "GET /tunnel/abc HTTP/1.1\r\nHost: vpn.example.test\r\nUser-Agent: Mozilla/5.0\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WebTunnelUpgrade, ResponseHeadsAreJudgedByStatusLineAndProof) {
  const std::string proof(SAMPLE_PROOF);
  struct Case {
    std::string head;
    std::optional<std::string_view> error;  // nullopt: upgraded
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + proof, std::nullopt},
      {"HTTP/1.1 101\r\nSEC-WEBSOCKET-ACCEPT:" + proof, std::nullopt},
      {"HTTP/1.1 101 \r\n \tsec-websocket-accept \t: " + proof + " \t", std::nullopt},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n"
       "Sec-WebSocket-Accept: " + proof,
       std::nullopt},
      {"HTTP/1.1 1010\r\nSec-WebSocket-Accept: " + proof, "HTTPS tunnel upgrade rejected"},
      {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + proof, "HTTPS tunnel upgrade rejected"},
      {"HTTP/1.0 101 Switching Protocols\r\nSec-WebSocket-Accept: " + proof, "HTTPS tunnel upgrade rejected"},
      {"http/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + proof, "HTTPS tunnel upgrade rejected"},
      {"HTTP/1.1 101 Switching Protocols", "HTTPS tunnel upgrade proof mismatch"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + proof + "x",
       "HTTPS tunnel upgrade proof mismatch"},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Sec-WebSocket-Accept: " + proof, "HTTPS tunnel upgrade proof mismatch"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept " + proof, "HTTPS tunnel upgrade proof mismatch"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + proof + "\xff", "HTTP head encoding"},
      {"HTTP/1.1 101 \xc0\xaf\r\nSec-WebSocket-Accept: " + proof, "HTTP head encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto checked = check_upgrade_head(c.head, SAMPLE_PROOF);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ClientErrorKind::InvalidHandshake);
    EXPECT_EQ(checked.error().text(), *c.error);
  }
}

TEST(WebTunnelUpgrade, HeadCollectorStopsAtTheBlankLineOrTheLimit) {
  const auto collect = [](const std::string& bytes) {
    UpgradeHeadCollector collector;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto progress = collector.push(bytes[i]);
      if (progress != UpgradeHeadCollector::Progress::More) return std::pair(progress, i + 1);
    }
    return std::pair(UpgradeHeadCollector::Progress::More, bytes.size());
  };
  const std::string filler = "HTTP/1.1 101 OK\r\nX-Pad: ";
  std::string exact = filler + std::string(UPGRADE_HEAD_LIMIT - filler.size() - 4, 'p') + "\r\n\r\n";
  EXPECT_EQ(collect(exact), std::pair(UpgradeHeadCollector::Progress::Complete, UPGRADE_HEAD_LIMIT));
  std::string endless = filler + std::string(UPGRADE_HEAD_LIMIT, 'p');
  EXPECT_EQ(collect(endless), std::pair(UpgradeHeadCollector::Progress::TooLarge, UPGRADE_HEAD_LIMIT));
  EXPECT_EQ(collect("HTTP/1.1 101\r\n\r\ntrailing"),
            std::pair(UpgradeHeadCollector::Progress::Complete, std::size_t{16}));

  UpgradeHeadCollector collector;
  for (char c : std::string_view("HTTP/1.1 101\r\nA: b\r\n\r\n")) collector.push(c);
  EXPECT_EQ(collector.head(), "HTTP/1.1 101\r\nA: b");
}

// A peer that answers the upgrade request from a script: the answer may use the request's key.
struct ScriptedPeer {
  enum class Answer { Proof, Bytes };
  Answer answer = Answer::Proof;
  std::string bytes;                        // Answer::Bytes: sent as they are; Proof: sent after the head
  boost::system::error_code write_error;    // fails the request's write
  boost::system::error_code end_error = boost::asio::error::eof;  // what reading past the answer gives
  std::string request;
  std::string pending;
  std::size_t reads = 0;

  // Answers with the proof for the request's key, then `after`.
  static ScriptedPeer proving(std::string after = {}) {
    ScriptedPeer peer;
    peer.bytes = std::move(after);
    return peer;
  }
  // Answers with `answer`; reading past it gives `end`.
  static ScriptedPeer answering(std::string answer, boost::system::error_code end = boost::asio::error::eof) {
    ScriptedPeer peer;
    peer.answer = Answer::Bytes;
    peer.bytes = std::move(answer);
    peer.end_error = end;
    return peer;
  }
  static ScriptedPeer failing_write(boost::system::error_code error) {
    ScriptedPeer peer;
    peer.write_error = error;
    return peer;
  }

  boost::asio::awaitable<IoResult> write_all(std::span<const boost::asio::const_buffer> buffers) {
    if (write_error) co_return IoResult{write_error, 0};
    std::size_t total = 0;
    for (const auto& buffer : buffers) {
      request.append(static_cast<const char*>(buffer.data()), buffer.size());
      total += buffer.size();
    }
    if (answer == Answer::Bytes) {
      pending = bytes;
    } else {
      const auto key_at = request.find("Sec-WebSocket-Key: ") + 19;
      const auto key = request.substr(key_at, request.find("\r\n", key_at) - key_at);
      pending = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + websocket_accept_value(key).value() +
                "\r\n\r\n" + bytes;
    }
    co_return IoResult{{}, total};
  }

  boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) {
    ++reads;
    if (pending.empty()) co_return IoResult{end_error, 0};
    const std::size_t n = std::min(out.size(), pending.size());
    std::copy_n(pending.begin(), n, out.begin());
    pending.erase(0, n);
    co_return IoResult{{}, n};
  }
};

boost::asio::awaitable<void> upgrade_into(std::optional<Result<void, session::ClientError>>& out, ScriptedPeer& peer) {
  out.emplace(co_await websocket_upgrade(peer, "/tunnel", "vpn.example.test"));
}

Result<void, session::ClientError> upgrade(ScriptedPeer& peer) {
  boost::asio::io_context io;
  std::optional<Result<void, session::ClientError>> out;
  boost::asio::co_spawn(io, upgrade_into(out, peer), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  return std::move(*out);
}

TEST(WebTunnelUpgrade, UpgradeLeavesTheStreamRightAfterTheHeadWithAFreshKeyEachTime) {
  auto first = ScriptedPeer::proving("\x16\x03\x03inner");
  ASSERT_TRUE(upgrade(first).has_value());
  EXPECT_EQ(first.pending, "\x16\x03\x03inner");  // the carried connection's first bytes are still unread
  auto second = ScriptedPeer::proving();
  ASSERT_TRUE(upgrade(second).has_value());

  const auto key_of = [](const std::string& request) {
    const auto at = request.find("Sec-WebSocket-Key: ") + 19;
    return request.substr(at, request.find("\r\n", at) - at);
  };
  const std::string key = key_of(first.request);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(base64_decode(key, Base64Alphabet::Standard, Base64Padding::Required).value().size(), 16u);
  EXPECT_NE(key, key_of(second.request));
  EXPECT_EQ(first.request, upgrade_request("/tunnel", "vpn.example.test", key));
}

TEST(WebTunnelUpgrade, BrokenAnswersAndIoFailuresHaveTheirOwnErrors) {
  struct Case {
    const char* name;
    ScriptedPeer peer;
    ClientErrorKind kind;
    std::string_view text;
  };
  std::vector<Case> cases;
  cases.push_back({"closed after the status line", ScriptedPeer::answering("HTTP/1.1 101\r\n"),
                   ClientErrorKind::InvalidHandshake, "HTTP head truncated"});
  cases.push_back({"cut without close_notify",
                   ScriptedPeer::answering("HTTP/1.1 101", boost::asio::ssl::error::stream_truncated),
                   ClientErrorKind::InvalidHandshake, "HTTP head truncated"});
  cases.push_back({"no blank line within the limit", ScriptedPeer::answering(std::string(5000, 'h')),
                   ClientErrorKind::InvalidHandshake, "HTTP head too large"});
  cases.push_back({"not upgraded", ScriptedPeer::answering("HTTP/1.1 403 Forbidden\r\n\r\n"),
                   ClientErrorKind::InvalidHandshake, "HTTPS tunnel upgrade rejected"});
  cases.push_back({"someone else's proof",
                   ScriptedPeer::answering("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + std::string(SAMPLE_PROOF) +
                                           "\r\n\r\n"),
                   ClientErrorKind::InvalidHandshake, "HTTPS tunnel upgrade proof mismatch"});
  cases.push_back({"reset while reading", ScriptedPeer::answering("HTTP/1.1", boost::asio::error::connection_reset),
                   ClientErrorKind::Connect, ""});
  cases.push_back({"request not written", ScriptedPeer::failing_write(boost::asio::error::broken_pipe),
                   ClientErrorKind::Connect, ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = upgrade(c.peer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error();
    EXPECT_EQ(result.error().text(), c.text);
  }
  // The head is read one byte at a time and never past the limit.
  EXPECT_EQ(cases[2].peer.reads, UPGRADE_HEAD_LIMIT);
  EXPECT_EQ(cases[2].peer.pending.size(), 5000 - UPGRADE_HEAD_LIMIT);
}

}  // namespace
}  // namespace zav::transport
