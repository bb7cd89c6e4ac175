#include "transport/https_tunnel.h"

#include <gtest/gtest.h>

namespace zav::transport {
namespace {

TEST(HttpsTunnelDestination, AlternateEndpointThenWebTunnelAddressThenServerAddress) {
  namespace ip = boost::asio::ip;
  const auto server = ip::make_address("203.0.113.10");
  const auto front = ip::make_address("198.51.100.7");
  const auto alternate = ip::make_address_v4("192.0.2.44");
  struct Case {
    std::optional<ip::address> web_address;
    std::optional<std::uint16_t> web_port;
    std::optional<ip::address_v4> alternate;
    ip::tcp::endpoint expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {server, 443}},
      {front, std::nullopt, std::nullopt, {front, 443}},
      {front, 8443, std::nullopt, {front, 8443}},
      {std::nullopt, 8443, std::nullopt, {server, 8443}},
      {front, 8443, alternate, {alternate, 8443}},
      {std::nullopt, std::nullopt, alternate, {alternate, 443}},
      {ip::make_address("2001:db8::5"), std::nullopt, std::nullopt, {ip::make_address("2001:db8::5"), 443}},
  };
  for (const auto& c : cases) {
    const config::WebTunnelConfig web_tunnel{"/tunnel/path", c.web_port, c.web_address};
    EXPECT_EQ(https_tunnel_destination(web_tunnel, c.alternate, server), c.expected)
        << "web address " << (c.web_address ? c.web_address->to_string() : "-") << ", alternate "
        << (c.alternate ? c.alternate->to_string() : "-");
  }
}

}  // namespace
}  // namespace zav::transport
