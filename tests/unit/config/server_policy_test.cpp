#include "config/server_policy.h"

#include <gtest/gtest.h>

namespace zav::config {
namespace {

std::string ok_response(std::string_view body) { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body); }

TEST(ClientPolicyRequest, IsTheFixedRequest) {
  EXPECT_EQ(CLIENT_POLICY_REQUEST.size(), 96u);
  EXPECT_TRUE(CLIENT_POLICY_REQUEST.starts_with("GET /v1/client-policy HTTP/1.1\r\n"));
  EXPECT_TRUE(CLIENT_POLICY_REQUEST.ends_with("Connection: close\r\n\r\n"));
}

TEST(ClientPolicyResponse, StatusMustBeExactly200) {
  struct Case {
    std::string head;
    bool accepted;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true},
      {"HTTP/1.0 200 Fine by me", true},
      {"HTTP/1.1 204 No Content", false},
      {"HTTP/1.1 2000 OK", false},
      {"HTTP/1.1 200x OK", false},
      {"HTTP/1.1  200 OK", false},  // split at single spaces: the second token is empty
      {"HTTP/1.1 200\r\nServer: x", false},
      {"HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(parse_client_policy_response(c.head + "\r\n\r\n{\"v\":1}").has_value(), c.accepted);
  }
  EXPECT_FALSE(parse_client_policy_response("HTTP/1.1 200 OK\r\n{\"v\":1}"));  // no end of the head
}

TEST(ClientPolicyResponse, BodyShape) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"v":1})", true},
      {R"({"v":1,"unknown":{"deep":[1]},"revision":9})", true},
      {R"({"v":2})", false},
      {R"({"revision":1})", false},
      {R"({"v":"1"})", false},
      {R"({"v":1,"v":1})", false},
      {R"({"v":1,"direct_domains":["a.example"],"x":{"k":1,"k":2}})", false},
      {R"({"v":1,"direct_domains":"a.example"})", false},
      {R"({"v":1,"direct_networks":[8]})", false},
      {R"({"v":1,"ad_block":"yes"})", false},
      {R"({"v":1,"revision":-1})", false},
      {R"({"v":1} trailing)", false},
      {std::string("{\"v\":1}\0garbage", 15), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_client_policy_response(ok_response(c.body)).has_value(), c.accepted);
  }
}

TEST(ClientPolicyResponse, SizeLimitCountsTheWholeResponse) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body_start = R"({"v":1,"pad":")";
  auto response_of_size = [&](std::size_t size) {
    return head + body_start + std::string(size - head.size() - body_start.size() - 2, 'p') + "\"}";
  };
  ASSERT_EQ(response_of_size(MAX_CLIENT_POLICY_RESPONSE).size(), 263168u);
  EXPECT_TRUE(parse_client_policy_response(response_of_size(MAX_CLIENT_POLICY_RESPONSE)));
  EXPECT_FALSE(parse_client_policy_response(response_of_size(MAX_CLIENT_POLICY_RESPONSE + 1)));
}

TEST(ClientPolicyResponse, NormalisesDomainsAndNetworks) {
  const auto policy = parse_client_policy_response(ok_response(R"({
      "v": 1, "revision": 42, "ad_block": true,
      "direct_domains": ["Bank.Example.COM.", "bank.example.com", "intranet", "1.2.3.4", "bad_name.example",
                         "b\u00fccher.example", "-lead.example", "bank.example.com", "ok.example"],
      "direct_networks": ["10.0.0.0/7", "10.0.0.0/8", "10.0.0.0/8", "10.1.0.0/8", "192.0.2.0/24", "192.0.2.1",
                          "2001:db8::/32", "2001:db8::/15", " 172.16.0.0/12", "bogus"],
      "disabled_transports": ["quic", "tls", "reality", "QUIC"]
  })"));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->revision, 42u);
  EXPECT_TRUE(policy->ad_block);
  // Lower case without the dot; single labels, literals and bad labels dropped; neighbours collapse.
  EXPECT_EQ(policy->direct_domains, (std::vector<std::string>{"bank.example.com", "ok.example"}));
  std::vector<std::string> networks;
  for (const auto& network : policy->direct_networks) {
    networks.push_back(network.address.to_string() + "/" + std::to_string(network.prefix_length));
  }
  EXPECT_EQ(networks, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "192.0.2.1/32", "2001:db8::/32"}));
  EXPECT_EQ(direct_ipv4_networks(*policy),
            (std::vector<Ipv4Prefix>{{0x0a000000, 8}, {0xc0000200, 24}, {0xc0000201, 32}}));
  EXPECT_EQ(policy->disabled_transports, (std::vector<std::string>{"quic", "reality"}));
}

TEST(ClientPolicyResponse, DuplicatesCollapseOnlyWhenAdjacentAndListsAreCapped) {
  std::string domains;
  for (int i = 0; i < 600; ++i) domains += "\"d" + std::to_string(i) + ".example\",\"D" + std::to_string(i) + ".example\",";
  domains += "\"d0.example\"";
  const auto policy = parse_client_policy_response(ok_response(R"({"v":1,"direct_domains":[)" + domains + "]}"));
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->direct_domains.size(), MAX_CLIENT_POLICY_ENTRIES);
  EXPECT_EQ(policy->direct_domains.front(), "d0.example");
  EXPECT_EQ(policy->direct_domains.back(), "d511.example");

  const auto repeated = parse_client_policy_response(
      ok_response(R"({"v":1,"direct_domains":["a.example","b.example","a.example"]})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->direct_domains, (std::vector<std::string>{"a.example", "b.example", "a.example"}));
}

TEST(ClientPolicyRefreshDelay, FollowsTheSchedule) {
  using std::chrono::seconds;
  const std::pair<std::uint32_t, seconds> schedule[] = {
      {0, seconds(600)}, {1, seconds(60)}, {2, seconds(60)}, {3, seconds(60)}, {4, seconds(600)}, {UINT32_MAX, seconds(600)},
  };
  for (const auto& [failures, delay] : schedule) EXPECT_EQ(client_policy_refresh_delay(failures), delay) << failures;
}

}  // namespace
}  // namespace zav::config
