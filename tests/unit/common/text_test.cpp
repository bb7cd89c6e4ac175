// Trimming Unicode white space and reading dotted-quad IPv4 addresses.
#include "common/text.h"

#include <gtest/gtest.h>

namespace zav {
namespace {

TEST(TrimWhiteSpace, BothEndsUnicodeWhiteSpaceOnly) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // written in one piece, the "a" after \xA0 would become part of the escape.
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
  // A trailing space counts as a difference, so the lengths must match as well as the letters.
  EXPECT_FALSE(equals_ignoring_ascii_case("sec-websocket-accept ", "sec-websocket-accept"));
  // The two letters differ only in their second byte, 0x84 against 0xa4. That is the same 0x20 gap
  // as between ASCII cases, so folding by that bit alone would wrongly match them.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));  // non-ASCII letters are not folded
}

TEST(ParseDottedQuad, FourDecimalPartsAndNothingElse) {
  // The first part lands in the highest byte: 1 << 24 | 2 << 16 | 3 << 8 | 4.
  EXPECT_EQ(parse_dotted_quad("1.2.3.4"), 0x01020304u);
  // Zero is a valid result, so callers must test for an empty optional and not for 0.
  EXPECT_EQ(parse_dotted_quad("0.0.0.0"), 0u);
  EXPECT_EQ(parse_dotted_quad("255.255.255.255"), 0xffffffffu);
  // A part with a leading zero is refused here, although parse_digits accepts leading zeros.
  for (std::string_view text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..3.4", "1.2.3.x",
                                "0x1.2.3.4", "1.2.3.0004", "+1.2.3.4", "1.2.3.-4"}) {
    EXPECT_EQ(parse_dotted_quad(text), std::nullopt) << text;
  }
}

// Both parsers stop at the bound without overflowing, however many digits follow.
TEST(ParseDecimal, DigitsUpToTheBound) {
  EXPECT_EQ(parse_digits("0", 5), 0u);
  // Leading zeros add nothing to the value, so five digits still give 80.
  EXPECT_EQ(parse_digits("00080", 65535), 80u);
  EXPECT_EQ(parse_digits("65535", 65535), 65535u);
  EXPECT_EQ(parse_digits("18446744073709551615", UINT64_MAX), UINT64_MAX);
  for (std::string_view text : {"", "65536", "+1", "-1", "1 ", "0x10", "99999999999999999999999"}) {
    EXPECT_EQ(parse_digits(text, 65535), std::nullopt) << text;
  }
  EXPECT_EQ(parse_digits("7", 5), std::nullopt);  // a single digit above the bound
  // This is 2^64, one above the largest value. Wrapping arithmetic would turn it into 0, which is
  // within the bound.
  EXPECT_EQ(parse_digits("18446744073709551616", UINT64_MAX), std::nullopt);
}

// Reading stops at whichever fault comes first. In "12a" that is the letter. In "99999999999x" the
// first nine digits still fit under 4294967295 and the tenth exceeds it, so the size is reported
// before the x is reached.
TEST(ParseDecimal, UnsignedReportsTheFirstFaultInReadingOrder) {
  struct Case {
    std::string_view text;
    // Empty marks a case that must fail, and only then is the error text compared.
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  const Case cases[] = {
      {"443", 443, ""},
      {"+443", 443, ""},
      {"4294967295", 4294967295u, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999x", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_unsigned(c.text, UINT32_MAX);
    if (c.value) {
      EXPECT_EQ(parsed, *c.value) << c.text;
    } else {
      // An assertion, because the error may be read only when parsing has failed.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace zav
