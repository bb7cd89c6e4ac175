#pragma once
// The stack adapter: the bridge between raw IP packets and the userspace stack, over Asio.
//
//   IpBridge     inbound half: one packet at a time, filtered, IPv4 fragments reassembled, and
//                dispatched (TCP/ICMP to the runner, UDP to the UDP read half); outbound half:
//                the packets to write to the device.
//   TcpRunner    the one task that owns the stack and all TCP connections.
//   TcpAcceptor  established connections as (BridgedTcpStream, source, destination).
//   UdpEndpoint  UDP datagrams in (read half) and out (write half) as UdpMessage values.
//
// Every channel is bounded: packet channels hold `packet_queue` packets, the accepted-stream
// channel `flow_queue` connections. Inside the bridge senders wait for room (back-pressure); loss
// happens only at the device edge.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/stop_token.h"
#include "netstack/address.h"
#include "netstack/config.h"
#include "netstack/ip.h"
#include "protocol/payload_buffer.h"

namespace zav::netstack {

struct BridgeOptions;

namespace detail {
struct BridgeChannels;
struct StreamControl;
struct AcceptorOwner;
struct InboundOwner;
struct OutboundOwner;
}  // namespace detail

// The payload is a block the packet layer and the session hand on without copying.
struct UdpMessage {
  protocol::PayloadBuffer payload;
  SocketAddress source;
  SocketAddress destination;
};

// One accepted TCP connection as an asynchronous byte stream. Dropping it closes the connection
// gracefully (FIN after the bytes already written; later incoming bytes are discarded). Bytes move
// in blocks: take() and give() hand whole blocks over without copying them (a relay passes them on
// to a logical stream or a socket), read_some() and write_some() copy.
class BridgedTcpStream {
 public:
  BridgedTcpStream() = default;
  BridgedTcpStream(BridgedTcpStream&&) noexcept = default;
  BridgedTcpStream& operator=(BridgedTcpStream&& other) noexcept;
  ~BridgedTcpStream();

  // Up to buffer.size() received bytes; 0 at the end of the stream (or for an empty buffer);
  // connection_reset when the connection was reset, operation_aborted when the wait was cancelled.
  asio::awaitable<Result<std::size_t, boost::system::error_code>> read_some(std::span<std::uint8_t> buffer);
  // Queues up to bytes.size() bytes, waiting while the send buffer is full; broken_pipe after
  // shutdown or close, connection_reset after a reset.
  asio::awaitable<Result<std::size_t, boost::system::error_code>> write_some(std::span<const std::uint8_t> bytes);
  // Writes everything (or fails as write_some).
  asio::awaitable<Result<void, boost::system::error_code>> write_all(std::span<const std::uint8_t> bytes);
  // Moves received bytes out in whole blocks, oldest first: up to out.size() blocks, into the
  // leading elements of `out` (which must be empty). Returns the bytes moved; otherwise as
  // read_some (0 at the end of the stream or for an empty `out`).
  asio::awaitable<Result<std::size_t, boost::system::error_code>> take(std::span<protocol::PayloadBuffer> out);
  // Queues all of `block` for sending, moved in (a small one is copied), waiting while a window's
  // worth of bytes waits to go into the connection; errors as write_some, and no_buffer_space
  // when no memory was left for a copy.
  asio::awaitable<Result<void, boost::system::error_code>> give(protocol::PayloadBuffer block);
  // Ends the sending direction: FIN after the queued bytes. Reading goes on.
  void shutdown();
  // Resets the connection.
  void abort();
  // Calls `ended` once, when the application's connection has ended both ways (its end of stream
  // or reset came in, and ours went out to the stack) or this stream is dropped, whichever comes
  // first; at once when that has happened already. It runs on the runner's thread or on the one
  // that drops the stream, and must not call back into the stream.
  void on_ended(std::function<void()> ended);

  bool valid() const { return control_ != nullptr; }

