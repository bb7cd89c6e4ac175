/*
 * Gives Windows error codes a std::error_category whose messages come from the system, and adapts
 * the UTF-16 converters to std::wstring. Messages pass through the same conversion: the system's
 * wide text is trimmed and then narrowed to UTF-8.
 */
#include "platform/windows/win32.h"

#include "platform/windows/utf16.h"

namespace zav::platform::windows {
namespace {

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast of a pointer to a pointer. IGNORE_INSERTS is needed because no insert arguments are
    // passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The cast back to DWORD prints high codes unsigned: 0x80070005 shows as 2147942405, not as a
    // negative number.
    if (length == 0 || text == nullptr) return "system error " + std::to_string(static_cast<DWORD>(code));
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ' || view.back() == L'.')) {
      view.remove_suffix(1);
    }
    // `view` points into the system's buffer, so the copy must be made before LocalFree.
    std::string message = narrow(view);
    LocalFree(text);
    return message;
  }
};

}  // namespace

const std::error_category& win32_category() {
  // Error categories compare by address, so all codes must share this one instance.
  static const Win32Category category;
  return category;
}

std::error_code win32_error(DWORD code) { return std::error_code(static_cast<int>(code), win32_category()); }

std::wstring widen(std::string_view utf8) {
  const std::u16string wide = utf16_from_utf8(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string narrow(std::wstring_view wide) {
  // wchar_t is 16 bits on Windows, so the units are viewed in place without a copy.
  return utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace zav::platform::windows
