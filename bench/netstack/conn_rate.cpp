// conn_rate: TCP connections per second, each one connect, one small request, one small answer and
// the close (the server closes first, the client reads the end of the stream, then closes).
//
//   conn_rate server IP:PORT [THREADS]           answers until killed
//   conn_rate client IP:PORT SECONDS [THREADS]   prints "conns/s <rate> failed <count>"
//
// Each thread runs connections one after another, so THREADS is the number in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMessage = 64;

bool parse_endpoint(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1 && out.sin_port != 0;
}

bool exchange(int fd, bool client) {
  char buffer[kMessage] = {};
  if (client && ::send(fd, buffer, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) return false;
  std::size_t got = 0;
  while (got < kMessage) {
    ssize_t n = ::recv(fd, buffer + got, kMessage - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  if (!client) return ::send(fd, buffer, kMessage, MSG_NOSIGNAL) == static_cast<ssize_t>(kMessage);
  return ::recv(fd, buffer, 1, 0) == 0;  // the server's close
}

int serve(const sockaddr_in& address, unsigned threads) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([listener] {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int nodelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        exchange(fd, false);
        ::close(fd);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return 0;
}

int run_client(const sockaddr_in& address, double seconds, unsigned threads) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int nodelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && exchange(fd, true);
        ::close(fd);
        ++(ok ? done : failed);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("conns/s %.0f failed %ld\n", static_cast<double>(done) / elapsed, failed.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in address{};
  const std::string mode = argc > 2 ? argv[1] : "";
  if ((mode != "server" && mode != "client") || !parse_endpoint(argv[2], address) || (mode == "client" && argc < 4)) {
    std::fprintf(stderr, "usage: %s server IP:PORT [THREADS] | client IP:PORT SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  if (mode == "server") return serve(address, argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 4);
  return run_client(address, std::atof(argv[3]), argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1);
}
