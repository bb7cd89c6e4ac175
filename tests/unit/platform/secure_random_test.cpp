#include "platform/secure_random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zav::platform {
namespace {

// Two draws differ, and a large request (more than one system call may give) is filled to its end.
TEST(SecureRandom, FillsEveryByte) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  ASSERT_TRUE(fill_secure_random(first));
  ASSERT_TRUE(fill_secure_random(second));
  EXPECT_NE(first, second);
  std::vector<std::uint8_t> large(1 << 20, 0);
  ASSERT_TRUE(fill_secure_random(large));
  EXPECT_NE(std::vector<std::uint8_t>(large.end() - 64, large.end()), std::vector<std::uint8_t>(64, 0));
  EXPECT_TRUE(fill_secure_random({}));
}

}  // namespace
}  // namespace zav::platform
