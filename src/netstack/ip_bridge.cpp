// The IP bridge: the device's packets in (filtered, IPv4 fragments reassembled, dispatched to the
// runner or the UDP read half) and out, the UDP halves, and the building of the whole adapter.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "netstack/bridge.h"
#include "netstack/bridge_channels.h"
#include "netstack/instant.h"
#include "netstack/udp_wire.h"

namespace zav::netstack {

using detail::AWAIT;

// --- IpBridge ----------------------------------------------------------------------------------

std::pair<IpBridgeInbound, IpBridgeOutbound> IpBridge::split() && {
  return {IpBridgeInbound(std::move(inbound_)), IpBridgeOutbound(std::move(outbound_))};
}

namespace {

// Where an inbound packet goes: its channel, or nullptr when it was filtered out or is a fragment
// of a datagram not yet whole (`packet` is then the whole datagram).
Result<detail::PacketChannel*, IoError> route_inbound(detail::InboundOwner& owner, Packet& packet) {
  detail::BridgeChannels& ch = *owner.channels;
  if (packet.empty()) return nullptr;
  auto ip = parse_ip_packet(ch.ip_packet(packet));
  if (!ip) {
    return unexpected(IoError{IoErrorKind::InvalidInput, "invalid IP packet: " + std::string(to_string(ip.error()))});
  }
  const bool allowed = address_usable(ip->source) && address_usable(ip->destination);
  if (!allowed) {
    if (detail::diagnostics_on()) {
      diagnostic_event(DiagnosticLevel::Trace, "IP packet " + ip->source.to_string() + " -> " +
                                                   ip->destination.to_string() + " (allowed? false) throwing away");  // [sic]
    }
    return nullptr;
  }
  detail::PacketChannel* target = nullptr;
  const std::uint8_t protocol = ip->protocol;
  if (protocol == PROTOCOL_UDP && ch.udp_enabled) target = &ch.inbound_udp;
  if ((protocol == PROTOCOL_TCP || protocol == PROTOCOL_ICMP || protocol == PROTOCOL_ICMPV6) && ch.tcp_enabled) {
    target = &ch.inbound_tcp;
  }
  if (target && ip->fragment) {
    // IPv4 fragments are held until their datagram is whole, which then goes on as one packet
    // (behind a zero virtio header with device_offload: its checksum gets verified downstream).
    // IPv6 fragments are dropped: nothing reassembles them.
    if (ip->family != IpFamily::V4) {
      target = nullptr;
    } else {
      auto whole = owner.reassembler.add(ch.ip_packet(packet), *ip, Clock::now());
      if (!whole) return nullptr;
      packet = std::move(*whole);  // `ip` looked into the fragment: not used from here on
    }
  }
  if (!target && detail::diagnostics_on()) {
    diagnostic_event(DiagnosticLevel::Trace, "tun IP packet ignored (protocol: " + std::to_string(protocol) + ")");  // [sic]
  }
  return target;
}

IoError inbound_closed() { return IoError{IoErrorKind::BrokenPipe, "channel is closed"}; }

}  // namespace

asio::awaitable<Result<void, IoError>> IpBridgeInbound::send(Packet packet) {
  auto target = route_inbound(*owner_, packet);
  if (!target) co_return unexpected(std::move(target.error()));
  if (*target == nullptr) co_return Result<void, IoError>{};
  const auto refused = co_await detail::send_packet(**target, std::move(packet));
  if (refused) co_return unexpected(inbound_closed());
  if (*target == &owner_->channels->inbound_tcp) owner_->channels->runner_wake->notify();
  co_return Result<void, IoError>{};
}

Result<void, IoError> IpBridgeInbound::offer(Packet packet) {
  auto target = route_inbound(*owner_, packet);
  if (!target) return unexpected(std::move(target.error()));
  if (*target == nullptr) return {};
  if (!(*target)->try_send(boost::system::error_code{}, std::move(packet)) && !(*target)->is_open()) {
    return unexpected(inbound_closed());
  }
  if (*target == &owner_->channels->inbound_tcp) owner_->channels->runner_wake->notify();
  return {};
}

void IpBridgeInbound::close() { owner_->close(); }

Packet IpBridgeInbound::buffer() { return owner_->channels->pool.take(); }

void IpBridgeOutbound::recycle(std::vector<Packet>& written) { owner_->channels->pool.give(written); }

asio::awaitable<std::optional<Packet>> IpBridgeOutbound::next() {
  detail::PacketChannel& channel = owner_->channels->outbound;
  auto [ec, packet] = co_await channel.async_receive(AWAIT);
  if (ec) co_return std::nullopt;
  if (packet.empty()) {  // the runner's end marker
    channel.close();
    co_return std::nullopt;
  }
  co_return std::move(packet);
}

asio::awaitable<bool> IpBridgeOutbound::next_batch(std::vector<Packet>& batch, std::size_t limit) {
  detail::PacketChannel& channel = owner_->channels->outbound;
  // The runner's end marker closes the channel: what came before it is still handed out.
  auto take = [&batch, &channel](boost::system::error_code ec, Packet packet) {
    if (ec) return;
    if (packet.empty()) {
      channel.close();
    } else {
      batch.push_back(std::move(packet));
    }
  };
  const std::size_t start = batch.size();
  while (batch.size() - start < limit && channel.try_receive(take)) {
  }
  if (batch.size() > start) co_return true;
  auto [ec, packet] = co_await channel.async_receive(AWAIT);
  take(ec, std::move(packet));
  while (batch.size() - start < limit && channel.try_receive(take)) {
  }
  co_return batch.size() > start;
}

// --- UDP ---------------------------------------------------------------------------------------

std::pair<UdpReadHalf, UdpWriteHalf> UdpEndpoint::split() && {
  return {UdpReadHalf(channels_), UdpWriteHalf(std::move(channels_))};
}

asio::awaitable<std::optional<UdpMessage>> UdpReadHalf::next() {
  constexpr unsigned DROPS_BEFORE_YIELD = 64;
  unsigned drops = 0;
  for (;;) {
    auto [ec, packet] = co_await channels_->inbound_udp.async_receive(AWAIT);
    if (ec) co_return std::nullopt;
    const char* reason = nullptr;
    auto ip = parse_ip_packet(channels_->ip_packet(packet));
    if (!ip) {
      reason = "invalid_ip";
    } else if (ip->protocol != PROTOCOL_UDP) {
      reason = "unsupported_protocol";
    } else if (auto datagram = parse_udp_datagram(*ip)) {
      UdpMessage message;
      message.payload = protocol::PayloadBuffer(datagram->payload);
      message.source = {ip->source, datagram->source_port};
      message.destination = {ip->destination, datagram->destination_port};
      co_return message;
    } else {
      reason = "invalid_udp";
    }
    diagnostic_event(DiagnosticLevel::Debug, "dropped malformed or unsupported UDP frame", {{"reason", reason}});
    if (++drops == DROPS_BEFORE_YIELD) {  // a flood of bad packets must not hold the task
      drops = 0;
      co_await asio::post(channels_->executor, asio::use_awaitable);
    }
  }
}

asio::awaitable<Result<void, IoError>> UdpWriteHalf::send(UdpMessage message) {
  if (message.payload.empty()) co_return Result<void, IoError>{};
  Packet packet;
  const std::size_t headroom = channels_->device_offload ? VIRTIO_HEADER_SIZE : 0;
  auto built = build_udp_packet(packet, message.source, message.destination, message.payload, headroom);
  if (!built) {
    if (built.error() == UdpBuildError::FamilyMismatch) {
      co_return unexpected(IoError{IoErrorKind::InvalidData, std::string(to_string(built.error()))});
    }
    co_return unexpected(IoError{IoErrorKind::InvalidInput, "writing the UDP packet: " + std::string(to_string(built.error()))});
  }
  const auto refused = co_await detail::send_packet(channels_->outbound, std::move(packet));
  if (refused) {
    co_return unexpected(IoError{IoErrorKind::BrokenPipe, "send error: channel is closed"});
  }
  co_return Result<void, IoError>{};
}

// --- building ----------------------------------------------------------------------------------

Result<BridgeParts, IoError> BridgeParts::build(const asio::any_io_executor& executor, const BridgeOptions& options) {
  if (options.icmp && !options.tcp) return unexpected(IoError{IoErrorKind::InvalidInput, "ICMP requires TCP"});
  if (options.tcp) {
    const std::pair<const char*, std::size_t> capacities[] = {
        {"TCP packet channel", options.config.packet_queue},
        {"TCP internal channel", options.config.packet_queue},
        {"TCP accepted-stream channel", options.config.flow_queue},
    };
    for (auto [label, capacity] : capacities) {
      if (capacity == 0) {
        return unexpected(IoError{IoErrorKind::InvalidInput, std::string(label) + " capacity must be greater than zero"});
      }
    }
  }
  auto channels = std::make_shared<detail::BridgeChannels>(executor, options);
  BridgeParts parts{IpBridge(std::make_shared<detail::InboundOwner>(channels),
                             std::make_shared<detail::OutboundOwner>(channels)),
                    std::nullopt, std::nullopt, std::nullopt};
  if (options.tcp) {
    parts.runner.emplace(TcpRunner::create(channels, options));
    parts.acceptor.emplace(TcpAcceptor(std::make_shared<detail::AcceptorOwner>(channels)));
  }
  if (options.udp) parts.udp.emplace(UdpEndpoint(channels));
  return parts;
}

Result<Netstack, NetstackError> build_netstack(const asio::any_io_executor& executor, const NetstackConfig& config) {
  if (auto valid = validate(config); !valid) return unexpected(valid.error());
  BridgeOptions options;
  options.config = config;
  auto parts = BridgeParts::build(executor, options);
  if (!parts) return unexpected(NetstackError::build(parts.error()));
  if (!parts->runner) return unexpected(NetstackError::invalid_config("TCP runner was not created"));
  if (!parts->udp) return unexpected(NetstackError::invalid_config("UDP socket was not created"));
  if (!parts->acceptor) return unexpected(NetstackError::invalid_config("TCP listener was not created"));
  return Netstack{std::move(parts->bridge), std::move(*parts->runner), std::move(*parts->udp),
                  std::move(*parts->acceptor)};
}

}  // namespace zav::netstack
