#pragma once
// Many flows through the tunnel, and more at once than the core relays: the core's resident
// memory and open descriptors, sampled from /proc while the load runs, against a bound.
#include <atomic>
#include <cstdlib>

#include "full_tunnel_fixture.h"

namespace zav::test {

using Clock = std::chrono::steady_clock;

// Short flows, each checked: `tcp HOST PORT COUNT WORKERS [ANSWER]` opens COUNT connections
// (WORKERS at a time), asks one line on each and expects the witness's answer (by default the
// reference server's address); `udp HOST PORT COUNT` sends a
// DNS query from each of COUNT new sockets (256 at a time, half a second for any answer);
// `flood HOST PORT COUNT` opens COUNT connections at once and holds them until the witness answers
// or resets them; `short HOST PORT SECONDS WORKERS` runs WORKERS clients for SECONDS, each opening
// one connection after another: a line asked, the answer read to the end, closed. Each prints its
// counts.
inline constexpr const char* LOAD = R"(import selectors, socket, sys, threading, time
kind, host, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
expected = (sys.argv[6] if len(sys.argv) > 6 else '10.202.0.1').encode()
def tcp(workers):
    results = {'answered': 0, 'failed': 0}
    lock = threading.Lock()
    def work(n):
        for _ in range(n):
            try:
                s = socket.create_connection((host, port), timeout=10)
                s.sendall(b'load\n')
                ok = s.recv(64) == expected
                s.close()
            except OSError:
                ok = False
            with lock:
                results['answered' if ok else 'failed'] += 1
    threads = [threading.Thread(target=work, args=(count // workers,)) for _ in range(workers)]
    for t in threads: t.start()
    for t in threads: t.join()
    return results
def short(seconds, workers):
    results = {'answered': 0, 'reset': 0, 'failed': 0}
    lock = threading.Lock()
    deadline = time.monotonic() + seconds
    def one():
        try:
            with socket.create_connection((host, port), timeout=10) as s:
                s.sendall(b'load\n')
                answer = b''
                while got := s.recv(64):
                    answer += got
                return 'answered' if answer == expected else 'failed'
        except (ConnectionResetError, BrokenPipeError):
            return 'reset'
        except OSError:
            return 'failed'
    def work():
        while time.monotonic() < deadline:
            outcome = one()
            with lock:
                results[outcome] += 1
    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads: t.start()
    for t in threads: t.join()
    return results
QUERY = bytes([0x5a, 0x56, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4]) + b'load' + bytes([7]) + b'example' + bytes([0, 0, 1, 0, 1])
def udp():
    answered = 0
    selector = selectors.DefaultSelector()
    for start in range(0, count, 256):
        sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(min(256, count - start))]
        for s in sockets:
            s.setblocking(False)
            s.sendto(QUERY, (host, port))
            selector.register(s, selectors.EVENT_READ)
        deadline = time.monotonic() + 0.5
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(0.05):
                if key.fileobj.recv(2048):
                    answered += 1
                selector.unregister(key.fileobj)
        for s in sockets:
            if s in selector.get_map():
                selector.unregister(s)
            s.close()
    return {'answered': answered, 'unanswered': count - answered}
def flood():
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, port))
        held.append(s)
    time.sleep(1)
    results = {'answered': 0, 'reset': 0, 'other': 0}
    for s in held:
        s.settimeout(10)
        try:
            s.sendall(b'flood\n')
            results['answered' if s.recv(64) == b'10.202.0.1' else 'other'] += 1
        except (ConnectionResetError, BrokenPipeError, ConnectionRefusedError):
            results['reset'] += 1
        except OSError:
            results['other'] += 1
        s.close()
    return results
print({'tcp': lambda: tcp(int(sys.argv[5])), 'udp': udp, 'flood': flood,
       'short': lambda: short(count, int(sys.argv[5]))}[kind]())
)";

struct Usage {
  long rss_kib = 0;
  long descriptors = 0;
};

inline Usage usage_of(pid_t pid) {
  Usage usage;
  const auto status = read_text("/proc/" + std::to_string(pid) + "/status");
  if (const auto at = status.find("VmRSS:"); at != std::string::npos) usage.rss_kib = std::stol(status.substr(at + 6));
  // Without exceptions: the sampler's thread must not end the test when a descriptor goes as it reads.
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++usage.descriptors;
  }
  return usage;
}

// The count after 'answered': in a load script's result, or -1 when it printed something else.
inline int answered_in(const std::string& outcome) {
  const auto at = outcome.find("'answered': ");
  return at == std::string::npos ? -1 : std::atoi(outcome.c_str() + at + 12);
}

