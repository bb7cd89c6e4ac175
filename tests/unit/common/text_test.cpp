// Trimming Unicode white space and reading dotted-quad IPv4 addresses.
#include "common/text.h"

#include <gtest/gtest.h>

namespace zav {
namespace {

TEST(TrimWhiteSpace, BothEndsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {" \t chrome.exe \r\n", "chrome.exe"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},                // no-break space, ideographic space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                // zero-width space is not white space
      {"  \xFF ", "\xFF"},                                     // not UTF-8: text
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(EqualsIgnoringAsciiCase, OnlyAsciiCapitalsFold) {
  EXPECT_TRUE(equals_ignoring_ascii_case("Sec-WebSocket-Accept", "sec-websocket-accept"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("Sec-WebSocket-Accep", "sec-websocket-accept"));
  EXPECT_FALSE(equals_ignoring_ascii_case("sec-websocket-accept ", "sec-websocket-accept"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));  // non-ASCII letters are not folded
}

TEST(ParseDottedQuad, FourDecimalPartsAndNothingElse) {
  EXPECT_EQ(parse_dotted_quad("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(parse_dotted_quad("0.0.0.0"), 0u);
  EXPECT_EQ(parse_dotted_quad("255.255.255.255"), 0xffffffffu);
  for (std::string_view text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..3.4", "1.2.3.x",
                                "0x1.2.3.4", "1.2.3.0004", "+1.2.3.4", "1.2.3.-4"}) {
    EXPECT_EQ(parse_dotted_quad(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zav
