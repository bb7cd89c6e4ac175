// The reference server's QUIC endpoint: one socket, connections by connection ID, and the
// library's acceptance of new ones.
#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "transport/quic_connection_state.h"

namespace zav::transport {

namespace {

// The explicit length keeps zero bytes inside an ID: the bytes 41 00 42 give a key of three
// characters, where a C string would stop after the first.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// Shared by the receive loop and the callbacks of the connections, without a lock: the loop, the
// posted stop and the hand-over coroutines run on the strand.
struct QuicListener::Impl {
  asio::any_io_executor strand;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<QuicCredentials> credentials;
  std::vector<std::string> alpn;
  QuicTransportParameters parameters;
  ConnectionHandler on_connection;
  // Every connection ID a connection answers to (its own IDs and the client's first one).
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid;
  // Connections that took packets in the current receive turn.
  std::vector<std::shared_ptr<QuicConnection>> touched;
  // Set once and never cleared, so a stopped listener cannot be started again. The receive loop
  // tests it before and after each wait.
  bool stopped = false;

  // Stops receiving and ends every connection: quietly on a stop, with a close to each peer on a
  // failure.
  void end_all(const std::optional<ErrorSource>& failure) {
    // The first ending decides how the peers are treated; a stop after a failure, or the reverse,
    // changes nothing.
    if (stopped) return;
    stopped = true;
    // The loop walks a local map, so nothing an ending connection does can invalidate its
    // iterator. A connection is met once for each of its IDs, so ending it has to bear repetition.
    auto connections = std::move(by_cid);
    by_cid.clear();
    for (auto& [cid, connection] : connections) {
      auto& state = *connection->state_;
      // Both callbacks would edit by_cid through a raw pointer to this object, so they are cut
      // before the connection ends.
      state.on_cid = nullptr;
      state.on_ended = nullptr;
      if (failure) {
        state.fail_with_close(*failure);
      } else {
        state.end();
      }
    }
    boost::system::error_code ignored;
    // Comes last because the connections send through this same socket. Closing it also completes
    // the pending receive with operation_aborted, which ends the receive loop.
    socket->close(ignored);
  }

  // Walks the whole map, since a connection is stored under several IDs. erase returns the next
  // valid iterator, so the walk goes on without a skip.
  void forget(QuicConnection& connection) {
    for (auto it = by_cid.begin(); it != by_cid.end();) {
      it = it->second.get() == &connection ? by_cid.erase(it) : std::next(it);
    }
  }

  void deliver(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    ngtcp2_version_cid version_cid{};
    // A short-header packet does not state the length of its connection ID, so CID_LEN supplies
    // it. Packets that do not decode are dropped without an answer.
    if (quic().ngtcp2_pkt_decode_version_cid(&version_cid, data, len, CID_LEN) != 0) return;
    const auto known = by_cid.find(cid_key(version_cid.dcid, version_cid.dcidlen));
    if (known != by_cid.end()) {
      auto connection = known->second;  // the packet may end it
      connection->state_->on_packet(data, len, from);
      // Listed once however many packets arrive: five packets for one connection in a batch lead
      // to one flush.
      if (std::find(touched.begin(), touched.end(), connection) == touched.end()) touched.push_back(connection);
      return;
    }
    accept(data, len, from);
  }

  void accept(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    ngtcp2_pkt_hd header{};
    if (quic().ngtcp2_accept(&header, data, len) != 0) return;
    auto state = std::make_unique<QuicConnectionState>(strand, socket);
    // The reference stays good after the move below, because the move hands over the pointer and
    // leaves the object where it is.
    auto& s = *state;
    s.remote = from;
    s.credentials = credentials;
    auto connection = QuicConnection::create(std::move(state));
    if (!s.attach_tls(true, alpn)) return;

    // Until this succeeds no ID is registered, so an early return leaves by_cid as it was.
    const auto scid = s.start_library(parameters, &header);
    if (!scid) return;

    // The callback is stored in the connection's own state; a shared pointer there would form a
    // cycle and keep the connection alive for good.
    std::weak_ptr<QuicConnection> weak = connection;
    s.on_cid = [this, weak](const ngtcp2_cid& cid, bool add) {
      if (add) {
        if (auto live = weak.lock()) by_cid[cid_key(cid.data, cid.datalen)] = live;
      } else {
        by_cid.erase(cid_key(cid.data, cid.datalen));
      }
    };
    s.on_ended = [this](QuicConnection& ended) { forget(ended); };
    // The client repeats its first ID until it learns the server's, so both must lead here. They
    // are entered before the packet is processed, so that forget() finds them if that packet ends
    // the connection.
    by_cid[cid_key(header.dcid.data, header.dcid.datalen)] = connection;
    by_cid[cid_key(scid->data, scid->datalen)] = connection;

    asio::co_spawn(strand, hand_over(connection, on_connection), QuicConnectionState::fail_on_exception(connection));
    s.on_packet(data, len, from);
    touched.push_back(connection);
  }

