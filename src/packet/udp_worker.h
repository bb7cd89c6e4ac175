#pragma once
// The UDP side of the packet loop. Datagrams are grouped into flows by (source, destination);
// each flow has one relay, through the tunnel (a UDP association) or straight out of the physical
// interface (a connected kernel socket pinned to it), fed through a queue of its own. Relays hand
// replies to the worker through one shared queue; every hand-off is non-blocking, so an overloaded
// flow loses datagrams instead of stalling the others. The queues are the only things the worker
// and its relays share, so the relays may run on another loop. A flow ends after 15 s without traffic
// either way (DNS) or 60 s (anything else).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/container/devector.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/async_event.h"
#include "common/clock.h"
#include "netstack/bridge.h"
#include "packet/flow_context.h"

namespace zav::packet {

inline constexpr std::size_t MAX_UDP_FLOWS = 128;
inline constexpr std::size_t UDP_FLOW_QUEUE = 32;
inline constexpr std::size_t UDP_REPLY_QUEUE = 128;
inline constexpr std::size_t MAX_UDP_DATAGRAM = 65535;

using FlowKey = std::pair<netstack::SocketAddress, netstack::SocketAddress>;  // source, destination

namespace detail {

// A channel's traits with a buffer that is allocated at the first message and grows with the
// messages, rather than a deque's first block ahead of them.
template <typename... Signatures>
struct GrowingBufferTraits {
  template <typename... Rebound>
  struct rebind {
    using other = GrowingBufferTraits<Rebound...>;
  };
};

template <typename R, typename... Args>
struct GrowingBufferTraits<R(boost::system::error_code, Args...)>
    : asio::experimental::channel_traits<R(boost::system::error_code, Args...)> {
  template <typename... Rebound>
  struct rebind {
    using other = GrowingBufferTraits<Rebound...>;
  };
  template <typename Element>
  struct container {
    using type = boost::container::devector<Element>;
  };
};

using GrowingUdpChannel = asio::experimental::basic_concurrent_channel<asio::any_io_executor, GrowingBufferTraits<>,
                                                                      void(boost::system::error_code, netstack::UdpMessage)>;

}  // namespace detail

// A flow's datagrams, or the worker's replies: a channel whose offers and close also move an event
// on, so that a relay can wait for its datagrams and for its association's through one event
// instead of racing a receive (rule 2 of common/async.h).
class UdpQueue : public detail::GrowingUdpChannel {
  using Channel = detail::GrowingUdpChannel;

 public:
  using Channel::Channel;

  // Queues the message without waiting; false, and the message dropped, when the queue is full or
  // closed.
  bool offer(netstack::UdpMessage message) {
    if (!try_send(boost::system::error_code(), std::move(message))) return false;
    readable_.notify();
    return true;
  }
  void close() {
    Channel::close();
    readable_.notify();
  }
  // Moves on with every offer and on close.
  AsyncEvent& readable() { return readable_; }

 private:
  AsyncEvent readable_;
};

struct UdpIdleLimits {
  std::chrono::steady_clock::duration dns = std::chrono::seconds(15);
  std::chrono::steady_clock::duration other = std::chrono::seconds(60);

  std::chrono::steady_clock::duration for_port(std::uint16_t destination_port) const {
    return destination_port == DNS_PORT ? dns : other;
  }
};

// One flow's relay: datagrams from `datagrams` go to the flow's destination; what comes back goes
// to `replies` with source and destination swapped. Ends at the idle limit, when `datagrams` is
// closed or on an error, and returns the flow's key. The idle time is measured on `clock`.
asio::awaitable<FlowKey> relay_udp_socket(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                          std::shared_ptr<UdpQueue> replies, asio::ip::udp::socket& socket,
                                          std::chrono::steady_clock::duration idle_limit,  // a connected socket
                                          const Clock& clock = steady_clock());
asio::awaitable<FlowKey> relay_udp_direct(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                          std::shared_ptr<UdpQueue> replies, std::uint32_t physical_interface,
                                          std::chrono::steady_clock::duration idle_limit);
asio::awaitable<FlowKey> relay_udp_vpn(FlowKey key, std::shared_ptr<UdpQueue> datagrams,
                                       std::shared_ptr<UdpQueue> replies,
                                       std::shared_ptr<session::ClientSession> session,
                                       std::chrono::steady_clock::duration idle_limit,
                                       const Clock& clock = steady_clock());

// Starts the relay of a new flow: (key, its datagrams, the shared replies) -> the relay.
using UdpRelayStarter = std::function<asio::awaitable<FlowKey>(FlowKey, std::shared_ptr<UdpQueue>,
                                                               std::shared_ptr<UdpQueue>)>;

// Relays every IPv4 UDP flow, up to 128 at once, each through the relay `start` gives it on a strand
// of `relay_executor`, until the read half ends ("UDP extraction stopped"), writing a reply fails
// (that error), or a relay fails unexpectedly ("UDP worker panicked").
asio::awaitable<std::string> run_udp_flows(netstack::UdpEndpoint endpoint, asio::any_io_executor relay_executor,
                                           UdpRelayStarter start);

// run_udp_flows with each flow routed through the tunnel or directly, its relay on the context's
// relay executor (beside the session).
asio::awaitable<std::string> run_udp_worker(netstack::UdpEndpoint endpoint, std::shared_ptr<const FlowContext> context,
                                            UdpIdleLimits idle = {});

}  // namespace zav::packet
