/*
 * Builds complete replies for HTTP and DNS requests from the request bytes and the settings passed
 * in, with no state kept between calls. The HTTP functions look only at the start of the request
 * and share one response builder. The DNS path parses the question, chooses an answer, lets the
 * fault setting alter it, and then patches a copy of the query into the reply.
 */
#include "testserver/virtual_services.h"

#include <algorithm>
#include <cctype>

#include "common/byte_order.h"

namespace zav::testserver {
namespace {

std::string http_response(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string response = "HTTP/1.1 ";
  response += status;
  response += "\r\nContent-Type: ";
  response += content_type;
  response += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  response += body;
  return response;
}

std::string not_found() { return http_response("404 Not Found", "text/plain", "not found\n"); }

constexpr std::size_t DNS_HEADER_LEN = 12;
constexpr std::uint16_t DNS_TYPE_A = 1;
constexpr std::uint16_t DNS_CLASS_IN = 1;
constexpr std::uint32_t DNS_ANSWER_TTL = 60;

// The end offset counts from the start of the query, so it is also the length of header plus
// question. For the name a.bc that is 12 + 6 + 4 = 22.
struct DnsQuestion {
  std::string name;  // dotted, lower case
  std::size_t end;   // offset after type and class
  std::uint16_t type;
  std::uint16_t klass;
};

std::optional<DnsQuestion> parse_question(std::span<const std::uint8_t> query) {
  DnsQuestion question;
  std::size_t at = DNS_HEADER_LEN;
  for (;;) {
    if (at >= query.size()) return std::nullopt;
    const std::size_t length = query[at++];
    if (length == 0) break;
    // The limit of 63 also rejects compression pointers, whose first byte is at least 0xc0. The
    // offset therefore only moves forward and the loop ends.
    if (length > 63 || at + length > query.size() || question.name.size() + length + 1 > 254) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      // Lower case lets a query in any letter case match a table entry written in lower case.
      question.name += static_cast<char>(std::tolower(query[at + i]));
    }
    at += length;
  }
  if (at + 4 > query.size()) return std::nullopt;
  question.type = load_be16(&query[at]);
  question.klass = load_be16(&query[at + 2]);
  question.end = at + 4;
  return question;
}

}  // namespace

bool http_request_complete(std::string_view request) { return request.find("\r\n\r\n") != std::string_view::npos; }

std::string ip_echo_response(std::string_view request, const ip::address& egress) {
  if (!request.starts_with("GET ")) return http_response("400 Bad Request", "text/plain", "bad request\n");
  return http_response("200 OK", "text/plain", egress.to_string());
}

std::string client_policy_response(std::string_view request, const std::optional<std::string>& policy_json) {
  // The space after the path makes the match exact: a longer path or a query string gets 404.
  if (!request.starts_with("GET /v1/client-policy ") || !policy_json) return not_found();
  return http_response("200 OK", "application/json", *policy_json);
}

std::optional<std::vector<std::uint8_t>> dns_reply(std::span<const std::uint8_t> query, const DnsSettings& settings) {
  // The length check must precede the reads of the flags and the question count below.
  if (settings.fault.kind == Fault::DnsSilent || query.size() < DNS_HEADER_LEN) return std::nullopt;
  const bool is_response = (query[2] & 0x80) != 0;
  const std::uint8_t opcode = (query[2] >> 3) & 0x0f;
  // Ignoring messages that are already responses keeps two responders from answering each other
  // endlessly.
  if (is_response || opcode != 0 || load_be16(&query[4]) != 1) return std::nullopt;
  const auto question = parse_question(query);
  if (!question) return std::nullopt;

  std::optional<ip::address_v4> answer;
  std::uint8_t rcode = 0;
  if (question->type == DNS_TYPE_A && question->klass == DNS_CLASS_IN) {
    answer = settings.default_answer;
    if (settings.table != nullptr) {
      const auto mapped = std::find_if(settings.table->begin(), settings.table->end(),
                                       [&](const DomainMapping& entry) { return entry.name == question->name; });
      if (mapped != settings.table->end()) {
        // A name mapped to an IPv6 address loses the default answer too, so the reply reports
        // success with no records.
        answer = mapped->address.is_v4() ? std::optional(mapped->address.to_v4()) : std::nullopt;
      }
    }
  }
  // Faults apply after the normal choice, so they override both the table and the default answer.
  switch (settings.fault.kind) {
    case Fault::DnsRcode:
      rcode = static_cast<std::uint8_t>(settings.fault.code);
      answer.reset();
      break;
    case Fault::DnsNoAnswer: answer.reset(); break;
    default: break;
  }

  // Copies the header and question only. Whatever followed the question, such as an EDNS record,
  // is dropped, which is why the authority and additional counts are zeroed below.
  std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question->end));
  std::uint16_t id = load_be16(&query[0]);
  // Flipping all the bits guarantees a different ID: 0x1234 becomes 0xedcb.
  if (settings.fault.kind == Fault::DnsWrongId) id = static_cast<std::uint16_t>(id ^ 0xffff);
  store_be16(&reply[0], id);
  reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, recursion desired as asked
  reply[3] = static_cast<std::uint8_t>(0x80 | rcode);              // recursion available
  store_be16(&reply[6], answer ? 1 : 0);
  store_be16(&reply[8], 0);
  store_be16(&reply[10], 0);
  if (answer) {
    // The first two bytes are a compression pointer to offset 12, where the question's name
    // starts. The four zeros before the final length are room for the TTL.
    const std::uint8_t record[] = {0xc0, 0x0c, 0, DNS_TYPE_A, 0, DNS_CLASS_IN, 0, 0, 0, 0, 0, 4};
    reply.insert(reply.end(), std::begin(record), std::end(record));
    // The TTL sits six bytes from the end only until the address is appended, so this store must
    // come first. For a.bc the finished reply is 22 + 12 + 4 = 38 bytes.
    store_be32(&reply[reply.size() - 6], DNS_ANSWER_TTL);
    const auto bytes = answer->to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  }
  return reply;
}

}  // namespace zav::testserver
