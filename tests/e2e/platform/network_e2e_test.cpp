// Socket protection, physical interface discovery and the DNS guard in networks of the test's own
// namespaces.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "common/byte_order.h"
#include "platform/status_output.h"
#include "netns.h"
#include "packet/ipv6_reject.h"
#include "platform/dns_guard.h"
#include "platform/network_helper.h"
#include "platform/socket_protection.h"
#include "platform/tun_adapter.h"
#include "test_sockets.h"

namespace zav::platform {
namespace {

using namespace std::chrono_literals;
using namespace test;
using namespace ::zav::test;

// Waits up to `milliseconds` for one datagram; returns its text or "" when none came.
std::string receive_text(const Socket& socket, int milliseconds = 300) {
  // The timeout stays on the socket after the call. A check that expects silence takes this whole
  // time.
  socket.set_timeout(milliseconds);
  char buffer[256];
  const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// A socket that belongs to `ns` (a socket keeps the namespace it was made in).
std::unique_ptr<Socket> socket_in(const Netns& ns, int family, int type) {
  // The scope covers creation only. A non-null result does not prove that socket() worked; callers
  // learn that from the bind that follows.
  ScopedNetns inside(ns);
  return inside.entered() ? std::make_unique<Socket>(family, type) : nullptr;
}

// core has two ways out: left0 (default route, metric 10) and right0 (default route, metric 100).
// Behind each is a namespace that owns 198.51.100.7.
class TwoPathNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZAV_REQUIRE_NETWORK_PRIVILEGES();
    ASSERT_TRUE(core_.created() && left_.created() && right_.created());
    ASSERT_TRUE(link_namespaces(core_, "left0", "10.61.0.1/24", left_, "peer0", "10.61.0.2/24"));
    ASSERT_TRUE(link_namespaces(core_, "right0", "10.62.0.1/24", right_, "peer0", "10.62.0.2/24"));
    // Both sides own the same address, so whichever receiver gets a datagram shows which path it
    // took.
    ASSERT_TRUE(left_.ip("address add 198.51.100.7/32 dev lo") && right_.ip("address add 198.51.100.7/32 dev lo"));
    // Linux prefers the lower metric, so unpinned traffic leaves through left0.
    ASSERT_TRUE(core_.ip("route add default via 10.61.0.2 dev left0 metric 10"));
    ASSERT_TRUE(core_.ip("route add default via 10.62.0.2 dev right0 metric 100"));
  }

  Netns core_{"core"};
  Netns left_{"left"};
  Netns right_{"right"};
};

TEST_F(TwoPathNetworkTest, ProtectedSocketLeavesThroughItsInterface) {
  // The receivers are made before the thread enters core, and keep listening in their own
  // namespaces afterwards.
  const auto left_receiver = socket_in(left_, AF_INET, SOCK_DGRAM);
  const auto right_receiver = socket_in(right_, AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(left_receiver && right_receiver);
  ASSERT_TRUE(bind_to(*left_receiver, ipv4_address("198.51.100.7", 5000)));
  ASSERT_TRUE(bind_to(*right_receiver, ipv4_address("198.51.100.7", 5000)));

  ScopedNetns in_core(core_);
  ASSERT_TRUE(in_core.entered());
  const auto target = ipv4_address("198.51.100.7", 5000);
  // The control case: without protection the datagram follows metric 10 to the left.
  ASSERT_TRUE(send_to(Socket(AF_INET, SOCK_DGRAM), target, "routed"));
  EXPECT_EQ(receive_text(*left_receiver), "routed");

  Socket pinned(AF_INET, SOCK_DGRAM);
  // Interface names resolve in the calling thread's namespace, so this lookup works only after
  // entering core.
  const SocketProtector protector(::if_nametoindex("right0"));
  ASSERT_TRUE(protector.protect(pinned.get()));
  ASSERT_TRUE(send_to(pinned, target, "pinned"));
  EXPECT_EQ(receive_text(*right_receiver), "pinned");
  // Nothing may arrive on the left as well; this waits the full 300 ms before it counts as
  // silence.
  EXPECT_EQ(receive_text(*left_receiver), "");
}

TEST_F(TwoPathNetworkTest, DiscoveryPicksTheBestUsableDefaultRoute) {
  ScopedNetns in_core(core_);
  ASSERT_TRUE(in_core.entered());
  // Opened while inside core, so that zav0 exists there for the metric 1 route below. The adapter
  // must stay open until the last lookup.
  auto adapter = TunAdapter::open();
  ASSERT_TRUE(adapter);
  // Better metrics on interfaces that do not count: the TUN device, loopback, a link without carrier.
  ASSERT_TRUE(core_.ip("link set zav0 up") && core_.ip("route add default dev zav0 metric 1"));
  ASSERT_TRUE(core_.ip("route add default dev lo metric 2"));
  // A veth end has carrier only while its peer is up. nocarrier1 is never brought up, so
  // nocarrier0 is up but has no link.
  ASSERT_TRUE(core_.ip("link add nocarrier0 type veth peer name nocarrier1") && core_.ip("link set nocarrier0 up") &&
              core_.ip("address add 10.63.0.1/24 dev nocarrier0"));
  ASSERT_TRUE(core_.ip("route add default via 10.63.0.2 dev nocarrier0 metric 5"));

  auto found = discover_physical_interface();
  ASSERT_TRUE(found) << found.error().full_message();
  // The default routes now have metrics 1 (zav0), 2 (lo), 5 (nocarrier0), 10 (left0) and 100
  // (right0). Choosing by metric alone would give zav0.
  EXPECT_EQ(*found, ::if_nametoindex("left0"));

  ASSERT_TRUE(core_.ip("route del default dev left0"));
  found = discover_physical_interface();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, ::if_nametoindex("right0"));

  // The three decoy routes are still in the table, so this checks that they are refused even when
  // nothing better remains.
  ASSERT_TRUE(core_.ip("route del default dev right0"));
  found = discover_physical_interface();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "network helper failed");
}

