// netstack_harness: runs the userspace stack on a TUN device in the current network namespace and
// relays every accepted TCP connection and every UDP flow to one fixed local address with ordinary
// kernel sockets (through the packet layer's relays). Tests and benchmarks route real
// applications into the TUN device and reach real servers through the stack.
//
//   netstack_harness --tun NAME --tcp-target IP:PORT [--udp-target IP:PORT] [--mtu N]
//                    [--tcp-window BYTES] [--drop-percent P] [--threads N] [--offload]
//                    [--relay-buffer BYTES]
//
// The device is created (or attached) with IFF_TUN | IFF_NO_PI; addresses, routes and the link
// state are left to the caller. --offload adds IFF_VNET_HDR with checksum and TCP segmentation
// offloads: the kernel hands over and takes TCP super-segments of up to 64 KiB. "READY" on stdout
// means the device is open and the stack runs.
// --drop-percent drops that share of packets in each direction at random (a test hook for loss).
// SIGINT or SIGTERM ends the run.
#include <malloc.h>
// The kernel header names a struct member `class`, a keyword in C++: renamed for this include.
#define class virtio_class
#include <linux/virtio_net.h>
#undef class
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "netstack/bridge.h"
#include "netstack/virtio_header.h"
#include "packet/tcp_worker.h"
#include "packet/udp_worker.h"
#include "platform/linux/tun_device.h"

namespace {

namespace asio = boost::asio;
using namespace zav::netstack;

// The stack writes and reads the kernel's virtio header itself; it must agree with this system's.
static_assert(sizeof(virtio_net_hdr) == VIRTIO_HEADER_SIZE);
static_assert(VIRTIO_NET_HDR_F_NEEDS_CSUM == virtio::NEEDS_CHECKSUM && VIRTIO_NET_HDR_F_DATA_VALID == virtio::DATA_VALID);
static_assert(VIRTIO_NET_HDR_GSO_TCPV4 == virtio::GSO_TCP_V4 && VIRTIO_NET_HDR_GSO_TCPV6 == virtio::GSO_TCP_V6 &&
              VIRTIO_NET_HDR_GSO_ECN == virtio::GSO_ECN);

// Packets moved per wake-up in each direction before other tasks get their turn.
constexpr std::size_t BATCH = 64;
using asio::ip::tcp;
using asio::ip::udp;
constexpr auto AWAIT = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string tun;
  std::optional<tcp::endpoint> tcp_target;
  std::optional<udp::endpoint> udp_target;
  NetstackConfig config;
  unsigned drop_percent = 0;
  unsigned threads = 1;
  std::size_t relay_buffer = 64 * 1024;  // how much a TCP relay reads from its socket at once
};

template <typename Endpoint>
std::optional<Endpoint> parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(text.substr(0, colon), ec);
  unsigned port = 0;
  auto port_text = text.substr(colon + 1);
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec || err != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return Endpoint(address, static_cast<std::uint16_t>(port));
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--offload") {  // the one option without a value
      options.config.device_offload = true;
      continue;
    }
    if (++i == argc) return std::nullopt;
    std::string value = argv[i];
    auto number = [&value]() { return std::stoul(value); };
    if (key == "--tun") {
      options.tun = value;
    } else if (key == "--tcp-target") {
      options.tcp_target = parse_endpoint<tcp::endpoint>(value);
      if (!options.tcp_target) return std::nullopt;
    } else if (key == "--udp-target") {
      options.udp_target = parse_endpoint<udp::endpoint>(value);
      if (!options.udp_target) return std::nullopt;
    } else if (key == "--mtu") {
      options.config.mtu = number();
    } else if (key == "--tcp-window") {
      options.config.tcp_window = static_cast<std::uint32_t>(number());
    } else if (key == "--drop-percent") {
      options.drop_percent = static_cast<unsigned>(number());
    } else if (key == "--relay-buffer") {
      options.relay_buffer = std::max<std::size_t>(1, number());
    } else if (key == "--threads") {
      options.threads = std::max(1u, static_cast<unsigned>(number()));
    } else {
      return std::nullopt;
    }
  }
  if (options.tun.empty() || options.tun.size() >= IFNAMSIZ || !options.tcp_target) {
    return std::nullopt;
  }
  return options;
}

class LossHook {
 public:
  explicit LossHook(unsigned percent) : percent_(percent) {}
  bool drop() {
    if (percent_ == 0) return false;
    std::lock_guard guard(mutex_);
    return std::uniform_int_distribution<unsigned>(0, 99)(random_) < percent_;
  }

 private:
  unsigned percent_;
  std::mutex mutex_;
  std::mt19937 random_{std::random_device{}()};
};

// Each wake-up reads every waiting packet (up to BATCH) with plain non-blocking reads.
asio::awaitable<void> tun_reader(std::shared_ptr<asio::posix::stream_descriptor> device, IpBridgeInbound inbound,
                                 std::shared_ptr<LossHook> loss) {
  std::vector<std::uint8_t> buffer(VIRTIO_HEADER_SIZE + MAX_IP_PACKET_SIZE);
  for (;;) {
    auto [ec] = co_await device->async_wait(asio::posix::descriptor_base::wait_read, AWAIT);
    if (ec) co_return;  // closed
    for (std::size_t i = 0; i < BATCH; ++i) {
      ssize_t n = ::read(device->native_handle(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EBADF) co_return;
        if (errno != EAGAIN) std::fprintf(stderr, "TUN read failed: %s\n", std::strerror(errno));
        break;
      }
      if (loss->drop()) continue;
      Packet packet = inbound.buffer();
      packet.assign(buffer.begin(), buffer.begin() + n);
      auto sent = co_await inbound.send(std::move(packet));
      if (!sent) std::fprintf(stderr, "inbound packet refused: %s\n", sent.error().message.c_str());
    }
  }
}

