#pragma once
// A minimal server end of the session protocol for tests and benchmarks: it confirms every
// STREAM_OPEN, answers PINGs, echoes (or only acknowledges) stream data, answers FIN with FIN, and
// echoes UDP datagrams. Reading and writing run apart with an unbounded backlog between them, as a
// server with its own buffering would, so the server never stalls the client's writer. Like the
// client, it reads through a buffer and writes what its backlog holds with one gathered write, so
// that the server's own cost stays small next to the client's.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/control.h"
#include "protocol/frame_io_async.h"
#include "session/bounded_queue.h"
#include "session/byte_stream.h"
#include "session/duplex_pipe.h"
#include "session/frame_input.h"

namespace zav::session::test {

struct EchoServerOptions {
  bool echo_stream_data = true;   // otherwise only acknowledge it
  bool acknowledge = true;
};

template <typename Stream>
asio::awaitable<void> write_backlog(Stream& pipe, BoundedQueue<protocol::Frame> backlog) {
  constexpr std::size_t max_batch = 64;
  std::vector<protocol::Frame> batch;
  std::vector<protocol::FrameHeaderBytes> headers;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    const auto seen = backlog.readable().generation();
    batch.clear();
    while (batch.size() < max_batch) {
      auto frame = backlog.try_pop();
      if (!frame) break;
      batch.push_back(std::move(*frame));
    }
    if (batch.empty()) {
      if (backlog.is_closed()) co_return;
      co_await backlog.readable().wait(seen);
      continue;
    }
    headers.clear();
    buffers.clear();
    for (const auto& frame : batch) headers.push_back(protocol::encode_frame_header(frame));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      buffers.push_back(asio::buffer(headers[i]));
      const auto payload = batch[i].payload();
      if (!payload.empty()) buffers.push_back(asio::buffer(payload.data(), payload.size()));
    }
    auto [ec, n] = co_await asio::async_write(pipe, buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// The server's end of the pipe as a ByteStreamReader, for FrameInput.
template <typename Stream>
class StreamReaderRef final : public ByteStreamReader {
 public:
  explicit StreamReaderRef(Stream& stream) : stream_(stream) {}
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> out) override {
    return detail::read_some_into(stream_, out);
  }

 private:
  Stream& stream_;
};

template <typename Stream>
asio::awaitable<void> read_and_answer(Stream& pipe, BoundedQueue<protocol::Frame> backlog,
                          EchoServerOptions options) {
  using protocol::Frame;
  using protocol::FrameType;
  std::unordered_map<std::uint64_t, std::uint64_t> sent_by_stream;
  std::unordered_map<std::uint64_t, std::uint64_t> udp_identity;
  const auto send = [&](FrameType type, std::uint64_t id, std::uint64_t offset,
                        protocol::PayloadBuffer payload = {}) {
    auto frame = Frame::make(type, 0, id, offset, std::move(payload));
    return frame && backlog.try_push(*frame) == PushStatus::Pushed;
  };
  struct CloseBacklog {
    BoundedQueue<protocol::Frame>& backlog;
    ~CloseBacklog() { backlog.close(); }
  } close_backlog{backlog};
  StreamReaderRef<Stream> reader(pipe);
  FrameInput input(reader);
  for (;;) {
    // Frames that arrived together are answered without a read or a suspension each.
    auto buffered = input.take_buffered();
    std::optional<Frame> frame;
    if (buffered && *buffered) {
      frame.emplace(std::move(**buffered));
    } else if (buffered) {
      co_return;
    } else {
      auto next = co_await input.next();
      if (!next || !*next) co_return;
      frame = std::move(*next);
    }
    const auto id = frame->object_id();
    bool ok = true;
    switch (frame->type()) {
      case FrameType::StreamOpen:
        sent_by_stream[id] = 0;
        ok = send(FrameType::StreamOpened, id, 0);
        break;
      case FrameType::StreamData: {
        const auto end = frame->offset() + frame->payload().size();
        if (options.acknowledge) ok = send(FrameType::StreamAck, id, end);
        if (ok && options.echo_stream_data) {
          auto& sent = sent_by_stream[id];
          const auto offset = sent;
          sent += frame->payload().size();
          ok = send(FrameType::StreamData, id, offset, std::move(*frame).take_payload());
        }
        break;
      }
      case FrameType::StreamFin:
        ok = send(FrameType::StreamFin, id, sent_by_stream[id]);
        break;
      case FrameType::UdpDatagram:
        ok = send(FrameType::UdpDatagram, id, ++udp_identity[id], std::move(*frame).take_payload());
        break;
      case FrameType::Ping:
        ok = send(FrameType::Pong, 0, 0, std::move(*frame).take_payload());
        break;
      default:
        break;
    }
    if (!ok) co_return;
  }
}

// Any Asio stream that allows one read and one write at once.
template <typename Stream>
asio::awaitable<void> run_echo_server(Stream& pipe, EchoServerOptions options = {}) {
  using namespace asio::experimental::awaitable_operators;
  BoundedQueue<protocol::Frame> backlog(std::size_t{1} << 24);
  co_await (read_and_answer(pipe, backlog, options) && write_backlog(pipe, backlog));
}

}  // namespace zav::session::test
