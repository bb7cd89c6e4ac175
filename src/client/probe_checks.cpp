#include "client/probe_checks.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/utf8.h"

namespace zav::client {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view probe_echo_host() { return ZAV_PROBE_ECHO_HOST; }
std::string_view probe_dns_question_name() { return ZAV_PROBE_DNS_NAME; }
std::uint16_t probe_dns_transaction_id() { return ZAV_PROBE_DNS_TRANSACTION_ID; }

std::string egress_request(std::string_view host) {
  return "GET / HTTP/1.0\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
}

Result<void, std::string> check_egress_response(std::string_view response, const boost::asio::ip::address& server) {
  if (response.size() > EGRESS_RESPONSE_LIMIT) return unexpected(std::string("egress response limit"));
  if (first_invalid_utf8(response) != std::string_view::npos) return unexpected(std::string("egress response is not valid UTF-8"));
  const auto header_end = response.find("\r\n\r\n");
  if (header_end == std::string_view::npos) return unexpected(std::string("egress response format"));

  std::string_view status_line = response.substr(0, response.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < status_line.size();) {
    while (i < status_line.size() && is_space(status_line[i])) ++i;
    std::size_t end = i;
    while (end < status_line.size() && !is_space(status_line[end])) ++end;
    if (end > i) words.push_back(status_line.substr(i, end - i));
    i = end;
  }
  if (words.size() < 2 || words[1] != "200") return unexpected(std::string("egress status"));

  const std::string body(trim(response.substr(header_end + 4)));
  boost::system::error_code ec;
  const auto egress = boost::asio::ip::make_address(body, ec);
  if (ec) return unexpected("invalid IP address syntax: " + ec.message());
  if (egress != server) return unexpected(std::string("egress differs from VPS"));  // [sic]
  return {};
}

std::vector<std::uint8_t> dns_query(std::uint16_t transaction_id, std::string_view name) {
  std::vector<std::uint8_t> query(12, 0);
  store_be16(query.data(), transaction_id);
  store_be16(query.data() + 2, 0x0100);
  store_be16(query.data() + 4, 1);
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    query.push_back(static_cast<std::uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  query.push_back(0);
  for (std::uint8_t byte : {0, 1, 0, 1}) query.push_back(byte);
  return query;
}

bool dns_reply_accepted(std::span<const std::uint8_t> reply, std::uint16_t transaction_id) {
  return reply.size() >= 12 && load_be16(reply.data()) == transaction_id && (reply[2] & 0x80) != 0 &&
         (reply[3] & 0x0f) == 0 && load_be16(reply.data() + 6) != 0;
}

}  // namespace zav::client