// core has the configured adapter and, over phys0, a resolver namespace answering on port 53.
class DnsGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZAV_REQUIRE_NETWORK_PRIVILEGES();
    ASSERT_TRUE(core_.created() && resolver_.created());
    ASSERT_TRUE(link_namespaces(core_, "phys0", "10.50.0.1/24", resolver_, "res0", "10.50.0.2/24"));
    // Without nodad the IPv6 addresses stay tentative during duplicate address detection, and the
    // bind to fd50::2 below could fail.
    ASSERT_TRUE(core_.ip("address add fd50::1/64 dev phys0 nodad") &&
                resolver_.ip("address add fd50::2/64 dev res0 nodad"));
    resolver_v4_ = socket_in(resolver_, AF_INET, SOCK_DGRAM);
    resolver_v6_ = socket_in(resolver_, AF_INET6, SOCK_DGRAM);
    other_port_ = socket_in(resolver_, AF_INET, SOCK_DGRAM);
    resolver_tcp_ = socket_in(resolver_, AF_INET, SOCK_STREAM);
    ASSERT_TRUE(resolver_v4_ && resolver_v6_ && other_port_ && resolver_tcp_);
    ASSERT_TRUE(bind_to(*resolver_v4_, ipv4_address("10.50.0.2", 53)));
    ASSERT_TRUE(bind_to(*resolver_v6_, ipv6_address("fd50::2", 53)));
    // Same host and path but port 54, to show that the guard blocks by port and does not cut the
    // link.
    ASSERT_TRUE(bind_to(*other_port_, ipv4_address("10.50.0.2", 54)));
    ASSERT_TRUE(bind_to(*resolver_tcp_, ipv4_address("10.50.0.2", 53)));
    // No one calls accept(): the kernel completes handshakes by itself, and the backlog has room
    // for the two successful connects a test makes.
    ASSERT_EQ(::listen(resolver_tcp_->get(), 4), 0);
    // From here to TearDown the test thread stays in core, so sockets, adapter and guard made by
    // the tests belong there.
    inside_.emplace(core_);
    ASSERT_TRUE(inside_->entered());
    auto opened = TunAdapter::open();
    ASSERT_TRUE(opened);
    adapter_ = *opened;
    ASSERT_TRUE(configure_tunnel_interface(adapter_->interface_index(), adapter_->name()));
  }
  void TearDown() override {
    // The adapter is released while the thread is still in core, and the thread leaves core before
    // the Netns members are destroyed.
    adapter_.reset();
    inside_.reset();
  }

  // Judges by arrival at the receiver and ignores the send result, because a guarded send may
  // already fail locally. A colon in the address selects IPv6.
  bool udp_query_arrives(const Socket& receiver, const char* address, std::uint16_t port) {
    if (std::string_view(address).find(':') != std::string_view::npos) {
      send_to(Socket(AF_INET6, SOCK_DGRAM), ipv6_address(address, port), "query");
    } else {
      send_to(Socket(AF_INET, SOCK_DGRAM), ipv4_address(address, port), "query");
    }
    return receive_text(receiver) == "query";
  }

  bool tcp_connects() {
    Socket client(AF_INET, SOCK_STREAM);
    // On Linux the send timeout also bounds connect(), so a silently dropped SYN ends after 500 ms
    // with EINPROGRESS, which the test can tell from ECONNREFUSED.
    client.set_timeout(500);
    const bool connected = connect_to(client, ipv4_address("10.50.0.2", 53));
    // errno is saved at once, before the client's destructor calls close() and may change it.
    last_connect_error_ = connected ? 0 : errno;
    return connected;
  }

  bool table_listed(const std::string& table) {
    // nft is run inside core by name, so the result does not depend on the calling thread's
    // namespace. It is a substring search: pass a full, non-empty table name.
    return shell_output("ip netns exec " + core_.name() + " nft list tables").find(table) != std::string::npos;
  }

  Netns core_{"dns"};
  Netns resolver_{"resolver"};
  std::unique_ptr<Socket> resolver_v4_, resolver_v6_, other_port_, resolver_tcp_;
  std::optional<ScopedNetns> inside_;
  std::shared_ptr<TunAdapter> adapter_;
  int last_connect_error_ = 0;
};

