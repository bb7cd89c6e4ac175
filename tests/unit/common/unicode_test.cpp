// Full Unicode lower-casing: what an application entry of the split rules and a process name are
// compared in.
#include "common/unicode.h"

#include <gtest/gtest.h>

namespace zav {
namespace {

TEST(LowerCase, FullUnicodeInTheRootLocale) {
  const struct {
    const char* text;
    const char* lowered;
  } cases[] = {
      {"Chrome.EXE", "chrome.exe"},
      {"", ""},
      {"\xC3\x84" "rger.exe", "\xC3\xA4" "rger.exe"},          // Ä → ä
#ifdef _WIN32
      // The system maps one character at a time: no final sigma, and İ (whose one-character
      // lower case differs between the system's tables) is left out.
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ → σασ
#else
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ → σας: final sigma
      {"\xC4\xB0", "i\xCC\x87"},                                // İ → i and a combining dot above
#endif
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                         // fullwidth A → fullwidth a
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},                       // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.lowered) << c.text;
}

}  // namespace
}  // namespace zav