  static asio::awaitable<void> hand_over(std::shared_ptr<QuicConnection> connection, ConnectionHandler handler) {
    // The handler sees only connections whose handshake succeeded; a failed one is let go without
    // a call.
    auto done = co_await connection->handshake();
    if (done) handler(std::move(connection));
  }
};

QuicListener::QuicListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicListener::~QuicListener() = default;

Result<std::shared_ptr<QuicListener>, ErrorSource> QuicListener::create(asio::any_io_executor strand,
                                                                        udp::endpoint bind,
                                                                        std::shared_ptr<QuicCredentials> credentials,
                                                                        std::vector<std::string> alpn,
                                                                        ConnectionHandler on_connection,
                                                                        QuicTransportParameters parameters) {
  auto impl = std::make_unique<Impl>();
  impl->parameters = parameters;
  impl->strand = strand;
  impl->socket = std::make_shared<udp::socket>(strand);
  boost::system::error_code ec;
  impl->socket->open(bind.protocol(), ec);
  // Each step runs only while ec is clear, so the error reported below is that of the first step
  // that failed.
  if (!ec && bind.address().is_v6()) impl->socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->socket->bind(bind, ec);
  if (!ec) impl->socket->non_blocking(true, ec);
  if (!ec) enlarge_buffers(*impl->socket);
  if (ec) return unexpected(ErrorSource("QUIC listener " + bind.address().to_string(), ErrorSource::from_error_code(ec)));
  impl->credentials = std::move(credentials);
  impl->alpn = std::move(alpn);
  impl->on_connection = std::move(on_connection);
  return std::shared_ptr<QuicListener>(new QuicListener(std::move(impl)));
}

udp::endpoint QuicListener::local_endpoint() const {
  boost::system::error_code ec;
  return impl_->socket->local_endpoint(ec);
}

void QuicListener::start() {
  // A receive loop that threw ends every connection, each telling its peer, instead of leaving
  // them to idle out.
  asio::co_spawn(impl_->strand, receive_loop(shared_from_this()), [self = shared_from_this()](std::exception_ptr thrown) {
    if (thrown) self->impl_->end_all(task_failure(thrown));
  });
}

asio::awaitable<void> QuicListener::receive_loop(std::shared_ptr<QuicListener> self) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
  udp::endpoint from;
  auto& impl = *self->impl_;
  while (!impl.stopped) {
    auto [ec, n] = co_await impl.socket->async_receive_from(asio::buffer(buffer), from, as_tuple);
    if (impl.stopped || ec == asio::error::operation_aborted) break;
    // Other receive errors do not end the loop, so trouble with one peer leaves the rest served.
    if (ec) continue;
    impl.deliver(buffer.data(), n, from);
    QuicConnectionState::drain(*impl.socket, buffer, [&impl](const std::uint8_t* data, std::size_t len,
                                                             const udp::endpoint& sender) {
      impl.deliver(data, len, sender);
    });
    // Each connection the batch reached answers it at once.
    auto touched = std::move(impl.touched);
    impl.touched.clear();
    for (auto& connection : touched) connection->state_->flush();
  }
}

// Returns before the stop has taken effect; the posted task holds the listener alive until it has
// run.
void QuicListener::stop() {
  asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->end_all(std::nullopt); });
}

}  // namespace zav::transport
