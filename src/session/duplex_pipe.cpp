#include "session/duplex_pipe.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

namespace zav::session {
namespace detail {
namespace {

using IoHandler = DuplexPipeEnd::IoHandler;

template <typename Buffers>
struct PendingOp {
  std::uint64_t id;
  Buffers buffers;
  asio::any_io_executor work;
  IoHandler handler;
};

struct Completion {
  asio::any_io_executor work;
  IoHandler handler;
  boost::system::error_code error;
  std::size_t transferred;
};

// Gathered under the lock and delivered after it is released; rarely more than two.
using Completions = boost::container::small_vector<Completion, 2>;

// The bytes flowing from one end to the other: a ring buffer that grows on demand up to the
// pipe's capacity, so idle pipes cost little. Its bytes are not zeroed: only written bytes are read.
struct Direction {
  std::unique_ptr<std::uint8_t[]> ring;
  std::size_t ring_len = 0;
  std::size_t head = 0;
  std::size_t size = 0;
  bool writer_done = false;  // the writing end shut down or closed: end of stream after the bytes
  bool reader_gone = false;  // the reading end closed: writes fail
  std::optional<PendingOp<DuplexPipeEnd::MutableBuffers>> reader;
  std::optional<PendingOp<DuplexPipeEnd::ConstBuffers>> writer;

  void reserve(std::size_t needed, std::size_t capacity) {
    if (ring_len >= needed) return;
    const std::size_t grown_len = std::min(capacity, std::max({needed, ring_len * 2, std::size_t{4096}}));
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(grown_len);
    copy_out(std::span(grown.get(), size), /*consume=*/false);
    ring = std::move(grown);
    ring_len = grown_len;
    head = 0;
  }

  // Copies the first out.size() buffered bytes (out.size() <= size).
  void copy_out(std::span<std::uint8_t> out, bool consume) {
    const std::size_t first = std::min(out.size(), ring_len - head);
    if (first > 0) std::memcpy(out.data(), ring.get() + head, first);
    if (out.size() > first) std::memcpy(out.data() + first, ring.get(), out.size() - first);
    if (consume) {
      head = ring_len == 0 ? 0 : (head + out.size()) % ring_len;
      size -= out.size();
      if (size == 0) head = 0;
    }
  }

  void copy_in(std::span<const std::uint8_t> in) {
    const std::size_t tail = (head + size) % ring_len;
    const std::size_t first = std::min(in.size(), ring_len - tail);
    std::memcpy(ring.get() + tail, in.data(), first);
    if (in.size() > first) std::memcpy(ring.get(), in.data() + first, in.size() - first);
    size += in.size();
  }

  std::size_t read_into(const DuplexPipeEnd::MutableBuffers& buffers) {
    std::size_t total = 0;
    for (const auto& buffer : buffers) {
      const std::size_t piece = std::min(buffer.size(), size);
      if (piece == 0) continue;
      copy_out(std::span(static_cast<std::uint8_t*>(buffer.data()), piece), /*consume=*/true);
      total += piece;
    }
    return total;
  }

  std::size_t write_from(const DuplexPipeEnd::ConstBuffers& buffers, std::size_t capacity) {
    std::size_t total = 0;
    for (const auto& buffer : buffers) {
      const std::size_t piece = std::min(buffer.size(), capacity - size);
      if (piece == 0) continue;
      reserve(size + piece, capacity);
      copy_in(std::span(static_cast<const std::uint8_t*>(buffer.data()), piece));
      total += piece;
    }
    return total;
  }
};

// Drops the first `n` bytes of a write's buffers.
void consume_front(DuplexPipeEnd::ConstBuffers& buffers, std::size_t n) {
  auto first = buffers.begin();
  for (; first != buffers.end() && n >= first->size(); ++first) n -= first->size();
  if (first != buffers.end()) *first += n;
  buffers.erase(buffers.begin(), first);
}

template <typename Buffers>
void finish(std::optional<PendingOp<Buffers>>& op, Completions& done, boost::system::error_code error,
            std::size_t transferred) {
  done.push_back({std::move(op->work), std::move(op->handler), error, transferred});
  op.reset();
}

void deliver(Completions& done) {
  for (auto& completion : done) {
    auto work = std::move(completion.work);
    asio::post(work, [completion = std::move(completion)]() mutable {
      std::move(completion.handler)(completion.error, completion.transferred);
    });
  }
}

}  // namespace

struct DuplexPipeState {
  explicit DuplexPipeState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::uint64_t next_id = 0;
  Direction directions[2];  // directions[s] carries the bytes that end s writes

