#pragma once
// The QUIC connection as the QUIC-native data plane sees it: every call moves to the connection's
// strand, where the QUIC library runs, and back. A caller's cancellation is not passed on to the
// strand (rule 1 of common/async.h); each call bounds its waits there, by its deadline and its
// stop, which are raced on the strand itself. What cannot change after the handshake is read once, at construction.
#include <memory>

#include "session/quic_native_plane.h"
#include "transport/quic_connection.h"

namespace zav::transport {

class QuicNativeLink final : public session::QuicNativeConnection {
 public:
  // On the connection's strand, after the handshake.
  explicit QuicNativeLink(std::shared_ptr<QuicConnection> connection);

  session::QuicRole side() const override { return side_; }
  bool supports_datagrams() const override { return supports_datagrams_; }
  asio::awaitable<std::optional<std::size_t>> max_datagram_payload() override;
  asio::awaitable<Result<bool, ErrorSource>> send_datagram(std::vector<std::uint8_t> payload,
                                                            std::chrono::steady_clock::time_point deadline) override;
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> receive_datagram(
      std::chrono::steady_clock::time_point deadline, StopToken stop) override;
  void close(std::uint64_t code, std::string reason) override;

  asio::awaitable<Result<std::optional<std::int64_t>, ErrorSource>> open_stream(
      std::chrono::steady_clock::time_point deadline, StopToken stop) override;
  asio::awaitable<session::IoResult> read_some(std::int64_t stream, std::span<std::uint8_t> out) override;
  asio::awaitable<session::IoResult> write(std::int64_t stream, std::vector<std::uint8_t> bytes,
                                           std::chrono::steady_clock::time_point deadline, StopToken stop) override;
  void finish_stream(std::int64_t stream) override;
  void reset_stream(std::int64_t stream, std::uint64_t code) override;

  const std::shared_ptr<QuicConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<QuicConnection> connection_;
  session::QuicRole side_;
  bool supports_datagrams_;
};

}  // namespace zav::transport
