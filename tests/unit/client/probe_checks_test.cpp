#include "client/probe_checks.h"

#include <gtest/gtest.h>

namespace zav::client {
namespace {

const auto SERVER = boost::asio::ip::make_address("203.0.113.7");

TEST(ProbeChecks, EgressRequestBytes) {
  const std::string request = egress_request("ip-echo.example");
  EXPECT_EQ(request, "GET / HTTP/1.0\r\nHost: ip-echo.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(request.size(), 45 + std::string_view("ip-echo.example").size());
}

TEST(ProbeChecks, EgressResponses) {
  struct Case {
    const char* name;
    std::string response;
    std::string expected_error;  // empty: accepted
  };
  const Case cases[] = {
      {"trailing line feed is trimmed", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n", ""},
      {"status line words split on white space", "HTTP/1.0  200\r\n\r\n 203.0.113.7 ", ""},
      {"redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n203.0.113.7", "egress status"},
      {"no status word", "HTTP/1.1\r\n\r\n203.0.113.7", "egress status"},
      {"no blank line", "HTTP/1.1 200 OK\r\n203.0.113.7", "egress response format"},
      {"other exit", "HTTP/1.1 200 OK\r\n\r\n198.51.100.1", "egress differs from VPS"},
      {"other family", "HTTP/1.1 200 OK\r\n\r\n::ffff:203.0.113.7", "egress differs from VPS"},
      {"too long", "HTTP/1.1 200 OK\r\n\r\n" + std::string(9000, 'x'), "egress response limit"},
  };
  for (const auto& c : cases) {
    auto outcome = check_egress_response(c.response, SERVER);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), c.expected_error) << c.name;
    }
  }
  EXPECT_FALSE(check_egress_response("HTTP/1.1 200 OK\r\n\r\nnot-an-address", SERVER));
  EXPECT_FALSE(check_egress_response("HTTP/1.1 200 OK\r\n\r\n\xff", SERVER));
}

TEST(ProbeChecks, DnsQueryLayout) {
  const auto query = dns_query(0xabcd, "example.com");
  const std::vector<std::uint8_t> expected = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                              7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                                              0,    1,    0,    1};
  EXPECT_EQ(query, expected);
  EXPECT_EQ(query.size(), 16 + 13u);
}

TEST(ProbeChecks, DnsReplies) {
  std::vector<std::uint8_t> good = {0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(dns_reply_accepted(good, 0xabcd));
  auto with = [&](std::size_t index, std::uint8_t value) {
    auto reply = good;
    reply[index] = value;
    return reply;
  };
  EXPECT_FALSE(dns_reply_accepted(with(1, 0xce), 0xabcd));  // wrong ID
  EXPECT_FALSE(dns_reply_accepted(with(2, 0x01), 0xabcd));  // not a response
  EXPECT_FALSE(dns_reply_accepted(with(3, 0x83), 0xabcd));  // name error
  EXPECT_FALSE(dns_reply_accepted(with(7, 0x00), 0xabcd));  // no answer
  EXPECT_FALSE(dns_reply_accepted({good.begin(), good.begin() + 11}, 0xabcd));
}

}  // namespace
}  // namespace zav::client