  // Completes whatever the direction's state now allows; called after every change.
  void pump(Direction& d, Completions& done) {
    for (bool progress = true; progress;) {
      progress = false;
      // A write that finds a read waiting (so the ring is empty) copies straight into the read's
      // buffers, and only what does not fit goes through the ring.
      if (d.reader && d.writer && d.size == 0 && !d.reader_gone && !d.writer_done) {
        const std::size_t handed = asio::buffer_copy(d.reader->buffers, d.writer->buffers);
        consume_front(d.writer->buffers, handed);
        const std::size_t buffered = d.write_from(d.writer->buffers, capacity);
        finish(d.reader, done, {}, handed);
        finish(d.writer, done, {}, handed + buffered);
        return;  // both operations are complete
      }
      if (d.reader && d.size > 0) {
        const std::size_t n = d.read_into(d.reader->buffers);
        finish(d.reader, done, {}, n);
        progress = true;
      } else if (d.reader && d.writer_done) {
        finish(d.reader, done, asio::error::eof, 0);
      }
      if (d.writer && (d.reader_gone || d.writer_done)) {
        finish(d.writer, done, asio::error::broken_pipe, 0);
      } else if (d.writer && d.size < capacity) {
        const std::size_t n = d.write_from(d.writer->buffers, capacity);
        finish(d.writer, done, {}, n);
        progress = true;
      }
    }
  }
};

}  // namespace detail

namespace {

std::size_t total_size(const auto& buffers) {
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  return total;
}

// Completes at once (outside any lock) without touching the pipe.
void complete_now(asio::any_io_executor work, DuplexPipeEnd::IoHandler handler, boost::system::error_code error) {
  detail::Completions done;
  done.push_back({std::move(work), std::move(handler), error, 0});
  detail::deliver(done);
}

// Stores the operation in the direction's reader or writer place (`member`) and completes what
// the pipe's state allows. If it still waits, a cancellation request completes it with
// operation_aborted, unless the pipe completed it first.
template <typename Buffers>
void park(const std::shared_ptr<detail::DuplexPipeState>& state, int direction,
          std::optional<detail::PendingOp<Buffers>> detail::Direction::*member, Buffers buffers,
          asio::any_io_executor work, DuplexPipeEnd::IoHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  detail::Completions done;
  {
    std::lock_guard lock(state->mutex);
    auto& d = state->directions[direction];
    const std::uint64_t id = state->next_id++;
    (d.*member).emplace(detail::PendingOp<Buffers>{id, std::move(buffers), std::move(work), std::move(handler)});
    state->pump(d, done);
    // Only an operation that waits needs to hold its executor's work; one that completed at once
    // is a posted handler, which the runtime counts by itself.
    if (d.*member) (d.*member)->work = asio::prefer((d.*member)->work, asio::execution::outstanding_work.tracked);
    if ((d.*member) && slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(state), direction, member, id](asio::cancellation_type) {
        auto locked = weak.lock();
        if (!locked) return;
        detail::Completions aborted;
        {
          std::lock_guard inner(locked->mutex);
          auto& op = locked->directions[direction].*member;
          if (!op || op->id != id) return;
          detail::finish(op, aborted, asio::error::operation_aborted, 0);
        }
        detail::deliver(aborted);
      });
    }
  }
  detail::deliver(done);
}

}  // namespace

DuplexPipeEnd& DuplexPipeEnd::operator=(DuplexPipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    side_ = other.side_;
    executor_ = std::move(other.executor_);
  }
  return *this;
}

DuplexPipeEnd::~DuplexPipeEnd() { close(); }

void DuplexPipeEnd::start_read(MutableBuffers buffers, asio::any_io_executor work,
                               IoHandler handler) {
  if (!state_) return complete_now(std::move(work), std::move(handler), asio::error::bad_descriptor);
  if (total_size(buffers) == 0) return complete_now(std::move(work), std::move(handler), {});
  park(state_, 1 - side_, &detail::Direction::reader, std::move(buffers), std::move(work), std::move(handler));
}

void DuplexPipeEnd::start_write(ConstBuffers buffers, asio::any_io_executor work,
                                IoHandler handler) {
  if (!state_) return complete_now(std::move(work), std::move(handler), asio::error::bad_descriptor);
  if (total_size(buffers) == 0) return complete_now(std::move(work), std::move(handler), {});
  park(state_, side_, &detail::Direction::writer, std::move(buffers), std::move(work), std::move(handler));
}

void DuplexPipeEnd::shutdown_write() {
  if (!state_) return;
  detail::Completions done;
  {
    std::lock_guard lock(state_->mutex);
    auto& outgoing = state_->directions[side_];
    outgoing.writer_done = true;
    state_->pump(outgoing, done);
  }
  detail::deliver(done);
}

void DuplexPipeEnd::close() {
  if (!state_) return;
  detail::Completions done;
  {
    std::lock_guard lock(state_->mutex);
    auto& outgoing = state_->directions[side_];
    auto& incoming = state_->directions[1 - side_];
    if (outgoing.writer) detail::finish(outgoing.writer, done, asio::error::operation_aborted, 0);
    if (incoming.reader) detail::finish(incoming.reader, done, asio::error::operation_aborted, 0);
    outgoing.writer_done = true;
    incoming.reader_gone = true;
    incoming.size = 0;
    incoming.head = 0;
    incoming.ring.reset();
    incoming.ring_len = 0;
    state_->pump(outgoing, done);
    state_->pump(incoming, done);
  }
  state_.reset();
  detail::deliver(done);
}

std::pair<DuplexPipeEnd, DuplexPipeEnd> make_duplex_pipe(asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<detail::DuplexPipeState>(std::max<std::size_t>(capacity, 1));
  return {DuplexPipeEnd(state, 0, executor), DuplexPipeEnd(state, 1, executor)};
}

}  // namespace zav::session
