#include "common/unicode.h"

#include <unicode/ustring.h>

#include <vector>

namespace zav {
namespace {

constexpr UChar32 REPLACEMENT_CHARACTER = 0xFFFD;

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

}  // namespace

std::string lower_case(std::string_view utf8) {
  std::vector<UChar> text(utf8.size());
  const bool decoded = convert(text, [utf8](UChar* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    u_strFromUTF8WithSub(out, capacity, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                         REPLACEMENT_CHARACTER, nullptr, status);
    return length;
  });
  std::vector<UChar> lowered(text.size());
  const bool cased = decoded && convert(lowered, [&text](UChar* out, int32_t capacity, UErrorCode* status) {
    return u_strToLower(out, capacity, text.data(), static_cast<int32_t>(text.size()), "", status);
  });
  std::vector<char> encoded(lowered.size() * 3);
  const bool encoded_ok = cased && convert(encoded, [&lowered](char* out, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    u_strToUTF8(out, capacity, &length, lowered.data(), static_cast<int32_t>(lowered.size()), status);
    return length;
  });
  if (!encoded_ok) return std::string();
  return std::string(encoded.begin(), encoded.end());
}

}  // namespace zav
