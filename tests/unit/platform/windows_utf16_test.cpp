#include "platform/windows/utf16.h"

#include <gtest/gtest.h>

namespace zav::platform::windows {
namespace {

TEST(WindowsUtf16Test, ConvertsToUtf8AndReplacesLoneSurrogates) {
  struct Case {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"chrome.exe", "chrome.exe"},
      {u"caf\u00e9", "caf\xc3\xa9"},                // two bytes
      {u"\u20ac", "\xe2\x82\xac"},                  // three bytes
      {u"\uffff", "\xef\xbf\xbf"},                  // the last code unit outside the surrogates
      {u"\xD83D\xDE00", "\xf0\x9f\x98\x80"},         // a pair: four bytes
      {u"\xDBFF\xDFFF", "\xf4\x8f\xbf\xbf"},         // U+10FFFF
      {u"a\xD800", "a\xef\xbf\xbd"},                // a high surrogate at the end
      {std::u16string(u"\xD800") + u"b", "\xef\xbf\xbd" "b"},  // a high surrogate before a non-surrogate
      {u"\xDC00\xD800", "\xef\xbf\xbd\xef\xbf\xbd"},  // low before high is no pair
      {u"\xD800\xD83D\xDE00", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // two highs: the second pairs
      {std::u16string(u"x\0y", 3), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_from_utf16(c.text), c.utf8) << ::testing::PrintToString(c.utf8);
  }
}

TEST(WindowsUtf16Test, ConvertsFromUtf8AndReplacesEachByteOutsideAValidSequence) {
  struct Case {
    std::string utf8;
    std::u16string text;
  } cases[] = {
      {"", u""},
      {"caf\xc3\xa9 \xe2\x82\xac", u"caf\u00e9 \u20ac"},
      {"\xf0\x9f\x98\x80", u"\xD83D\xDE00"},                  // four bytes: a pair
      {"\xf4\x8f\xbf\xbf", u"\xDBFF\xDFFF"},                  // U+10FFFF
      {"a\xc3", u"a\uFFFD"},                                  // cut short at the end
      {"\xe2\x82" "b", u"\uFFFD\uFFFD" "b"},                  // cut short before a character
      {"\x80", u"\uFFFD"},                                    // a lone continuation byte
      {"\xc0\x80", u"\uFFFD\uFFFD"},                          // overlong NUL
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},                // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // no five-byte form
      {std::string("x\0y", 3), std::u16string(u"x\0y", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.text) << ::testing::PrintToString(c.utf8);
  }
}

}  // namespace
}  // namespace zav::platform::windows
