// The application's end of a bridged TCP connection: waits on and moves the blocks the runner
// fills and drains (netstack/stream_control.h).
#include <algorithm>
#include <utility>

#include "netstack/bridge.h"
#include "netstack/stream_control.h"

namespace zav::netstack {

using detail::StreamControl;
using Side = detail::StreamControl::Side;
using boost::system::error_code;

BridgedTcpStream& BridgedTcpStream::operator=(BridgedTcpStream&& other) noexcept {
  if (this != &other) {
    release();
    control_ = std::move(other.control_);
    channels_ = std::move(other.channels_);
  }
  return *this;
}

BridgedTcpStream::~BridgedTcpStream() { release(); }

void BridgedTcpStream::release() {
  if (!control_) return;
  std::function<void()> ended;
  {
    std::lock_guard guard(control_->lock);
    control_->dropped = true;
    if (control_->send_state == Side::Open) control_->send_state = Side::Closing;
    ended = control_->take_end();
  }
  detail::run_end(ended);
  control_->touch();
  control_.reset();
  channels_.reset();
}

asio::awaitable<Result<std::size_t, error_code>> BridgedTcpStream::receive(std::span<std::uint8_t> bytes,
                                                                          std::span<protocol::PayloadBuffer> blocks) {
  if (!control_) co_return unexpected(asio::error::bad_descriptor);
  StreamControl& c = *control_;
  for (;;) {
    {
      std::unique_lock guard(c.lock);
      if (bytes.empty() && blocks.empty()) co_return 0;
      if (!c.receive.empty()) {
        const std::size_t n = blocks.empty() ? c.receive.read(bytes) : c.receive.take(blocks);
        const bool connection_open = c.receive_state != Side::Closed;
        guard.unlock();
        if (connection_open) c.touch();  // room in the queue: the runner may move more and open the window
        co_return n;
      }
      if (c.reset) co_return unexpected(asio::error::connection_reset);
      if (c.receive_state == Side::Closed) co_return 0;
    }
    const auto ec = co_await c.reader_wake.wait();
    if (ec) co_return unexpected(ec);
  }
}

asio::awaitable<Result<std::size_t, error_code>> BridgedTcpStream::send(std::span<const std::uint8_t> bytes,
                                                                       protocol::PayloadBuffer* block) {
  if (!control_) co_return unexpected(asio::error::bad_descriptor);
  StreamControl& c = *control_;
  for (;;) {
    {
      std::unique_lock guard(c.lock);
      if (c.reset) co_return unexpected(asio::error::connection_reset);
      if (c.send_state != Side::Open) co_return unexpected(asio::error::broken_pipe);
      const std::size_t offered = block ? block->size() : bytes.size();
      if (offered == 0) co_return 0;
      if (c.send.size() < c.window) {
        std::size_t queued = offered;
        if (block) {
          if (!c.send.push(std::move(*block))) queued = 0;
        } else {
          queued = c.send.append(bytes.first(std::min(offered, c.window - c.send.size())));
        }
        guard.unlock();
        if (queued == 0) co_return unexpected(asio::error::no_buffer_space);
        c.touch();
        co_return queued;
      }
    }
    const auto ec = co_await c.writer_wake.wait();
    if (ec) co_return unexpected(ec);
  }
}

asio::awaitable<Result<std::size_t, error_code>> BridgedTcpStream::read_some(std::span<std::uint8_t> buffer) {
  co_return co_await receive(buffer, {});
}

asio::awaitable<Result<std::size_t, error_code>> BridgedTcpStream::take(std::span<protocol::PayloadBuffer> out) {
  co_return co_await receive({}, out);
}

asio::awaitable<Result<std::size_t, error_code>> BridgedTcpStream::write_some(std::span<const std::uint8_t> bytes) {
  co_return co_await send(bytes, nullptr);
}

asio::awaitable<Result<void, error_code>> BridgedTcpStream::give(protocol::PayloadBuffer block) {
  auto sent = co_await send({}, &block);
  if (!sent) co_return unexpected(sent.error());
  co_return Result<void, error_code>{};
}

asio::awaitable<Result<void, error_code>> BridgedTcpStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await write_some(bytes);
    if (!written) co_return unexpected(written.error());
    bytes = bytes.subspan(*written);
  }
  co_return Result<void, error_code>{};
}

void BridgedTcpStream::shutdown() {
  if (!control_) return;
  {
    std::lock_guard guard(control_->lock);
    if (control_->send_state == Side::Open) control_->send_state = Side::Closing;
  }
  control_->touch();
}

void BridgedTcpStream::abort() {
  if (!control_) return;
  {
    std::lock_guard guard(control_->lock);
    control_->abort_requested = true;
  }
  control_->touch();
}

void BridgedTcpStream::on_ended(std::function<void()> ended) {
  if (control_) {
    std::lock_guard guard(control_->lock);
    if (!control_->ended) {
      control_->on_ended = std::move(ended);
      return;
    }
  }
  ended();
}

}  // namespace zav::netstack
