// The probe's judgement of what came back through the tunnel. The first byte picks the check, the
// rest is the answer: an accepted IP-echo answer is a 200 response within the limit whose body is
// the server's address; an accepted DNS reply carries the query's ID with the response bit set.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "client/probe_checks.h"

namespace {
constexpr std::string_view SERVER = "203.0.113.10";
constexpr std::uint16_t TRANSACTION_ID = 0x5a56;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    static const auto server = boost::asio::ip::make_address(SERVER);
    if (!zav::client::check_egress_response(answer, server)) return 0;
    const auto body = answer.find("\r\n\r\n");
    if (answer.size() > zav::client::EGRESS_RESPONSE_LIMIT || body == std::string_view::npos ||
        answer.find(SERVER, body) == std::string_view::npos || answer.find("200") > body) {
      std::abort();
    }
    return 0;
  }
  const std::vector<std::uint8_t> reply(data + 1, data + size);
  if (zav::client::dns_reply_accepted(reply, TRANSACTION_ID) &&
      (reply.size() < 12 || reply[0] != 0x5a || reply[1] != 0x56 || (reply[2] & 0x80) == 0)) {
    std::abort();
  }
  return 0;
}
