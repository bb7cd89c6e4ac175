#pragma once
// The services the server answers itself, inside the tunnel, so that tests and the demo need
// nothing outside the machine: the probe's IP-echo service, the client-policy endpoint and a DNS
// responder. Pure functions of the request bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/options.h"

namespace zav::testserver {

// The largest HTTP request head the virtual services read before giving up on a stream.
inline constexpr std::size_t MAX_HTTP_REQUEST_LEN = 8192;

// Whether `request` holds a complete request head (it contains CR LF CR LF).
bool http_request_complete(std::string_view request);

// The IP-echo answer: "HTTP/1.1 200 OK" with the egress address as the body; a request that is
// not a GET gets 400.
std::string ip_echo_response(std::string_view request, const ip::address& egress);

// GET /v1/client-policy: 200 with the policy JSON, or 404 when there is none; other requests 404.
std::string client_policy_response(std::string_view request, const std::optional<std::string>& policy_json);

struct DnsSettings {
  ip::address_v4 default_answer;
  const std::vector<DomainMapping>* table = nullptr;  // names with an IPv4 address answer with it
  FaultSetting fault;
};

// The reply to one DNS query, or nullopt when the query is malformed or the fault mode keeps
// silent. A query of type A, class IN is answered with one A record; other types get no answer.
std::optional<std::vector<std::uint8_t>> dns_reply(std::span<const std::uint8_t> query, const DnsSettings& settings);

}  // namespace zav::testserver