// Writes whatever the stack has ready back to back.
asio::awaitable<void> tun_writer(std::shared_ptr<asio::posix::stream_descriptor> device, IpBridgeOutbound outbound,
                                 std::shared_ptr<LossHook> loss) {
  std::vector<Packet> batch;
  batch.reserve(BATCH);
  for (;;) {
    outbound.recycle(batch);
    const bool more = co_await outbound.next_batch(batch, BATCH);
    if (!more) co_return;
    for (const Packet& packet : batch) {
      if (loss->drop()) continue;
      for (;;) {
        if (::write(device->native_handle(), packet.data(), packet.size()) >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EBADF) co_return;
        if (errno == EAGAIN) {
          auto [ec] = co_await device->async_wait(asio::posix::descriptor_base::wait_write, AWAIT);
          if (ec) co_return;
          continue;
        }
        std::fprintf(stderr, "TUN write failed: %s\n", std::strerror(errno));
        break;
      }
    }
  }
}

asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket, tcp::endpoint target) {
  auto [ec] = co_await socket.async_connect(target, AWAIT);
  co_return ec;
}

asio::awaitable<void> relay_tcp(AcceptedTcp accepted, tcp::endpoint target, std::size_t relay_buffer) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await zav::with_timeout(connect_socket(socket, target), std::chrono::seconds(10));
  if (!connected || *connected) {
    accepted.stream.abort();
    co_return;
  }
  co_await zav::packet::relay_tcp_socket(accepted.stream, socket, relay_buffer);
}

asio::awaitable<void> accept_loop(TcpAcceptor acceptor, tcp::endpoint target, std::size_t relay_buffer) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await acceptor.next();
    if (!accepted) co_return;
    asio::co_spawn(executor, relay_tcp(std::move(*accepted), target, relay_buffer), asio::detached);
  }
}

// UDP: the packet layer's flows, each relayed through a kernel socket connected to the target.
asio::awaitable<zav::packet::FlowKey> relay_udp_to(udp::endpoint target, zav::packet::FlowKey key,
                                                   std::shared_ptr<zav::packet::UdpQueue> datagrams,
                                                   std::shared_ptr<zav::packet::UdpQueue> replies) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.open(target.protocol(), error);
  if (!error) socket.connect(target, error);
  if (error) co_return key;
  const auto idle_limit = zav::packet::UdpIdleLimits{}.for_port(key.second.port);
  auto ended = co_await zav::packet::relay_udp_socket(std::move(key), std::move(datagrams), std::move(replies),
                                                      socket, idle_limit);
  co_return ended;
}

asio::awaitable<void> udp_loop(UdpEndpoint endpoint, udp::endpoint target) {
  auto start = [target](zav::packet::FlowKey key, std::shared_ptr<zav::packet::UdpQueue> datagrams,
                        std::shared_ptr<zav::packet::UdpQueue> replies) {
    return relay_udp_to(target, std::move(key), std::move(datagrams), std::move(replies));
  };
  auto executor = co_await asio::this_coro::executor;
  const auto ended = co_await zav::packet::run_udp_flows(std::move(endpoint), std::move(executor), std::move(start));
  std::fprintf(stderr, "UDP relays ended: %s\n", ended.c_str());
}

asio::awaitable<void> run_stack(TcpRunner runner, asio::io_context& io) {
  auto result = co_await runner.run();
  if (!result) std::fprintf(stderr, "runner failed: %s\n", result.error().message.c_str());
  co_await zav::sleep_for(std::chrono::milliseconds(100));  // let the relays see their resets
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --tun NAME --tcp-target IP:PORT [--udp-target IP:PORT] [--mtu N] [--tcp-window BYTES] "
                 "[--drop-percent P] [--threads N] [--offload] [--relay-buffer BYTES]\n",
                 argv[0]);
    return 2;
  }
  // Connections come and go by the thousand, each with its buffers: keep freed heap for reuse
  // instead of handing it back to the kernel and faulting it in again for the next one.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto tun = zav::platform::linux_backend::create_tun_device(options->tun, options->config.device_offload);
  if (!tun) {
    std::fprintf(stderr, "opening the TUN device: %s\n", tun.error().full_message().c_str());
    return 1;
  }
  asio::io_context io;
  // Every object the tasks use is owned by the tasks themselves, so that the io_context's
  // shutdown destroys them while its services still exist.
  auto device = std::make_shared<asio::posix::stream_descriptor>(io, tun->release());
  auto netstack = build_netstack(io.get_executor(), options->config);
  if (!netstack) {
    std::fprintf(stderr, "%s\n", netstack.error().message().c_str());
    return 1;
  }
  auto loss = std::make_shared<LossHook>(options->drop_percent);
  auto [inbound, outbound] = std::move(netstack->bridge).split();
  // Shutdown is orderly: closing the device ends the reader, whose inbound half ends the runner,
  // which resets every stream and closes the acceptor and the outbound side; then the loop stops.
  asio::co_spawn(io, run_stack(std::move(netstack->runner), io), asio::detached);
  asio::co_spawn(io, tun_reader(device, std::move(inbound), loss), asio::detached);
  asio::co_spawn(io, tun_writer(device, std::move(outbound), loss), asio::detached);
  asio::co_spawn(io, accept_loop(std::move(netstack->acceptor), *options->tcp_target, options->relay_buffer), asio::detached);
  if (options->udp_target) {
    asio::co_spawn(io, udp_loop(std::move(netstack->udp), *options->udp_target), asio::detached);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([device](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    device->close(ignored);
  });
  std::printf("READY\n");
  std::fflush(stdout);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < options->threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();
  return 0;
}
