/*
 * Runs the TCP and UDP servers that the netstack tests talk to and offers the client calls that
 * drive them. A client connects from the app namespace, sends a one-byte command and then sends or
 * reads pattern data, while the server handles each connection on a thread of its own. Both sides
 * compute the pattern from the stream offset, so a receiver can check content without a copy of
 * what was sent. Results seen only by the server reach the tests through two public atomics. The
 * servers must be built after the topology whose namespace they use.
 */
#pragma once
// Real peers for the stack's namespace tests: TCP and UDP servers in the server namespace, client
// helpers for the app namespace, and a byte pattern that shows any reordering or corruption.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/byte_order.h"
#include "socket_address.h"
#include "topology.h"

namespace zav::netstack::e2e {

using namespace std::chrono_literals;
using test::ipv4_address;
using test::set_socket_timeouts;


inline std::uint8_t pattern_byte(std::uint64_t offset) {
  // The factor 131 is odd, so neighbouring offsets differ, and the shifted term changes the
  // sequence from one 64 KiB block to the next. Offsets 0 and 1 give 7 and 138, while offset 65536
  // gives 8 instead of 7, which exposes swapped blocks.
  return static_cast<std::uint8_t>(offset * 131 + (offset >> 16) + 7);
}

// The offset is the stream position of out[0]. Chunks of any size therefore join into the same
// stream, provided the caller advances it by the bytes already produced.
inline void fill_pattern(std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(offset + i);
}

// Sole owner of a descriptor, with -1 meaning none. Declaring the move operations removes copying,
// so two objects cannot close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Clearing the value makes a second reset, or the destructor after a reset, do nothing.
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

inline bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until EOF; returns the byte count, or -errno on an error.
inline long long drain(int fd, std::uint64_t* checked_from = nullptr, bool* intact = nullptr) {
  std::vector<std::uint8_t> buffer(65536);
  long long total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) return total;
    // The bytes counted so far are given up here. A receive timeout on the socket ends up here
    // too, as -EAGAIN.
    if (n < 0) return -errno;
    // Content is checked only when both pointers are given. The value behind checked_from is the
    // stream offset of the first byte read and is not advanced.
    if (checked_from && intact) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[static_cast<std::size_t>(i)] != pattern_byte(*checked_from + static_cast<std::uint64_t>(total + i))) {
          // The caller must start with the flag set to true, since it also limits the message to
          // the first mismatch. Reading continues afterwards, so the byte count stays complete.
          if (*intact) std::fprintf(stderr, "first wrong byte at offset %lld\n", total + i);
          *intact = false;
          break;
        }
      }
    }
    total += n;
  }
}

// Servers in the server namespace. TCP commands (first byte):
//   'E' echo until EOF, then close;  'G' + 8-byte size: send that much pattern, half-close, count
//   what still arrives;  'W' read until EOF or error, counting resets;  'R' reset at once.
// UDP: every datagram is echoed.
class Servers {
 public:
  explicit Servers(const std::string& ns) {
    listener_ = Fd(in_namespace(ns, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
    udp_ = Fd(in_namespace(ns, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in tcp_address = ipv4_address("10.211.0.2", 7000);
    sockaddr_in udp_address = ipv4_address("10.211.0.2", 7001);
    // Binding works from outside the namespace because a socket keeps the one it was created in.
    // The threads start only if every step succeeded, so after a failure the destructor has none
    // to join.
    ok_ = listener_.valid() && udp_.valid() &&
          ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&tcp_address), sizeof tcp_address) == 0 &&
          ::listen(listener_.get(), 512) == 0 &&
          ::bind(udp_.get(), reinterpret_cast<sockaddr*>(&udp_address), sizeof udp_address) == 0;
    if (!ok_) return;
    threads_.emplace_back([this] { accept_loop(); });
    threads_.emplace_back([this] { udp_loop(); });
  }

  ~Servers() {
    // The flag is set before the sockets are shut down, so that a woken loop sees it and returns.
    // The accept thread is joined before connections_ is walked, because until then it may still
    // add entries.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    ::shutdown(udp_.get(), SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    std::lock_guard guard(mutex_);
    for (auto& thread : connections_) thread.join();
  }

  bool ok() const { return ok_; }
  std::atomic<int> resets_seen{0};
  // Negative until a 'G' connection has finished; tests set it to -1 and poll until it changes.
  std::atomic<long long> bytes_after_half_close{-1};

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Bounds how long a silent client can keep its thread, and with it the destructor's join,
      // waiting.
      set_socket_timeouts(fd, 60s);
      std::lock_guard guard(mutex_);
      connections_.emplace_back([this, fd] { serve(Fd(fd)); });
    }
  }

