#include "common/base64.h"

#include <gtest/gtest.h>

namespace zav {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesEveryAlphabetAndPaddingMode) {
  const auto data = std::vector<std::uint8_t>{0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(base64_encode(data, Base64Alphabet::Standard, Base64Padding::Required), "+/+/AQ==");
  EXPECT_EQ(base64_encode(data, Base64Alphabet::Standard, Base64Padding::None), "+/+/AQ");
  EXPECT_EQ(base64_encode(data, Base64Alphabet::UrlSafe, Base64Padding::Required), "-_-_AQ==");
  EXPECT_EQ(base64_encode(data, Base64Alphabet::UrlSafe, Base64Padding::None), "-_-_AQ");
  EXPECT_EQ(base64_encode(bytes_of("foobar"), Base64Alphabet::Standard, Base64Padding::Required), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(bytes_of(""), Base64Alphabet::Standard, Base64Padding::Required), "");
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int length = 0; length < 40; ++length) {
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (auto padding : {Base64Padding::Required, Base64Padding::None}) {
        auto decoded = base64_decode(base64_encode(data, alphabet, padding), alphabet, padding);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, data);
      }
    }
    data.push_back(static_cast<std::uint8_t>(length * 37 + 250));
  }
}

TEST(Base64, RejectsNonCanonicalText) {
  struct Case {
    std::string_view text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  };
  const Case cases[] = {
      {"Zm9vYg", Base64Alphabet::Standard, Base64Padding::Required},     // padding missing
      {"Zm9vYg==", Base64Alphabet::Standard, Base64Padding::None},       // padding not allowed
      {"Zm9vYh==", Base64Alphabet::Standard, Base64Padding::Required},   // non-zero trailing bits
      {"Zm9vYmE=x", Base64Alphabet::Standard, Base64Padding::Required},  // bad length
      {"Zm9v=mFy", Base64Alphabet::Standard, Base64Padding::Required},   // padding in the middle
      {"Z===", Base64Alphabet::Standard, Base64Padding::Required},       // too much padding
      {"Zm9vY", Base64Alphabet::Standard, Base64Padding::None},          // one symbol left over
      {"-_-_AQ", Base64Alphabet::Standard, Base64Padding::None},         // wrong alphabet
      {"+/+/AQ", Base64Alphabet::UrlSafe, Base64Padding::None},
      {"Zm9v YmFy", Base64Alphabet::Standard, Base64Padding::None},      // white space
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base64_decode(c.text, c.alphabet, c.padding)) << c.text;
  }
}

}  // namespace
}  // namespace zav