 private:
  friend class TcpRunner;
  BridgedTcpStream(std::shared_ptr<detail::StreamControl> control, std::shared_ptr<detail::BridgeChannels> channels)
      : control_(std::move(control)), channels_(std::move(channels)) {}
  void release();
  // read_some copies into `bytes`, take moves into `blocks`; write_some copies from `bytes`, give
  // moves `block`.
  asio::awaitable<Result<std::size_t, boost::system::error_code>> receive(std::span<std::uint8_t> bytes,
                                                                         std::span<protocol::PayloadBuffer> blocks);
  asio::awaitable<Result<std::size_t, boost::system::error_code>> send(std::span<const std::uint8_t> bytes,
                                                                      protocol::PayloadBuffer* block);

  std::shared_ptr<detail::StreamControl> control_;
  std::shared_ptr<detail::BridgeChannels> channels_;
};

struct AcceptedTcp {
  BridgedTcpStream stream;
  SocketAddress source;       // the application's address and port
  SocketAddress destination;  // where the application connected
};

// Move-only. Dropping it refuses the connections that wait and those the runner accepts later,
// so a runner never waits for room that nobody will make.
class TcpAcceptor {
 public:
  TcpAcceptor(TcpAcceptor&&) noexcept = default;
  TcpAcceptor& operator=(TcpAcceptor&&) noexcept = default;

  // The next established connection, or nullopt once the runner has ended.
  asio::awaitable<std::optional<AcceptedTcp>> next();

 private:
  friend struct BridgeParts;
  explicit TcpAcceptor(std::shared_ptr<detail::AcceptorOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::AcceptorOwner> owner_;
};

// Writes frames to the device from the runner's own task: an error ends the runner with it.
using DeviceWriter = std::function<Result<void, IoError>(std::span<const Packet> frames)>;

class TcpRunner {
 public:
  TcpRunner(TcpRunner&&) noexcept;
  TcpRunner& operator=(TcpRunner&&) noexcept;
  ~TcpRunner();

  // Drives the stack until the bridge's inbound half is gone, then resets every connection (the
  // resets reach the outbound half before its end), ends the outbound side and closes the
  // acceptor. Call once.
  asio::awaitable<Result<void, IoError>> run();
  // Before run(): the runner writes its packets (TCP and ICMP, the resets at its end included) to
  // the device itself, one hand-off less per packet than through the outbound half, which keeps
  // the UDP half's packets and the end marker.
  void write_to_device(DeviceWriter writer);

 private:
  friend struct BridgeParts;
  struct State;
  explicit TcpRunner(std::unique_ptr<State> state);
  static TcpRunner create(std::shared_ptr<detail::BridgeChannels> channels, const BridgeOptions& options);
  std::unique_ptr<State> state_;
};

// Move-only: one task feeds the device's packets in, one send() at a time (IPv4 fragments are
// reassembled in the half's own state, without a lock).
class IpBridgeInbound {
 public:
  IpBridgeInbound(IpBridgeInbound&&) noexcept = default;
  IpBridgeInbound& operator=(IpBridgeInbound&&) noexcept = default;

  // Filters and dispatches one packet (behind its virtio header with `device_offload`), waiting
  // for room in the target channel only when it is full. IPv4 fragments are held until their
  // datagram is whole (netstack/reassembly.h), which is then dispatched as one packet; IPv6
  // fragments are dropped. Errors: an unparsable packet ("invalid IP packet: ..." of kind
  // InvalidInput) and a closed channel ("channel is closed", BrokenPipe).
  asio::awaitable<Result<void, IoError>> send(Packet packet);
  // As send(), but never waits: a packet for a full channel is dropped, as at the device edge. For
  // a device reader on a thread of its own that feeds the stack directly.
  Result<void, IoError> offer(Packet packet);
  // What dropping the half does, from any thread: the runner ends, and send() and offer() fail as
  // on a closed channel from then on.
  void close();
  // An empty packet whose storage may be reused (from packets the stack and the device are done
  // with): fill it and send() it, and the steady path allocates nothing.
  Packet buffer();

