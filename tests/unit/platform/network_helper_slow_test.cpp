#include <gtest/gtest.h>

#include <chrono>

#include "platform/network_helper.h"

namespace zav::platform {
namespace {

TEST(NetworkHelperSlowTest, DefaultDeadlineIsThirtyFiveSeconds) {
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_network_helper("sleep 60");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "network helper timed out");
  EXPECT_GE(elapsed, std::chrono::seconds(35));
  EXPECT_LT(elapsed, std::chrono::seconds(40));
}

}  // namespace
}  // namespace zav::platform
