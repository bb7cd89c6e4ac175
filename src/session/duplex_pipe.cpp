#include "session/duplex_pipe.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "common/continuation.h"
#include "protocol/block_queue.h"

namespace zav::session {
namespace detail {
namespace {

using IoHandler = DuplexPipeEnd::IoHandler;

using protocol::PayloadBuffer;
// A given block smaller than this is copied, so every given block the pipe keeps holds at least
// this much, and a block of copied bytes follows each of them at most: a direction holds at most
// about 2 * capacity / GIVE_MIN_LEN blocks.
constexpr std::size_t GIVE_MIN_LEN = protocol::BlockQueue::PUSH_MIN_LEN;

// A waiting read (copy into `buffers`, or take into `blocks`) or write (copy from `buffers`, or
// give `block`, of which `given` bytes are already in the pipe).
template <typename Buffers>
struct PendingOp {
  std::uint64_t id;
  Buffers buffers;
  std::span<PayloadBuffer> blocks;
  PayloadBuffer* block = nullptr;
  std::size_t given = 0;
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

// The bytes flowing from one end to the other, in blocks. Block bytes are not zeroed: only
// written bytes are read.
struct Direction {
  protocol::BlockQueue queue;
  bool writer_done = false;  // the writing end shut down or closed: end of stream after the bytes
  bool writer_reset = false;  // the writing end aborted: a connection reset instead of end of stream
  bool reader_gone = false;  // the reading end closed: writes fail
  std::optional<PendingOp<DuplexPipeEnd::MutableBuffers>> reader;
  std::optional<PendingOp<DuplexPipeEnd::ConstBuffers>> writer;

  std::size_t size() const { return queue.size(); }

  std::size_t read_into(const DuplexPipeEnd::MutableBuffers& buffers) {
    std::size_t total = 0;
    for (const auto& buffer : buffers) total += queue.read({static_cast<std::uint8_t*>(buffer.data()), buffer.size()});
    return total;
  }

  // Copies as much of `buffers` as the room allows and returns the count; sets `out_of_memory`
  // when it stopped short because no block could be allocated.
  std::size_t write_from(const DuplexPipeEnd::ConstBuffers& buffers, std::size_t capacity, bool& out_of_memory) {
    std::size_t total = 0;
    for (const auto& buffer : buffers) {
      const std::size_t piece = std::min(buffer.size(), capacity - size());
      const std::size_t appended = queue.append({static_cast<const std::uint8_t*>(buffer.data()), piece});
      total += appended;
      if (appended < piece) {
        out_of_memory = true;
        break;
      }
    }
    return total;
  }

