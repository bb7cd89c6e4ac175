// conn_rate: TCP connections per second, each one connect, one small request, one small answer and
// the close (the server closes first, the client reads the end of the stream, then closes); also the
// round trip of small requests on one open connection and a given number of open flows held still.
//
//   conn_rate server IP:PORT [THREADS]           answers until killed
//   conn_rate client IP:PORT SECONDS [THREADS]   prints "conns/s <rate> failed <count>"
//   conn_rate echo IP:PORT                       echoes every connection until its peer closes
//   conn_rate rtt IP:PORT COUNT                  COUNT request/answer round trips on one connection
//                                                to an echo server, 5 ms apart; prints
//                                                "rtt_us median <m> p90 <p> max <x>"
//   conn_rate hold IP:PORT TCP UDP SECONDS       opens TCP connections to an echo server (each
//                                                checked by one round trip) and UDP sockets that
//                                                send one datagram each, keeps them open for
//                                                SECONDS, prints "held tcp <n> udp <n>"
//
// Each client thread runs connections one after another, so THREADS is the number in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MESSAGE = 64;

bool parse_endpoint(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1 && out.sin_port != 0;
}

bool exchange(int fd, bool client) {
  char buffer[MESSAGE] = {};
  if (client && ::send(fd, buffer, MESSAGE, MSG_NOSIGNAL) != static_cast<ssize_t>(MESSAGE)) return false;
  std::size_t got = 0;
  while (got < MESSAGE) {
    ssize_t n = ::recv(fd, buffer + got, MESSAGE - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  if (!client) return ::send(fd, buffer, MESSAGE, MSG_NOSIGNAL) == static_cast<ssize_t>(MESSAGE);
  return ::recv(fd, buffer, 1, 0) == 0;  // the server's close
}

// A client socket with 5 s send and receive time-outs and no Nagle delay.
int client_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int nodelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  return fd;
}

int listen_on(const sockaddr_in& address) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return -1;
  }
  return listener;
}

int serve(const sockaddr_in& address, unsigned threads) {
  int listener = listen_on(address);
  if (listener < 0) return 1;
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

int echo(const sockaddr_in& address) {
  int listener = listen_on(address);
  if (listener < 0) return 1;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    std::thread([fd] {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    }).detach();
  }
}

// One request and its echo on an open connection.
bool round_trip(int fd) {
  char buffer[MESSAGE] = {};
  if (::send(fd, buffer, MESSAGE, MSG_NOSIGNAL) != static_cast<ssize_t>(MESSAGE)) return false;
  for (std::size_t got = 0; got < MESSAGE;) {
    ssize_t n = ::recv(fd, buffer + got, MESSAGE - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

int run_rtt(const sockaddr_in& address, int count) {
  int fd = client_socket();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!round_trip(fd)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  if (micros.empty()) {
    std::fprintf(stderr, "no round trip\n");
    return 1;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("rtt_us median %.0f p90 %.0f max %.0f\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10],
              micros.back());
  return 0;
}

int hold(const sockaddr_in& address, int tcp, int udp, double seconds) {
  std::vector<int> open;
  int tcp_held = 0;
  int udp_held = 0;
  for (int i = 0; i < tcp; ++i) {
    int fd = client_socket();
    open.push_back(fd);
    tcp_held += ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && round_trip(fd);
  }
  for (int i = 0; i < udp; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    open.push_back(fd);
    char datagram[MESSAGE] = {};
    udp_held += ::sendto(fd, datagram, MESSAGE, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                static_cast<ssize_t>(MESSAGE);
  }
  std::printf("held tcp %d udp %d\n", tcp_held, udp_held);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (int fd : open) ::close(fd);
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
        int fd = client_socket();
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
  const bool known = mode == "server" || mode == "echo" || ((mode == "client" || mode == "rtt") && argc > 3) ||
                     (mode == "hold" && argc > 5);
  if (!known || !parse_endpoint(argv[2], address)) {
    std::fprintf(stderr,
                 "usage: %s server IP:PORT [THREADS] | client IP:PORT SECONDS [THREADS] | echo IP:PORT |"
                 " rtt IP:PORT COUNT | hold IP:PORT TCP UDP SECONDS\n",
                 argv[0]);
    return 2;
  }
  if (mode == "echo") return echo(address);
  if (mode == "rtt") return run_rtt(address, std::atoi(argv[3]));
  if (mode == "hold") return hold(address, std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  if (mode == "server") return serve(address, argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 4);
  return run_client(address, std::atof(argv[3]), argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1);
}
