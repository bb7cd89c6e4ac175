#include <windows.h>

#include <string>

#include "common/unicode.h"

namespace zav {
namespace {

// The system's conversions report the length they need when given no buffer; 0 is a failure.
std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS a malformed sequence becomes U+FFFD.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

}  // namespace

// The invariant locale's lower case (the root locale's, as ICU has it on Linux).
std::string lower_case(std::string_view utf8) {
  const std::wstring text = to_wide(utf8);
  if (text.empty()) return {};
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (length <= 0) return {};
  std::wstring lowered(static_cast<std::size_t>(length), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                    lowered.data(), length, nullptr, nullptr, 0) != length) {
    return {};
  }
  return to_utf8(lowered);
}

}  // namespace zav
