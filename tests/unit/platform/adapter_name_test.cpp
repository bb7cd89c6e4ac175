#include "platform/adapter_name.h"

#include <gtest/gtest.h>

namespace zav::platform {
namespace {

TEST(AdapterNameTest, AcceptsShellInertInterfaceNames) {
  for (const char* name : {"zav0", "z", "tun-1.a_b", "abcdefghijklmno"}) EXPECT_TRUE(is_valid_adapter_name(name)) << name;
  for (const char* name : {"", "abcdefghijklmnop", ".", "..", "-x", "a b", "a/b", "a:b", "a'b", "a;b", "$(x)", "zav%d",
                           "tun\n0"}) {
    EXPECT_FALSE(is_valid_adapter_name(name)) << name;
  }
}

}  // namespace
}  // namespace zav::platform
