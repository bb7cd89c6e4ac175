// The discovery output as an index, shared by every backend.
#include <gtest/gtest.h>

#include "platform/network_helper.h"

namespace zav::platform {
namespace {

// Accepted indexes run from 1 to 16777215 (0xFFFFFF). 0 and 16777216 are well-formed numbers
// outside that range and give PhysicalIndexRejected, while 4294967296 does not even fit 32 bits
// and is a Parse error.
TEST(NetworkHelperTest, PhysicalInterfaceIndexParsing) {
  struct Case {
    const char* output;
    std::uint32_t index;  // 0: an error of `kind`
    // Not looked at in rows with a nonzero index, which leave it as {}.
    PlatformErrorKind kind;
    const char* message;
  } cases[] = {
      {"12", 12, {}, ""},
      {"+12", 12, {}, ""},
      {"16777215", 16777215, {}, ""},
      {"", 0, PlatformErrorKind::Parse, "cannot parse integer from empty string"},
      {"+", 0, PlatformErrorKind::Parse, "invalid digit found in string"},
      {"-1", 0, PlatformErrorKind::Parse, "invalid digit found in string"},
      {"12a", 0, PlatformErrorKind::Parse, "invalid digit found in string"},
      {"4294967296", 0, PlatformErrorKind::Parse, "number too large to fit in target type"},
      {"0", 0, PlatformErrorKind::PhysicalIndexRejected, "physical interface index rejected"},
      {"16777216", 0, PlatformErrorKind::PhysicalIndexRejected, "physical interface index rejected"},
      {"4294967295", 0, PlatformErrorKind::PhysicalIndexRejected, "physical interface index rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto index = parse_physical_interface_index(c.output);
    // 0 can mark the failing rows because it is itself a rejected index, so no successful row
    // needs it.
    if (c.index != 0) {
      ASSERT_TRUE(index);
      EXPECT_EQ(*index, c.index);
    } else {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().kind(), c.kind);
      EXPECT_EQ(index.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zav::platform
