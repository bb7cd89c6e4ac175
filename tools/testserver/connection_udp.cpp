#include "testserver/connection_state.h"

#include "protocol/udp_fragment.h"

namespace zav::testserver {

void Connection::retire(const std::shared_ptr<Association>& association) {
  association->closed = true;
  boost::system::error_code ignored;
  association->socket.close(ignored);
  associations_.erase(association->id);
  retired_associations_.add(association->id);
}

asio::awaitable<void> Connection::close_association(std::shared_ptr<Association> association, PublicErrorCode code) {
  retire(association);
  co_await send(make_frame(FrameType::UdpClose, association->id, epoch_, code_payload(code_value(code))));
}

std::shared_ptr<Association> Connection::find_association(const Frame& frame) {
  if (const auto found = associations_.find(frame.object_id()); found != associations_.end()) return found->second;
  if (!retired_associations_.contains(frame.object_id())) {
    violation(std::string(protocol::frame_type_label(frame.type())) + " for unknown " +
              association_name(frame.object_id()));
  }
  return nullptr;
}

asio::awaitable<void> Connection::on_udp_open(const Frame& frame) {
  const std::uint64_t id = frame.object_id();
  if (id % 2 == 0 || associations_.contains(id) || retired_associations_.contains(id)) {
    co_return violation("UDP_OPEN for " + association_name(id) + " (IDs must be odd and unused)");
  }
  if (frame.offset() != epoch_) {
    co_return violation("UDP_OPEN epoch " + std::to_string(frame.offset()) + ", expected " + std::to_string(epoch_));
  }
  auto target = protocol::TargetAddress::decode(frame.payload());
  if (!target) co_return violation("UDP_OPEN target: " + target.error().message());

  auto association = std::make_shared<Association>(id, executor_);
  associations_.emplace(id, association);
  if (associations_.size() > MAX_LIVE_ASSOCIATIONS) {
    co_return co_await close_association(association, PublicErrorCode::LimitExceeded);
  }
  const TargetDecision decision = decide_udp_target(options_, *target);
  if (decision.kind == TargetDecision::Kind::Denied) {
    log(association_name(id) + " to " + describe_target(*target) + " denied: " + decision.reason);
    co_return co_await close_association(association, PublicErrorCode::TargetDenied);
  }
  debug(association_name(id) + ": open " + describe_target(*target));
  if (options_.fault.kind == Fault::MalformedDatagrams && datagram_plane()) {
    co_await send_malformed_datagrams(options_.fault.code);
  }
  if (decision.kind == TargetDecision::Kind::Virtual) {
    association->dns = true;
    co_return;
  }
  const udp::endpoint endpoint(decision.endpoint.address(), decision.endpoint.port());
  boost::system::error_code ec;
  association->socket.open(endpoint.protocol(), ec);
  if (!ec) association->socket.connect(endpoint, ec);
  if (!ec) association->socket.non_blocking(true, ec);
  if (ec) co_return co_await close_association(association, PublicErrorCode::ConnectFailed);
  asio::co_spawn(executor_, relay_udp_downlink(shared_from_this(), association), asio::detached);
}

asio::awaitable<bool> Connection::send_datagram(std::shared_ptr<Association> association,
                                                std::vector<std::uint8_t> payload) {
  const std::uint64_t identity = association->next_identity++;
  if (datagram_plane()) co_return co_await send_fragments(association->id, identity, payload);
  co_return co_await send(make_frame(FrameType::UdpDatagram, association->id, identity, std::move(payload)));
}

asio::awaitable<void> Connection::relay_udp_downlink(std::shared_ptr<Connection> self,
                                                     std::shared_ptr<Association> association) {
  std::vector<std::uint8_t> buffer(protocol::MAX_FRAME_PAYLOAD_LEN);
  for (;;) {
    auto [ec, n] = co_await association->socket.async_receive(asio::buffer(buffer), as_tuple);
    if (association->closed || self->stopped_) co_return;
    if (ec == asio::error::connection_refused) continue;  // an ICMP answer to an earlier datagram
    if (ec) co_return co_await self->close_association(association, PublicErrorCode::ConnectFailed);
    std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    const bool datagram_sent = co_await self->send_datagram(association, std::move(datagram));
    if (!datagram_sent) co_return;
  }
}

asio::awaitable<void> Connection::on_udp_datagram(Frame frame) {
  auto association = find_association(frame);
  if (!association) co_return;
  if (datagram_plane()) co_return violation("control UDP_DATAGRAM while QUIC DATAGRAMs carry the datagrams");
  if (frame.offset() <= association->last_client_identity) {
    co_return violation("UDP_DATAGRAM identity " + std::to_string(frame.offset()) + " on " +
                        association_name(association->id) + " does not grow (last " +
                        std::to_string(association->last_client_identity) + ")");
  }
  if (frame.payload().size() > MAX_UDP_DATAGRAM_LEN) co_return violation("UDP_DATAGRAM larger than 65507 bytes");
  association->last_client_identity = frame.offset();
  co_await on_client_datagram(association, frame.offset(), frame.payload());
}

asio::awaitable<void> Connection::on_client_datagram(std::shared_ptr<Association> association, std::uint64_t,
                                                     std::span<const std::uint8_t> payload) {
  if (association->dns) {
    const DnsSettings settings{options_.dns_answer, &options_.domains, options_.fault};
    auto reply = dns_reply(payload, settings);
    if (!reply) {
      debug(association_name(association->id) + ": DNS query not answered");
      co_return;
    }
    co_await send_datagram(association, std::move(*reply));
    co_return;
  }
  boost::system::error_code ec;
  association->socket.send(asio::buffer(payload.data(), payload.size()), 0, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::connection_refused) {
    co_await close_association(association, PublicErrorCode::ConnectFailed);
  }
}

void Connection::on_udp_close(const Frame& frame) {
  auto association = find_association(frame);
  if (!association) return;
  if (frame.offset() != epoch_) {
    return violation("UDP_CLOSE epoch " + std::to_string(frame.offset()) + ", expected " + std::to_string(epoch_));
  }
  if (!protocol::parse_udp_close_payload(frame.payload())) return violation("UDP_CLOSE with an invalid public code");
  debug(association_name(association->id) + ": closed by the client");
  retire(association);
}

// ----- QUIC DATAGRAM data plane ---------------------------------------------------------------

// The client's DATAGRAMs: reassembled, then handled as its UDP_DATAGRAMs would be. Anything that is
// not a valid envelope is logged and dropped; the client's own threshold is not the server's.
asio::awaitable<void> Connection::read_datagrams(std::shared_ptr<Connection> self) {
  protocol::FragmentReassembler reassembler;
  auto& quic = self->stream_.quic();
  while (!self->stopped_) {
    auto received = co_await quic.receive_datagram(Clock::now() + std::chrono::seconds(1));
    if (!received || self->stopped_) co_return;
    const auto now = Clock::now();
    if (!*received) {
      reassembler.expire(now);
      continue;
    }
    auto accepted = reassembler.accept(now, **received);
    if (!accepted) {
      self->debug(std::string("DATAGRAM refused: ") + std::string(accepted.error().name()));
      continue;
    }
    if (!*accepted) continue;
    auto& datagram = **accepted;
    const auto found = self->associations_.find(datagram.association_id);
    if (found == self->associations_.end() || datagram.epoch != self->epoch_) {
      self->debug("DATAGRAM for unknown " + self->association_name(datagram.association_id));
      continue;
    }
    auto association = found->second;
    if (datagram.identity <= association->last_client_identity) continue;  // late or repeated: UDP may do that
    association->last_client_identity = datagram.identity;
    co_await self->on_client_datagram(association, datagram.identity, datagram.bytes);
  }
}

asio::awaitable<bool> Connection::send_fragments(std::uint64_t association, std::uint64_t identity,
                                                 std::span<const std::uint8_t> payload) {
  auto& quic = stream_.quic();
  const auto limit = quic.max_datagram_payload();
  if (!limit) co_return false;
  auto envelopes = protocol::encode_fragments(association, epoch_, identity, payload, *limit);
  if (!envelopes) {
    debug(association_name(association) + ": datagram cannot be fragmented: " + std::string(envelopes.error().name()));
    co_return true;
  }
  for (auto& envelope : *envelopes) {
    auto sent = co_await quic.send_datagram(std::move(envelope), Clock::now() + options_.write_timeout);
    if (!sent) co_return false;
    if (!*sent) break;  // the datagram is lost, as UDP may lose it
  }
  co_return true;
}

// --fault malformed-datagrams N: N DATAGRAMs that are no fragment envelope.
asio::awaitable<void> Connection::send_malformed_datagrams(std::uint16_t count) {
  log("sending " + std::to_string(count) + " malformed DATAGRAMs (--fault malformed-datagrams)");
  for (std::uint16_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> junk = {'J', 'U', 'N', 'K', static_cast<std::uint8_t>(i)};
    auto sent = co_await stream_.quic().send_datagram(std::move(junk), Clock::now() + options_.write_timeout);
    if (!sent || !*sent) co_return;
  }
}

}  // namespace zav::testserver
