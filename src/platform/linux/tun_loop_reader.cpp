#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/packet_reader.h"
#include "platform/tun_adapter.h"

namespace zav::platform {
namespace {

// The adapter's descriptor in the loop's reactor, handed back (not closed) when the read ends.
class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;
  ~BorrowedDescriptor() { descriptor_.release(); }

  asio::posix::stream_descriptor& get() { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

asio::awaitable<Result<void, PlatformError>> read_until_refused(std::shared_ptr<TunAdapter> adapter, FrameSink sink,
                                                                Ipv6Responder respond_ipv6) {
  const auto executor = co_await asio::this_coro::executor;
  BorrowedDescriptor device(executor, adapter->descriptor());
  std::vector<std::uint8_t> slot(frame_slot_size(adapter->frame_header_size()));
  for (;;) {
    std::size_t frames = 0;
    for (; frames < LOOP_READ_BATCH; ++frames) {
      const auto received = adapter->receive_now(slot);
      if (!received) co_return unexpected(received.error());
      if (!*received) break;
      const auto taken =
          take_frame(*adapter, std::span<const std::uint8_t>(slot.data(), **received), sink, respond_ipv6);
      if (!taken) co_return unexpected(taken.error());
      if (!*taken) co_return Result<void, PlatformError>();
    }
    if (frames == LOOP_READ_BATCH) {
      // More may be waiting; the reactor reports only new arrivals, so come back without it.
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    boost::system::error_code error;
    co_await device.get().async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return unexpected(PlatformError::with_os_cause(PlatformErrorKind::ReceiveFailed, error.value()));
  }
}

}  // namespace

asio::awaitable<Result<void, PlatformError>> read_tun_frames_on_loop(StopToken cancel,
                                                                    std::shared_ptr<TunAdapter> adapter,
                                                                    FrameSink sink, Ipv6Responder respond_ipv6) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (read_until_refused(std::move(adapter), std::move(sink), respond_ipv6) || cancel.wait());
  if (ended.index() == 1) co_return Result<void, PlatformError>();
  co_return std::get<0>(std::move(ended));
}

}  // namespace zav::platform
