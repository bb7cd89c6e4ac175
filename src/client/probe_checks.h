#pragma once
// The byte-level halves of the probe's two checks through the tunnel: the egress request and the
// judgement of its answer, the DNS query and the judgement of its reply. The I/O around them lives
// with the probe run.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zav::client {

// Build-time settings (CMake cache variables ZAV_PROBE_ECHO_HOST, ZAV_PROBE_DNS_NAME,
// ZAV_PROBE_DNS_TRANSACTION_ID).
std::string_view probe_echo_host();
std::string_view probe_dns_question_name();
std::uint16_t probe_dns_transaction_id();

inline constexpr std::size_t EGRESS_RESPONSE_LIMIT = 8192;

// "GET / HTTP/1.0\r\nHost: HOST\r\nConnection: close\r\n\r\n"
std::string egress_request(std::string_view host);

// Checks an echo answer (at most EGRESS_RESPONSE_LIMIT + 1 bytes were kept) against the server's
// address; the error is the failure's message ("egress response limit", "egress status", ...).
Result<void, std::string> check_egress_response(std::string_view response, const boost::asio::ip::address& server);

// A recursion-desired A/IN query for `name`.
std::vector<std::uint8_t> dns_query(std::uint16_t transaction_id, std::string_view name);

// A reply of at least 12 bytes with the query's ID, QR set, response code 0 and an answer.
bool dns_reply_accepted(std::span<const std::uint8_t> reply, std::uint16_t transaction_id);

}  // namespace zav::client