// Samples a process's usage every 20 ms while it lives; keeps the peaks.
class UsageSampler {
 public:
  explicit UsageSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const auto now = usage_of(pid);
            peak_rss_ = std::max(peak_rss_.load(), now.rss_kib);
            peak_descriptors_ = std::max(peak_descriptors_.load(), now.descriptors);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~UsageSampler() {
    stop_ = true;
    thread_.join();
  }
  Usage peak() const { return {peak_rss_, peak_descriptors_}; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_rss_{0};
  std::atomic<long> peak_descriptors_{0};
  std::thread thread_;
};

class Load : public FullTunnel {
 protected:
  void SetUp() override {
    FullTunnel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::ofstream(work_ / "load.py") << LOAD;
    // Tens of thousands of connections to one target: the applications' kernels (and the
    // reference server's) may reuse a port still in TIME-WAIT.
    for (const Netns* ns : {client_.get(), server_.get()}) {
      ASSERT_EQ(ns->exec("sysctl -w net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range='1024 65535'"), 0);
    }
    start_witness({{"10.202.0.1", 7}, {DIRECT_ADDRESS, 7}});
    // A sanitizer build holds freed memory back in its quarantine (256 MiB by default); a small
    // one lets the resident size follow what the core really holds.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    core_wrapper_ = {"env", std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") +
                                "quarantine_size_mb=8"};
  }
  std::string load(const std::string& arguments) const {
    return shell_output("ip netns exec " + client_->name() + " python3 " + (work_ / "load.py").string() + " " +
                        arguments + " 2>&1");
  }
  // A connected core whose descriptors have settled: the network watch opens its socket only after
  // "CONNECTED", and an idle count taken before it would be one short.
  std::unique_ptr<CoreProcess> start_loaded_tunnel() {
    auto core = start_tunnel({"--remap", "203.0.113.90:7=10.202.0.1:7"});
    if (core) {
      auto last = usage_of(core->pid()).descriptors;
      for (int steady = 0, looks = 0; steady < 5 && looks < 50; ++looks) {
        std::this_thread::sleep_for(100ms);
        const auto now = usage_of(core->pid()).descriptors;
        steady = now == last ? steady + 1 : 0;
        last = now;
      }
    }
    return core;
  }
  // Waits until the core's descriptors are back at `idle` (UDP flows end after their idle time).
  Usage settle(pid_t pid, long idle_descriptors, std::chrono::seconds limit) const {
    auto now = usage_of(pid);
    for (const auto deadline = Clock::now() + limit; now.descriptors > idle_descriptors && Clock::now() < deadline;
         now = usage_of(pid)) {
      std::this_thread::sleep_for(200ms);
    }
    return now;
  }
  static void report(const std::string& what, const Usage& idle, const Usage& peak, const Usage& after) {
    std::cout << what << ": idle " << idle.rss_kib << " KiB / " << idle.descriptors << " fds, peak "
              << peak.rss_kib << " KiB / " << peak.descriptors << " fds, after " << after.rss_kib << " KiB / "
              << after.descriptors << " fds\n"
              << std::flush;
  }
};

// Bounds: the relays hold no descriptor of their own through the tunnel, so the count never moves
// by more than a handful. Memory is bounded by the 128 relays and the stack's connections (at most
// 4096, those in TIME-WAIT for 2 s included, which hold no buffers), whose 64 KiB buffers are
// mostly never touched; 128 MiB above idle is several times what short flows reach. Those buffers
// have mappings of their own, which go back to the system as connections end: a minute after a
// burst the resident size is within 16 MiB of its idle level (7 MiB above it measured after 30 s of
// 200 clients, against 39 MiB when the allocator kept them in its arenas).
inline constexpr long DESCRIPTOR_SLACK = 8;
inline constexpr long MEMORY_SLACK_KIB = 128 * 1024;
inline constexpr long MEMORY_RETURN_KIB = 16 * 1024;
// A sanitizer brings its own allocator, which keeps what it was given: the return of memory is the
// shipped allocator's, checked only with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SHIPPED_ALLOCATOR = false;
#elif defined(__has_feature)
inline constexpr bool SHIPPED_ALLOCATOR = !(__has_feature(address_sanitizer) || __has_feature(thread_sanitizer));
#else
inline constexpr bool SHIPPED_ALLOCATOR = true;
#endif
inline constexpr auto BURST_QUIET = std::chrono::seconds(60);

}  // namespace zav::test