TEST_F(DnsGuardTest, BlocksPort53OffTheAdapterUntilClosed) {
  // Both queries must work before the guard is installed, or the blocked results below would prove
  // nothing.
  ASSERT_TRUE(udp_query_arrives(*resolver_v4_, "10.50.0.2", 53));
  ASSERT_TRUE(tcp_connects());

  boost::asio::io_context io;
  auto packets = std::make_shared<PacketChannel>(io, PACKET_CHANNEL_CAPACITY);
  StopToken stop;
  // The reader needs its own thread, since it runs until cancelled. A new thread starts in its
  // creator's namespace, here core.
  auto reader = std::async(std::launch::async, run_tun_reader, stop, adapter_, packets, &packet::reject_ipv6);

  auto guard = install_dns_guard(adapter_->luid());
  ASSERT_TRUE(guard) << guard.error().full_message();
  // Copied because the guard is moved away on closing, while the name is still needed to check
  // that the table is gone.
  const std::string table = guard->table_name();
  EXPECT_TRUE(table_listed(table));
  // The rules are held by their socket alone: the rule library is gone once they are in.
  EXPECT_EQ(shell_output("grep -c libnftables /proc/" + std::to_string(::getpid()) + "/maps"), "0\n");

  EXPECT_FALSE(udp_query_arrives(*resolver_v4_, "10.50.0.2", 53));
  EXPECT_FALSE(udp_query_arrives(*resolver_v6_, "fd50::2", 53));
  EXPECT_FALSE(tcp_connects());
  EXPECT_EQ(last_connect_error_, ECONNREFUSED) << "a guarded connect is reset at once, not left to time out";
  EXPECT_TRUE(udp_query_arrives(*other_port_, "10.50.0.2", 54));

  // A query routed into the adapter passes the guard.
  ASSERT_TRUE(send_to(Socket(AF_INET, SOCK_DGRAM), ipv4_address("1.1.1.1", 53), "query"));
  // Gives the reader thread time to move the packet from the device into the channel.
  std::this_thread::sleep_for(300ms);
  bool through_adapter = false;
  while (packets->try_receive([&](boost::system::error_code, PacketBuffer packet) {
    // In an IPv4 header without options, bytes 16 to 19 are the destination address and the UDP
    // header starts at 20, which puts the destination port at 22. 0x01010101 is 1.1.1.1. The
    // results are OR-ed because the channel may hold other packets too.
    through_adapter |= load_be32(&packet[16]) == 0x01010101u && load_be16(&packet[22]) == 53;
  })) {
  }
  EXPECT_TRUE(through_adapter);
  // Must come before reader.get(), which waits for the reader to return.
  stop.cancel();
  EXPECT_TRUE(reader.get());

  std::vector<std::string> errors;
  // The recorder holds a reference to `errors`, so it is removed again below while the vector
  // still exists.
  set_status_recorder([&](std::string_view line, StatusStream) { errors.emplace_back(line); });
  close_dns_guard(std::move(*guard));
  set_status_recorder(nullptr);
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(table_listed(table));
  EXPECT_TRUE(udp_query_arrives(*resolver_v4_, "10.50.0.2", 53));
  EXPECT_TRUE(tcp_connects());
}