  // Moves the rest of a given block in when it fits and is not small, else copies what fits.
  // False when no block could be allocated.
  bool give_from(PendingOp<DuplexPipeEnd::ConstBuffers>& op, std::size_t capacity) {
    PayloadBuffer& block = *op.block;
    const std::size_t rest = block.size() - op.given;
    if (op.given == 0 && rest >= GIVE_MIN_LEN && rest <= capacity - size()) {
      queue.push(std::move(block));  // at least PUSH_MIN_LEN: moved, not copied
      op.given = rest;
      return true;
    }
    const std::size_t piece = std::min(rest, capacity - size());
    const std::size_t appended = queue.append(block.bytes().subspan(op.given, piece));
    op.given += appended;
    return appended == piece;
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
    continue_through(completion.work, [handler = std::move(completion.handler), error = completion.error,
                                       transferred = completion.transferred]() mutable {
      std::move(handler)(error, transferred);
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
      // A copying write that finds a copying read waiting (so nothing is buffered) copies straight
      // into the read's buffers, and only what does not fit goes into blocks.
      if (d.reader && d.writer && d.size() == 0 && d.reader->blocks.empty() && !d.writer->block && !d.reader_gone &&
          !d.writer_done) {
        const std::size_t handed = asio::buffer_copy(d.reader->buffers, d.writer->buffers);
        consume_front(d.writer->buffers, handed);
        bool out_of_memory = false;
        const std::size_t buffered = d.write_from(d.writer->buffers, capacity, out_of_memory);
        finish(d.reader, done, {}, handed);
        finish(d.writer, done, out_of_memory ? asio::error::no_buffer_space : boost::system::error_code{},
               handed + buffered);
        return;  // both operations are complete
      }
      if (d.reader && d.size() > 0) {
        const std::size_t n = d.reader->blocks.empty() ? d.read_into(d.reader->buffers) : d.queue.take(d.reader->blocks);
        finish(d.reader, done, {}, n);
        progress = true;
      } else if (d.reader && d.writer_done) {
        const boost::system::error_code end =
            d.writer_reset ? make_error_code(asio::error::connection_reset) : make_error_code(asio::error::eof);
        finish(d.reader, done, end, 0);
      }
      if (d.writer && (d.reader_gone || d.writer_done)) {
        finish(d.writer, done, asio::error::broken_pipe, d.writer->given);
      } else if (d.writer && d.size() < capacity) {
        if (d.writer->block) {
          if (!d.give_from(*d.writer, capacity)) {
            finish(d.writer, done, asio::error::no_buffer_space, d.writer->given);
          } else if (d.writer->given == d.writer->block->size() || d.writer->block->empty()) {
            const std::size_t n = d.writer->given;
            finish(d.writer, done, {}, n);
          }
        } else {
          bool out_of_memory = false;
          const std::size_t n = d.write_from(d.writer->buffers, capacity, out_of_memory);
          finish(d.writer, done, out_of_memory ? asio::error::no_buffer_space : boost::system::error_code{}, n);
        }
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

// Stores the operation `op` in the direction's reader or writer place (`member`) and completes
// what the pipe's state allows. If it still waits, a cancellation request completes it with
// operation_aborted, unless the pipe completed it first.
template <typename Buffers>
void park(const std::shared_ptr<detail::DuplexPipeState>& state, int direction,
          std::optional<detail::PendingOp<Buffers>> detail::Direction::*member, detail::PendingOp<Buffers>&& op) {
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  detail::Completions done;
  {
    std::lock_guard lock(state->mutex);
    auto& d = state->directions[direction];
    const std::uint64_t id = op.id = state->next_id++;
    (d.*member).emplace(std::move(op));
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
          auto& pending = locked->directions[direction].*member;
          if (!pending || pending->id != id) return;
          detail::finish(pending, aborted, asio::error::operation_aborted, pending->given);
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

void DuplexPipeEnd::start_read(MutableBuffers&& buffers, std::span<protocol::PayloadBuffer> blocks,
                               asio::any_io_executor work, IoHandler handler) {
  if (!state_) return complete_now(std::move(work), std::move(handler), asio::error::bad_descriptor);
  if (blocks.empty() && total_size(buffers) == 0) return complete_now(std::move(work), std::move(handler), {});
  park(state_, 1 - side_, &detail::Direction::reader,
       detail::PendingOp<MutableBuffers>{.id = 0, .buffers = std::move(buffers), .blocks = blocks, .work = std::move(work),
                                         .handler = std::move(handler)});
}

void DuplexPipeEnd::start_write(ConstBuffers&& buffers, protocol::PayloadBuffer* block, asio::any_io_executor work,
                                IoHandler handler) {
  if (!state_) return complete_now(std::move(work), std::move(handler), asio::error::bad_descriptor);
  if (block ? block->empty() : total_size(buffers) == 0) return complete_now(std::move(work), std::move(handler), {});
  park(state_, side_, &detail::Direction::writer,
       detail::PendingOp<ConstBuffers>{.id = 0, .buffers = std::move(buffers), .block = block, .work = std::move(work),
                                       .handler = std::move(handler)});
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

void DuplexPipeEnd::close() { end(false); }

void DuplexPipeEnd::abort() { end(true); }

void DuplexPipeEnd::end(bool reset) {
  if (!state_) return;
  detail::Completions done;
  {
    std::lock_guard lock(state_->mutex);
    auto& outgoing = state_->directions[side_];
    auto& incoming = state_->directions[1 - side_];
    if (outgoing.writer) detail::finish(outgoing.writer, done, asio::error::operation_aborted, 0);
    if (incoming.reader) detail::finish(incoming.reader, done, asio::error::operation_aborted, 0);
    // After an orderly end the peer still reads what was written; after a reset it reads nothing more.
    if (reset && !outgoing.writer_done) {
      outgoing.writer_reset = true;
      outgoing.queue.clear();
    }
    outgoing.writer_done = true;
    incoming.reader_gone = true;
    incoming.queue.clear();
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
