#pragma once
// Network namespaces for end-to-end tests: each created with a unique name (with
// the pid), removed by its destructor; ScopedNetns moves the calling thread into one for a scope,
// so sockets, TUN devices and helper processes made there belong to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zav::test {

inline bool can_build_networks() { return ::geteuid() == 0 && ::access("/dev/net/tun", F_OK) == 0; }

#define ZAV_REQUIRE_NETWORK_PRIVILEGES()                                            \
  if (!::zav::test::can_build_networks()) {                            \
    GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun";             \
  }

// Runs a shell command; returns its exit status.
inline int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Runs a shell command and returns its standard output.
inline std::string shell_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk;
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
    ::pclose(pipe);
  }
  return output;
}

class Netns {
 public:
  explicit Netns(const std::string& tag) : name_("zavp-" + std::to_string(::getpid()) + "-" + tag) {
    shell("ip netns del " + name_);
    created_ = shell("ip netns add " + name_) == 0 && ip("link set lo up");
  }
  ~Netns() {
    if (created_) shell("ip netns del " + name_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  // `ip <arguments>` inside the namespace; true on success.
  bool ip(const std::string& arguments) const { return shell("ip -n " + name_ + " " + arguments) == 0; }
  std::string ip_output(const std::string& arguments) const {
    return shell_output("ip -n " + name_ + " " + arguments + " 2>&1");
  }
  // Any command inside the namespace; its exit status.
  int exec(const std::string& command) const { return shell("ip netns exec " + name_ + " " + command); }

 private:
  std::string name_;
  bool created_ = false;
};

// Links two namespaces with a veth pair and gives each end an address (CIDR) and brings it up.
inline bool link_namespaces(const Netns& a, const std::string& a_end, const std::string& a_address, const Netns& b,
                            const std::string& b_end, const std::string& b_address) {
  return a.ip("link add " + a_end + " type veth peer name " + b_end + " netns " + b.name()) &&
         a.ip("address add " + a_address + " dev " + a_end) && b.ip("address add " + b_address + " dev " + b_end) &&
         a.ip("link set " + a_end + " up") && b.ip("link set " + b_end + " up");
}

class ScopedNetns {
 public:
  explicit ScopedNetns(const Netns& target) : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int fd = ::open(("/run/netns/" + target.name()).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~ScopedNetns() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  bool entered() const { return entered_; }

 private:
  int original_;
  bool entered_ = false;
};

}  // namespace zav::test