TEST_F(DnsGuardTest, RulesVanishWhenTheGuardIsDroppedEvenWithAChildAlive) {
  // Declared outside the block so that the name outlives the guard.
  std::string table;
  pid_t child = -1;
  {
    auto guard = install_dns_guard(adapter_->luid());
    ASSERT_TRUE(guard);
    table = guard->table_name();
    EXPECT_TRUE(table_listed(table));
    // A child started while the guard is held must not inherit what keeps the rules alive.
    char program[] = "sleep";
    // Thirty seconds keeps the child alive well past the checks below; it is killed once they are
    // done.
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, program, nullptr, nullptr, argv, environ), 0);
  }
  // Leaving the block ran only the guard's destructor, without close_dns_guard. A copy of its
  // socket in the child would have kept the table listed.
  EXPECT_FALSE(table_listed(table));
  EXPECT_TRUE(udp_query_arrives(*resolver_v4_, "10.50.0.2", 53));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(DnsGuardTest, RulesVanishWhenTheProcessIsKilled) {
  // The pipe carries the table name from the child and also tells the parent that the guard is in.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits this thread's namespace and holds a guard until it is killed.
    ::close(ready[0]);
    auto guard = install_dns_guard(adapter_->luid());
    // A failed install gives an empty name, so nothing is written and the parent's read returns 0.
    const std::string table = guard ? guard->table_name() : std::string();
    (void)::write(ready[1], table.data(), table.size());
    ::close(ready[1]);
    // pause() returns after a handled signal, hence the loop. The child must never fall through
    // into the rest of the test.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char name[128];
  // Blocks until the child writes or closes its end. The parent has closed its own write end,
  // otherwise a child that wrote nothing would leave this read waiting forever.
  const ssize_t got = ::read(ready[0], name, sizeof name);
  ::close(ready[0]);
  ASSERT_GT(got, 0);
  const std::string table(name, static_cast<std::size_t>(got));
  EXPECT_TRUE(table_listed(table));
  // The rules cover the whole namespace and not just their owner: the parent's queries are blocked
  // by the child's guard.
  EXPECT_FALSE(udp_query_arrives(*resolver_v4_, "10.50.0.2", 53));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Once the child can be reaped the kernel has closed its descriptors, so the table check that
  // follows does not race with its exit.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(table_listed(table));
  EXPECT_TRUE(udp_query_arrives(*resolver_v4_, "10.50.0.2", 53));
}

// The guard's library points GMP's allocator at its own functions while it works. GMP outlives
// that library when another one keeps it loaded (GnuTLS does once QUIC was tried, and a reconnect
// over QUIC then allocates through it), so it must allocate once the guard is in.
TEST_F(DnsGuardTest, GmpKeptLoadedElsewhereStillAllocatesAfterTheGuardIsIn) {
  // This handle keeps GMP loaded across the install, taking the role of the other library.
  // RTLD_LOCAL keeps its symbols out of the global scope, so the lookup below goes through the
  // handle.
  void* gmp = ::dlopen("libgmp.so.10", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(gmp, nullptr) << ::dlerror();
  auto guard = install_dns_guard(adapter_->luid());
  ASSERT_TRUE(guard) << guard.error().full_message();
  using Allocate = void* (*)(std::size_t);
  using Reallocate = void* (*)(void*, std::size_t, std::size_t);
  using Release = void (*)(void*, std::size_t);
  const auto memory_functions =
      reinterpret_cast<void (*)(Allocate*, Reallocate*, Release*)>(::dlsym(gmp, "__gmp_get_memory_functions"));
  ASSERT_NE(memory_functions, nullptr);
  Allocate allocate = nullptr;
  Reallocate reallocate = nullptr;
  Release release = nullptr;
  // Reads the allocator GMP holds now, after the install, so a pointer left behind by the guard's
  // library would show up here.
  memory_functions(&allocate, &reallocate, &release);
  void* block = allocate(64);  // a jump into the unloaded library ends the test here
  ASSERT_NE(block, nullptr);
  // GMP's release function takes the block's size as well, and it must match the allocation.
  release(block, 64);
  close_dns_guard(std::move(*guard));
  ::dlclose(gmp);
}

TEST_F(DnsGuardTest, RejectedRulesLeaveNothingBehind) {
  // Linux gives no interface the index 0, and the guard is expected to refuse it.
  const auto guard = install_dns_guard(0);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), "DNS guard filter rejected");
  // No test step created a table here, so the list must be completely empty, not just lack one
  // name.
  EXPECT_EQ(shell_output("ip netns exec " + core_.name() + " nft list tables"), "");
}

}  // namespace
}  // namespace zav::platform
