#pragma once
// A two-namespace network for the stack's real-peer tests. Namespace "app" holds the harness with
// its TUN device (routes 100.64.0.0/10 into it) and the test's client sockets; namespace "server"
// holds the servers at 10.211.0.2 behind a veth pair. The harness relays every TCP connection to
// 10.211.0.2:7000 and every UDP flow to 10.211.0.2:7001. Sockets are created in a namespace by
// switching the calling thread into it for the socket() call only.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zav::netstack::e2e {

inline bool can_run_namespace_tests() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

inline bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `make_socket` with the calling thread inside namespace `ns`.
template <typename F>
int in_namespace(const std::string& ns, F make_socket) {
  int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (target >= 0 && home >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
    fd = make_socket();
    if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // the thread must not stay in the namespace
  }
  if (target >= 0) ::close(target);
  if (home >= 0) ::close(home);
  return fd;
}

class Topology {
 public:
  // `tag` keeps names unique per topology; extra harness arguments go to `harness_args`.
  Topology(const std::string& tag, const std::string& harness_args) {
    const std::string id = std::to_string(getpid()) + tag;
    app = "zavnsa" + id;
    server = "zavnss" + id;
    const std::string veth_app = "zna" + id, veth_server = "zns" + id;
    ok_ = shell("ip netns add " + app) && shell("ip netns add " + server) &&
          shell("ip link add " + veth_app + " netns " + app + " type veth peer name " + veth_server + " netns " +
                server) &&
          shell("ip -n " + app + " addr add 10.211.0.1/24 dev " + veth_app) &&
          shell("ip -n " + server + " addr add 10.211.0.2/24 dev " + veth_server) &&
          shell("ip -n " + app + " link set " + veth_app + " up") &&
          shell("ip -n " + server + " link set " + veth_server + " up") && shell("ip -n " + app + " link set lo up") &&
          shell("ip -n " + server + " link set lo up") && start_harness(harness_args) &&
          shell("ip -n " + app + " link set zt0 up mtu 1280") &&
          shell("ip -n " + app + " addr add 10.77.77.2/32 dev zt0") &&
          shell("ip -n " + app + " route add 100.64.0.0/10 dev zt0");
  }

  ~Topology() {
    if (harness_ > 0) {
      ::kill(harness_, SIGTERM);
      int status = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(harness_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(harness_, SIGKILL);
          ::waitpid(harness_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      harness_exit_ = status;
    }
    shell("ip netns del " + app);
    shell("ip netns del " + server);
  }

  bool ok() const { return ok_; }

  std::string app;
  std::string server;

 private:
  bool start_harness(const std::string& extra) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string binary = std::string(ZAV_BINARY_DIR) + "/tools/netstack_harness/netstack_harness";
    const std::string command = "exec ip netns exec " + app + " " + binary +
                                " --tun zt0 --tcp-target 10.211.0.2:7000 --udp-target 10.211.0.2:7001 " + extra;
    harness_ = ::fork();
    if (harness_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Wait for "READY".
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find("READY") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
      char buffer[64];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return harness_ > 0 && line.find("READY") != std::string::npos;
  }

  bool ok_ = false;
  pid_t harness_ = -1;
  int harness_exit_ = 0;
};

}  // namespace zav::netstack::e2e