  // Owns the connection, so each return path closes it.
  void serve(Fd connection) {
    int fd = connection.get();
    std::uint8_t command = 0;
    if (::recv(fd, &command, 1, MSG_WAITALL) != 1) return;
    if (command == 'E') {
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (!send_all(fd, buffer.data(), static_cast<std::size_t>(n))) return;
      }
      ::shutdown(fd, SHUT_WR);
      drain(fd);
    } else if (command == 'G') {
      std::uint8_t size_bytes[8];
      if (::recv(fd, size_bytes, 8, MSG_WAITALL) != 8) return;
      std::uint64_t size = load_be64(size_bytes);
      std::vector<std::uint8_t> chunk(65536);
      for (std::uint64_t sent = 0; sent < size;) {
        // The last chunk is shorter: a size of 100000 is sent as 65536 and then 34464 bytes.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
        fill_pattern(chunk.data(), n, sent);
        if (!send_all(fd, chunk.data(), n)) return;
        sent += n;
      }
      ::shutdown(fd, SHUT_WR);
      bytes_after_half_close = drain(fd);
    } else if (command == 'W') {
      if (drain(fd) == -ECONNRESET) ++resets_seen;
    } else if (command == 'R') {
      // Only the option is set here. The reset itself goes out when the connection is closed on
      // return.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
  }

  void udp_loop() {
    std::vector<std::uint8_t> buffer(65535);
    while (!stopping_) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(udp_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) {
        if (stopping_) return;
        continue;
      }
      ::sendto(udp_.get(), buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  Fd listener_;
  Fd udp_;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  // Guarded by mutex_. Finished threads stay in the list until the destructor joins them.
  std::vector<std::thread> connections_;
};

// A TCP connection from the app namespace to any address and port (all reach the TCP server).
inline Fd connect_from(const Topology& topology, const char* address, std::uint16_t port) {
  Fd fd(in_namespace(topology.app, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  if (!fd.valid()) return fd;
  set_socket_timeouts(fd.get(), 30s);
  sockaddr_in to = ipv4_address(address, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd();
  return fd;
}

// Sends `size` pattern bytes with command 'E' while reading the echo; true when intact.
inline bool echo_round_trip(int fd, std::size_t size) {
  const std::uint8_t command = 'E';
  if (!send_all(fd, &command, 1)) return false;
  bool writer_ok = true;
  // Writing needs its own thread. If one thread sent everything first, the unread echo would fill
  // the buffers, the server would block in its send and stop reading, and both sides would wait
  // for each other.
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(65536);
    for (std::size_t sent = 0; sent < size && writer_ok;) {
      std::size_t n = std::min(chunk.size(), size - sent);
      fill_pattern(chunk.data(), n, sent);
      writer_ok = send_all(fd, chunk.data(), n);
      sent += n;
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::uint64_t from = 0;
  bool intact = true;
  long long received = drain(fd, &from, &intact);
  // The writer sets writer_ok without a lock, so it may be read here only after the join.
  writer.join();
  EXPECT_TRUE(writer_ok);
  EXPECT_EQ(received, static_cast<long long>(size));
  return writer_ok && intact && received == static_cast<long long>(size);
}

inline long long download(int fd, std::uint64_t size, bool* intact, std::chrono::milliseconds pause_before_reading = 0ms) {
  // The command byte is followed by the size in big-endian order, as serve reads it: 100000
  // becomes 00 00 00 00 00 01 86 A0. The sending side stays open, so the caller can still write
  // after the download.
  std::uint8_t request[9] = {'G'};
  store_be64(request + 1, size);
  if (!send_all(fd, request, sizeof request)) return -1;
  std::this_thread::sleep_for(pause_before_reading);
  std::uint64_t from = 0;
  return drain(fd, &from, intact);
}

}  // namespace zav::netstack::e2e