 private:
  friend class IpBridge;
  explicit IpBridgeInbound(std::shared_ptr<detail::InboundOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::InboundOwner> owner_;
};

class IpBridgeOutbound {
 public:
  // The next packet for the device, or nullopt once the runner has ended.
  asio::awaitable<std::optional<Packet>> next();
  // Appends the packets waiting (at least one, at most `limit`; waits for the first) to `batch`;
  // false once the runner has ended and nothing is left.
  asio::awaitable<bool> next_batch(std::vector<Packet>& batch, std::size_t limit);
  // Hands written packets' storage back for reuse (see IpBridgeInbound::buffer); clears `written`.
  void recycle(std::vector<Packet>& written);

 private:
  friend class IpBridge;
  explicit IpBridgeOutbound(std::shared_ptr<detail::OutboundOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::OutboundOwner> owner_;
};

class IpBridge {
 public:
  // The two halves, for two different tasks. Dropping the inbound half ends the runner.
  std::pair<IpBridgeInbound, IpBridgeOutbound> split() &&;

 private:
  friend struct BridgeParts;
  IpBridge(std::shared_ptr<detail::InboundOwner> inbound, std::shared_ptr<detail::OutboundOwner> outbound)
      : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}
  std::shared_ptr<detail::InboundOwner> inbound_;
  std::shared_ptr<detail::OutboundOwner> outbound_;
};

class UdpReadHalf {
 public:
  // The next well-formed UDP datagram; malformed ones are dropped. nullopt once the bridge's
  // inbound half is gone.
  asio::awaitable<std::optional<UdpMessage>> next();

 private:
  friend class UdpEndpoint;
  explicit UdpReadHalf(std::shared_ptr<detail::BridgeChannels> channels) : channels_(std::move(channels)) {}
  std::shared_ptr<detail::BridgeChannels> channels_;
};

class UdpWriteHalf {
 public:
  // Builds the UDP/IP packet (TTL or hop limit 20) and queues it for the device, waiting for
  // room. An empty payload sends nothing. Errors: "src or destination type unmatch" (InvalidData),
  // a build failure, "send error: channel is closed".
  asio::awaitable<Result<void, IoError>> send(UdpMessage message);

 private:
  friend class UdpEndpoint;
  explicit UdpWriteHalf(std::shared_ptr<detail::BridgeChannels> channels) : channels_(std::move(channels)) {}
  std::shared_ptr<detail::BridgeChannels> channels_;
};

class UdpEndpoint {
 public:
  std::pair<UdpReadHalf, UdpWriteHalf> split() &&;

 private:
  friend struct BridgeParts;
  explicit UdpEndpoint(std::shared_ptr<detail::BridgeChannels> channels) : channels_(std::move(channels)) {}
  std::shared_ptr<detail::BridgeChannels> channels_;
};

struct Netstack {
  IpBridge bridge;
  TcpRunner runner;
  UdpEndpoint udp;
  TcpAcceptor acceptor;
};

// Validates the configuration and builds the adapter. Its channels and tasks use `executor`.
Result<Netstack, NetstackError> build_netstack(const asio::any_io_executor& executor, const NetstackConfig& config);

// The builder under build_netstack, with the switches it offers. Exposed for tests.
struct BridgeOptions {
  NetstackConfig config;
  bool udp = true;
  bool tcp = true;
  bool icmp = true;
  std::uint64_t seed = 0;  // initial sequence number key; 0 picks a random one
};

struct BridgeParts {
  IpBridge bridge;
  std::optional<TcpRunner> runner;
  std::optional<UdpEndpoint> udp;
  std::optional<TcpAcceptor> acceptor;

  // Errors of kind InvalidInput: "ICMP requires TCP", "<channel label> capacity must be greater
  // than zero".
  static Result<BridgeParts, IoError> build(const asio::any_io_executor& executor, const BridgeOptions& options);
};

}  // namespace zav::netstack
