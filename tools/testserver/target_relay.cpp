#include "testserver/target_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async.h"

namespace zav::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Frames queued toward the target (their bytes are bounded by the connection's uplink queue; this
// bounds their count when they are small), reports not yet taken, blocks read ahead of the client.
constexpr std::size_t UPLINK_FRAMES = 64;
constexpr std::size_t REPORTS = 8;
constexpr std::size_t DOWNLINK_BLOCKS = 2;

}  // namespace

TargetRelay::TargetRelay(asio::any_io_executor loop, std::size_t chunk_size,
                         std::chrono::steady_clock::duration write_timeout)
    : to_target(loop, UPLINK_FRAMES),
      reports(loop, REPORTS),
      from_target(loop, DOWNLINK_BLOCKS),
      loop_(loop),
      socket_(loop),
      chunk_size_(chunk_size),
      write_timeout_(write_timeout) {}

asio::awaitable<boost::system::error_code> TargetRelay::connect(tcp::endpoint endpoint,
                                                                std::chrono::steady_clock::duration timeout) {
  return run_on(loop_, connect_here(shared_from_this(), endpoint, timeout));
}

asio::awaitable<boost::system::error_code> TargetRelay::connect_here(std::shared_ptr<TargetRelay> self,
                                                                     tcp::endpoint endpoint,
                                                                     std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (self->socket_.async_connect(endpoint, as_tuple) || sleep_for(timeout));
  if (outcome.index() == 1) co_return asio::error::timed_out;
  auto [ec] = std::get<0>(outcome);
  if (!ec) {
    boost::system::error_code ignored;
    self->socket_.set_option(tcp::no_delay(true), ignored);
  }
  co_return ec;
}

void TargetRelay::start() {
  asio::co_spawn(loop_, write_target(shared_from_this()), asio::detached);
  asio::co_spawn(loop_, read_target(shared_from_this()), asio::detached);
}

void TargetRelay::close(bool reset) {
  to_target.close();
  reports.close();
  from_target.close();
  asio::post(loop_, [self = shared_from_this(), reset] {
    boost::system::error_code ignored;
    if (reset) self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    self->socket_.close(ignored);
  });
}

// Client -> target: what is queued written with one gathered write, reported once written; the
// client's FIN passed on as the end of the target's input after the data before it.
asio::awaitable<void> TargetRelay::write_target(std::shared_ptr<TargetRelay> self) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<protocol::Frame> batch;
  std::vector<asio::const_buffer> buffers;
  for (bool ended = false; !ended;) {
    auto [ec, first] = co_await self->to_target.async_receive(as_tuple);
    if (ec) co_return;
    batch.clear();
    buffers.clear();
    std::size_t size = 0;
    for (std::optional<protocol::Frame> frame = std::move(first); !ended;) {
      if (!frame) {
        ended = true;
        break;
      }
      batch.push_back(std::move(*frame));
      buffers.push_back(asio::buffer(batch.back().payload().data(), batch.back().payload().size()));
      size += batch.back().payload().size();
      std::optional<std::optional<protocol::Frame>> next;
      self->to_target.try_receive([&next](boost::system::error_code receive_ec, std::optional<protocol::Frame> waiting) {
        if (!receive_ec) next.emplace(std::move(waiting));
      });
      if (!next) break;
      frame = std::move(*next);
    }
    Report report;
    if (!batch.empty()) {
      auto outcome = co_await (asio::async_write(self->socket_, buffers, as_tuple) || sleep_for(self->write_timeout_));
      if (outcome.index() == 1) {
        report.kind = Report::Kind::TimedOut;
      } else if (auto [write_ec, n] = std::get<0>(outcome); write_ec) {
        report = {Report::Kind::Failed, 0, write_ec};
      } else {
        report.bytes = size;
      }
      auto [report_ec] = co_await self->reports.async_send(boost::system::error_code{}, report, as_tuple);
      if (report_ec || report.kind != Report::Kind::Written) co_return;
    }
    if (ended) {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_await self->reports.async_send(boost::system::error_code{}, Report{Report::Kind::Ended}, as_tuple);
    }
  }
}

// Target -> client: up to BLOCK_CHUNKS chunks with one read, handed over whole; the read's end or
// error goes over last.
asio::awaitable<void> TargetRelay::read_target(std::shared_ptr<TargetRelay> self) {
  std::vector<asio::mutable_buffer> buffers;
  for (;;) {
    std::vector<protocol::PayloadBuffer> block;
    buffers.clear();
    for (std::size_t i = 0; i < BLOCK_CHUNKS; ++i) {
      auto chunk = protocol::PayloadBuffer::allocate_for_overwrite(self->chunk_size_);
      if (!chunk) break;
      block.push_back(std::move(*chunk));
      buffers.push_back(asio::buffer(block.back().data(), block.back().size()));
    }
    boost::system::error_code ec = asio::error::no_memory;
    std::size_t n = 0;
    if (!block.empty()) std::tie(ec, n) = co_await self->socket_.async_read_some(buffers, as_tuple);
    std::size_t filled = 0;
    for (; filled < block.size() && n > 0; ++filled) {
      const std::size_t here = std::min(n, block[filled].size());
      block[filled].shrink_to(here);
      n -= here;
    }
    block.resize(filled);
    auto [send_ec] = co_await self->from_target.async_send(ec, std::move(block), as_tuple);
    if (ec || send_ec) co_return;
  }
}

}  // namespace zav::testserver
