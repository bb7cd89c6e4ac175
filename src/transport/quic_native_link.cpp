/*
 * Runs the operations of a native QUIC link on the strand of its connection. The awaitable methods
 * pass a free coroutine to run_on and return what it yields, while finishing or resetting a stream
 * is posted and not waited for. Each coroutine and posted task holds its own share of the
 * connection, so the work stays valid even if the link object goes away first. Opening a stream
 * and receiving a DATAGRAM report an expected end of the wait as an empty value, and writing
 * reports it as an error code.
 */
#include "transport/quic_native_link.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/async.h"

namespace zav::transport {

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<std::optional<std::size_t>> payload_body(std::shared_ptr<QuicConnection> connection) {
  co_return connection->max_datagram_payload();
}

asio::awaitable<Result<bool, ErrorSource>> send_body(std::shared_ptr<QuicConnection> connection,
                                                     std::vector<std::uint8_t> payload, Clock::time_point deadline) {
  co_return co_await connection->send_datagram(std::move(payload), deadline);
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> receive_body(
    std::shared_ptr<QuicConnection> connection, Clock::time_point deadline, StopToken stop) {
  // A DATAGRAM taken in the instant of the stop is dropped with the session that stopped.
  auto received = co_await until_stopped(connection->receive_datagram(deadline), stop);
  // A stop is a success with an empty optional, so callers can tell it from a connection failure,
  // which arrives as an error.
  if (!received) co_return std::optional<std::vector<std::uint8_t>>();
  co_return std::move(*received);
}

asio::awaitable<Result<std::optional<std::int64_t>, ErrorSource>> open_body(std::shared_ptr<QuicConnection> connection,
                                                                             Clock::time_point deadline,
                                                                             StopToken stop) {
  auto opened = co_await connection->open_stream(deadline, stop);
  if (opened) co_return std::optional(*opened);
  // A failed open is sorted by looking at the clock and the token afterwards. Any error found once
  // the deadline has passed or the stop is set therefore counts as an ordinary end of the wait;
  // only an earlier one is returned as a failure.
  if (Clock::now() >= deadline || stop.is_cancelled()) co_return std::optional<std::int64_t>();
  co_return unexpected(std::move(opened.error()));
}

asio::awaitable<session::IoResult> read_body(std::shared_ptr<QuicConnection> connection, std::int64_t stream,
                                             std::span<std::uint8_t> out) {
  co_return co_await connection->read_some(stream, out);
}

asio::awaitable<session::IoResult> write_body(std::shared_ptr<QuicConnection> connection, std::int64_t stream,
                                              std::vector<std::uint8_t> bytes, Clock::time_point deadline,
                                              StopToken stop) {
  // The buffer points into bytes, which is a by-value parameter and so lives in this coroutine's
  // frame until the write is over.
  const asio::const_buffer buffer = asio::buffer(bytes);
  auto written =
      co_await until_stopped(with_timeout(connection->write_all(stream, std::span(&buffer, 1)), deadline - Clock::now()),
                             stop);
  if (!written) co_return session::IoResult{asio::error::operation_aborted, 0};
  if (!*written) co_return session::IoResult{asio::error::timed_out, 0};
  co_return **written;
}

}  // namespace

// The later members read connection_, not the parameter, which is already moved from. This relies
// on connection_ being declared first in the class.
QuicNativeLink::QuicNativeLink(std::shared_ptr<QuicConnection> connection)
    : connection_(std::move(connection)),
      side_(connection_->is_server() ? session::QuicRole::Server : session::QuicRole::Client),
      supports_datagrams_(connection_->peer_accepts_datagrams()) {}

asio::awaitable<std::optional<std::size_t>> QuicNativeLink::max_datagram_payload() {
  // Asked anew on each call, on the strand, unlike the two values fixed at construction.
  return run_on(connection_->get_executor(), payload_body(connection_));
}

asio::awaitable<Result<bool, ErrorSource>> QuicNativeLink::send_datagram(std::vector<std::uint8_t> payload,
                                                                          Clock::time_point deadline) {
  return run_on(connection_->get_executor(), send_body(connection_, std::move(payload), deadline));
}

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, ErrorSource>> QuicNativeLink::receive_datagram(
    Clock::time_point deadline, StopToken stop) {
  return run_on(connection_->get_executor(), receive_body(connection_, deadline, std::move(stop)));
}

void QuicNativeLink::close(std::uint64_t code, std::string reason) { connection_->post_close(code, std::move(reason)); }

asio::awaitable<Result<std::optional<std::int64_t>, ErrorSource>> QuicNativeLink::open_stream(Clock::time_point deadline,
                                                                                             StopToken stop) {
  return run_on(connection_->get_executor(), open_body(connection_, deadline, std::move(stop)));
}

// Takes neither a deadline nor a stop, so it lasts as long as the connection's read does. The
// coroutine fills the caller's memory from the strand, so out has to stay valid until the result
// is back.
asio::awaitable<session::IoResult> QuicNativeLink::read_some(std::int64_t stream, std::span<std::uint8_t> out) {
  return run_on(connection_->get_executor(), read_body(connection_, stream, out));
}

asio::awaitable<session::IoResult> QuicNativeLink::write(std::int64_t stream, std::vector<std::uint8_t> bytes,
                                                         Clock::time_point deadline, StopToken stop) {
  return run_on(connection_->get_executor(), write_body(connection_, stream, std::move(bytes), deadline, std::move(stop)));
}

// The posted task can run while a write to the same stream is suspended on the strand. A caller
// that wants its bytes ahead of the finish awaits the write first.
void QuicNativeLink::finish_stream(std::int64_t stream) {
  asio::post(connection_->get_executor(), [connection = connection_, stream]() { connection->finish_stream(stream); });
}

void QuicNativeLink::reset_stream(std::int64_t stream, std::uint64_t code) {
  asio::post(connection_->get_executor(),
             [connection = connection_, stream, code]() { connection->reset_stream(stream, code); });
}

}  // namespace zav::transport
