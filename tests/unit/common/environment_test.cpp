// The application data folder comes from LOCALAPPDATA whole (on Windows also outside the ANSI
// code page), and an unset or empty variable names none.
#include "common/environment.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace zav {
namespace {

#ifdef _WIN32
void set_variable(const wchar_t* value) { SetEnvironmentVariableW(L"LOCALAPPDATA", value); }
const wchar_t* const PROFILE = L"C:\\Users\\\u0416\u00e9\\AppData\\Local";
#else
void set_variable(const char* value) {
  if (value == nullptr) {
    ::unsetenv("LOCALAPPDATA");
  } else {
    ::setenv("LOCALAPPDATA", value, 1);
  }
}
const char* const PROFILE = "/home/\xd0\x96\xc3\xa9/.local";
#endif

TEST(LocalAppData, TheWholeVariableOrNone) {
  set_variable(PROFILE);
  const auto folder = local_app_data();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->native(), PROFILE);
  set_variable(nullptr);
  EXPECT_EQ(local_app_data(), std::nullopt);
#ifdef _WIN32
  set_variable(L"");
#else
  set_variable("");
#endif
  EXPECT_EQ(local_app_data(), std::nullopt);
  set_variable(nullptr);
}

}  // namespace
}  // namespace zav
