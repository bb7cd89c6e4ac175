// Long real-peer transfers (label slow): 256 MiB each way through the stack, content checked.
#include "peers.h"

namespace zav::netstack::e2e {
namespace {

class NetstackLongTransfer : public ::testing::TestWithParam<bool> {};

TEST_P(NetstackLongTransfer, QuarterGibibyteEachWayIsIntact) {
  if (!can_run_namespace_tests()) GTEST_SKIP() << "needs root and /dev/net/tun";
  Topology topology(GetParam() ? "so" : "s", GetParam() ? "--offload" : "");
  ASSERT_TRUE(topology.ok());
  Servers servers(topology.server);
  ASSERT_TRUE(servers.ok());
  Fd up = connect_from(topology, "100.64.8.8", 443);
  ASSERT_TRUE(up.valid());
  EXPECT_TRUE(echo_round_trip(up.get(), 256u << 20));
}

INSTANTIATE_TEST_SUITE_P(Devices, NetstackLongTransfer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

}  // namespace
}  // namespace zav::netstack::e2e
