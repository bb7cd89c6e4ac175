#pragma once
// The packet channel between the adapter's reader thread and the packet loop: a bounded Asio
// channel that is safe to use from any thread. The reader offers each IPv4 packet with try_send
// and never waits (a full channel drops the packet); the packet loop awaits async_receive on its
// executor and closes the channel when it ends, which the reader takes as its signal to return.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/stop_token.h"

namespace zav::platform {

using PacketBuffer = std::vector<std::uint8_t>;
using PacketChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, PacketBuffer)>;

inline constexpr std::size_t PACKET_CHANNEL_CAPACITY = 256;

// Where a reader hands each IPv4 frame instead of a channel, on the reader's own thread, so that
// a frame reaches its consumer without a task in between. Never waits; false once the receiving
// side has closed, which ends the reader.
using FrameSink = std::function<bool(std::span<const std::uint8_t> frame)>;

}  // namespace zav::platform
