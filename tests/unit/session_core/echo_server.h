#pragma once
// A minimal server end of the session protocol for tests and benchmarks: it confirms every
// STREAM_OPEN, answers PINGs, echoes (or only acknowledges) stream data, answers FIN with FIN, and
// echoes UDP datagrams. Reading and writing run apart with an unbounded backlog between them, as a
// server with its own buffering would, so the server never stalls the client's writer.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "protocol/control.h"
#include "protocol/frame_io_async.h"
#include "session/bounded_queue.h"
#include "session/duplex_pipe.h"

namespace zav::session::testing_support {

struct EchoServerOptions {
  bool echo_stream_data = true;   // otherwise only acknowledge it
  bool acknowledge = true;
};

template <typename Stream>
asio::awaitable<void> write_backlog(Stream& pipe, BoundedQueue<protocol::Frame> backlog) {
  for (;;) {
    const auto seen = backlog.readable().generation();
    if (auto frame = backlog.try_pop()) {
      if (!co_await protocol::async_write_frame(pipe, *frame)) co_return;
      continue;
    }
    if (backlog.is_closed()) co_return;
    co_await backlog.readable().wait(seen);
  }
}

template <typename Stream>
asio::awaitable<void> read_and_answer(Stream& pipe, BoundedQueue<protocol::Frame> backlog,
                          EchoServerOptions options) {
  using protocol::Frame;
  using protocol::FrameType;
  std::unordered_map<std::uint64_t, std::uint64_t> sent_by_stream;
  std::unordered_map<std::uint64_t, std::uint64_t> udp_identity;
  const auto send = [&](FrameType type, std::uint64_t id, std::uint64_t offset,
                        protocol::PayloadBuffer payload = {}) -> asio::awaitable<bool> {
    auto frame = Frame::make(type, 0, id, offset, std::move(payload));
    co_return frame && backlog.try_push(*frame) == PushStatus::Pushed;
  };
  struct CloseBacklog {
    BoundedQueue<protocol::Frame>& backlog;
    ~CloseBacklog() { backlog.close(); }
  } close_backlog{backlog};
  for (;;) {
    auto frame = co_await protocol::async_read_frame(pipe);
    if (!frame) co_return;
    const auto id = frame->object_id();
    bool ok = true;
    switch (frame->type()) {
      case FrameType::StreamOpen:
        sent_by_stream[id] = 0;
        ok = co_await send(FrameType::StreamOpened, id, 0);
        break;
      case FrameType::StreamData: {
        const auto end = frame->offset() + frame->payload().size();
        if (options.acknowledge) ok = co_await send(FrameType::StreamAck, id, end);
        if (ok && options.echo_stream_data) {
          auto& sent = sent_by_stream[id];
          const auto offset = sent;
          sent += frame->payload().size();
          ok = co_await send(FrameType::StreamData, id, offset, std::move(*frame).take_payload());
        }
        break;
      }
      case FrameType::StreamFin:
        ok = co_await send(FrameType::StreamFin, id, sent_by_stream[id]);
        break;
      case FrameType::UdpDatagram:
        ok = co_await send(FrameType::UdpDatagram, id, ++udp_identity[id], std::move(*frame).take_payload());
        break;
      case FrameType::Ping:
        ok = co_await send(FrameType::Pong, 0, 0, std::move(*frame).take_payload());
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

}  // namespace zav::session::testing_support
