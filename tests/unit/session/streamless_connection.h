#pragma once
// A QUIC connection for tests of the plane's DATAGRAM side and checks: it opens no native streams,
// and its stream calls do nothing.
#include "session/quic_native_plane.h"

namespace zav::session::test {

class StreamlessConnection : public QuicNativeConnection {
 public:
  asio::awaitable<Result<std::optional<std::int64_t>, ErrorSource>> open_stream(
      std::chrono::steady_clock::time_point, StopToken) override {
    co_return unexpected(ErrorSource("no streams"));
  }
  asio::awaitable<IoResult> read_some(std::int64_t, std::span<std::uint8_t>) override { co_return IoResult{}; }
  asio::awaitable<IoResult> write(std::int64_t, std::vector<std::uint8_t>, std::chrono::steady_clock::time_point,
                                  StopToken) override {
    co_return IoResult{};
  }
  void finish_stream(std::int64_t) override {}
  void reset_stream(std::int64_t, std::uint64_t) override {}
};

}  // namespace zav::session::test
