#include "common/unicode.h"

#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <vector>

namespace zav {
namespace {

constexpr UChar32 kReplacementCharacter = 0xFFFD;

// ICU's entry points carry its version in their names (u_strToLower is a macro for
// u_strToLower_72); the library is opened by the same version.
#define ZAV_ICU_SYMBOL(name) ZAV_ICU_QUOTE(name)
#define ZAV_ICU_QUOTE(name) #name

// The three conversions, from ICU's common library, opened the first time text needs them: most
// names are ASCII, and a process that never meets another name never maps the library (about
// 0.6 MiB resident once loaded). Null members when the library or a symbol is missing.
struct IcuCalls {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUTF8) to_utf8 = nullptr;

  IcuCalls() {
    void* library = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    from_utf8 = reinterpret_cast<decltype(from_utf8)>(::dlsym(library, ZAV_ICU_SYMBOL(u_strFromUTF8WithSub)));
    to_lower = reinterpret_cast<decltype(to_lower)>(::dlsym(library, ZAV_ICU_SYMBOL(u_strToLower)));
    to_utf8 = reinterpret_cast<decltype(to_utf8)>(::dlsym(library, ZAV_ICU_SYMBOL(u_strToUTF8)));
  }
  bool complete() const { return from_utf8 != nullptr && to_lower != nullptr && to_utf8 != nullptr; }
};

const IcuCalls& icu() {
  static const IcuCalls calls;  // the library stays open for the process's life
  return calls;
}

// Runs an ICU conversion that fills `out`, growing it once to the length the first try reports.
template <typename Out, typename Convert>
bool convert(std::vector<Out>& out, Convert convert_into) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = convert_into(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

std::string lower_case_with_icu(std::string_view utf8) {
  const IcuCalls& calls = icu();
  if (!calls.complete()) return std::string();
  std::vector<UChar> text(utf8.size());
  const bool decoded = convert(text, [&calls, utf8](UChar* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    calls.from_utf8(out, capacity, &length, utf8.data(), static_cast<int32_t>(utf8.size()), kReplacementCharacter,
                    nullptr, status);
    return length;
  });
  std::vector<UChar> lowered(text.size());
  const bool cased = decoded && convert(lowered, [&calls, &text](UChar* out, int32_t capacity, UErrorCode* status) {
    return calls.to_lower(out, capacity, text.data(), static_cast<int32_t>(text.size()), "", status);
  });
  std::vector<char> encoded(lowered.size() * 3);
  const bool encoded_ok =
      cased && convert(encoded, [&calls, &lowered](char* out, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        calls.to_utf8(out, capacity, &length, lowered.data(), static_cast<int32_t>(lowered.size()), status);
        return length;
      });
  if (!encoded_ok) return std::string();
  return std::string(encoded.begin(), encoded.end());
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  // Below U+0080 the root locale's full mapping is A-Z to a-z and nothing else.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(utf8);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  return lower_case_with_icu(utf8);
}

}  // namespace zav
