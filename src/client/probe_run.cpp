#include "client/probe_run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/probe_checks.h"
#include "client/read_to_end.h"
#include "common/async.h"
#include "common/diagnostics.h"
#include "platform/status_output.h"
#include "protocol/target_address.h"
#include "session/stream.h"
#include "session/udp_association.h"

namespace zav::client {
namespace {

namespace asio = boost::asio;
using session::ClientError;

ErrorSource failure(std::string message) { return ErrorSource(std::move(message)); }
ErrorSource failure(const ClientError& error) { return ErrorSource(error.message(), error.cause()); }

asio::awaitable<Result<void, ErrorSource>> check_egress(const std::shared_ptr<session::ClientSession>& session,
                                                        const config::NativeConfig& config) {
  const std::string host(probe_echo_host());
  // Named arguments: g++-12 mishandles temporaries built inside a co_await expression.
  auto target = protocol::TargetAddress::domain(host, 80);
  auto stream = co_await session->open_stream(std::move(target));
  if (!stream) co_return unexpected(failure(stream.error()));
  const std::string request = egress_request(host);
  auto [write_ec, written] = co_await asio::async_write(*stream, asio::buffer(request),
                                                         asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return unexpected(failure("egress request: " + write_ec.message()));

  auto response = co_await read_to_end(*stream, EGRESS_RESPONSE_LIMIT + 1);
  stream->close();
  if (!response) co_return unexpected(failure("egress response: " + response.error().message()));
  if (auto checked = check_egress_response(*response, config.server_address.address()); !checked) {
    co_return unexpected(failure(checked.error()));
  }
  co_return Result<void, ErrorSource>();
}

asio::awaitable<Result<void, ErrorSource>> check_dns(const std::shared_ptr<session::ClientSession>& session) {
  auto target = protocol::TargetAddress::ipv4({1, 1, 1, 1}, 53);
  auto association = co_await session->open_udp_association(std::move(target));
  if (!association) co_return unexpected(failure(association.error()));
  const std::uint16_t transaction_id = probe_dns_transaction_id();
  const auto query = dns_query(transaction_id, probe_dns_question_name());
  if (auto sent = co_await association->send(query); !sent) {
    co_return unexpected(failure(sent.error()));
  }
  const auto wait = session->context()->settings.operation_timeout;
  auto reply = co_await with_timeout(association->recv(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  if (auto closed = co_await association->close(); !closed) {
    diagnostic_event(DiagnosticLevel::Debug, "UDP compatibility association cleanup failed",
                     {{"error", closed.error().full_message()}});
  }
  if (!reply) co_return unexpected(failure(ClientError::timeout("UDP roundtrip")));
  if (!*reply) co_return unexpected(failure(reply->error()));
  if (!dns_reply_accepted(**reply, transaction_id)) co_return unexpected(failure("DNS response rejected"));
  co_return Result<void, ErrorSource>();
}

asio::awaitable<Result<void, ErrorSource>> both_checks(std::shared_ptr<session::ClientSession> session,
                                                       const config::NativeConfig& config) {
  if (auto egress = co_await check_egress(session, config); !egress) co_return egress;
  co_return co_await check_dns(session);
}

}  // namespace

asio::awaitable<Result<void, ErrorSource>> run_probe_checks(std::shared_ptr<session::ClientSession> session,
                                                            const config::NativeConfig& config,
                                                            std::chrono::steady_clock::duration deadline) {
  auto outcome = co_await with_timeout(both_checks(session, config), deadline);
  if (!outcome) co_return unexpected(failure("deadline has elapsed"));
  if (!*outcome) co_return std::move(*outcome);
  platform::print_status("PROBE_OK");
  co_await session->close();
  co_return Result<void, ErrorSource>();
}

}  // namespace zav::client
