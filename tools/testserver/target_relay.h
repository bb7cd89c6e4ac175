#pragma once
// The target socket of one stream and the two tasks that move its bytes, on an event loop of their
// own: with more than one loop that is another thread than the connection's, so the target's system
// calls (the costliest part of a bulk stream after the TLS records) do not share the thread that
// seals and opens the session's records. Only whole blocks cross between the threads, through
// bounded channels: the client's STREAM_DATA frames toward the target, reports of what was written
// back, and the target's data in blocks of up to BLOCK_CHUNKS chunks, read with one system call,
// which the connection sends as STREAM_DATA without copying them again.
//
// Every touch of the socket runs on the relay's loop; the connection connects it through connect()
// and ends it through close(), both safe from its own strand.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/frame.h"

namespace zav::testserver {

class TargetRelay : public std::enable_shared_from_this<TargetRelay> {
 public:
  // Chunks of the stream's chunk size that one read of the target fills at most.
  static constexpr std::size_t BLOCK_CHUNKS = 4;

  // What the uplink task tells the connection, in order.
  struct Report {
    enum class Kind { Written, Ended, TimedOut, Failed } kind = Kind::Written;
    std::size_t bytes = 0;             // Written: payload bytes of the frames just written
    boost::system::error_code error;   // Failed: the write's error
  };

  // The client's frames for the target; nullopt is its FIN, after everything before it.
  using UplinkChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<protocol::Frame>)>;
  using ReportChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Report)>;
  // The target's data in chunks, with the read's error: eof (and no chunks) at its end.
  using DownlinkChannel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::vector<protocol::PayloadBuffer>)>;

  TargetRelay(boost::asio::any_io_executor loop, std::size_t chunk_size,
              std::chrono::steady_clock::duration write_timeout);

  // Connects the socket on the relay's loop (Nagle off once connected); the caller resumes on its
  // own executor. The result is the connect's error, or timed_out after `timeout`.
  boost::asio::awaitable<boost::system::error_code> connect(boost::asio::ip::tcp::endpoint endpoint,
                                                            std::chrono::steady_clock::duration timeout);
  // Starts both tasks once the stream is open.
  void start();
  // Ends the relay from any thread: closes the channels at once (failing every wait on them) and
  // the socket on its loop, with `reset` as an abortive close that the target sees as a reset.
  void close(bool reset);

  UplinkChannel to_target;
  ReportChannel reports;
  DownlinkChannel from_target;

 private:
  static boost::asio::awaitable<boost::system::error_code> connect_here(
      std::shared_ptr<TargetRelay> self, boost::asio::ip::tcp::endpoint endpoint,
      std::chrono::steady_clock::duration timeout);
  static boost::asio::awaitable<void> write_target(std::shared_ptr<TargetRelay> self);
  static boost::asio::awaitable<void> read_target(std::shared_ptr<TargetRelay> self);

  boost::asio::any_io_executor loop_;
  boost::asio::ip::tcp::socket socket_;
  std::size_t chunk_size_;
  std::chrono::steady_clock::duration write_timeout_;
};

}  // namespace zav::testserver
