#pragma once
// Strict JSON for every document the core reads: one value, white space around it allowed, valid
// UTF-8 strings, no repeated key in any object; and object shapes with exactly the known keys.
// Errors are the reader's description of the fault, used as-is in the callers' messages.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zav::config {

using Json = nlohmann::json;

Result<Json, std::string> parse_strict_json(std::string_view text);

// Overwrites every string value in `document` (iteratively: the nesting depth is up to the input).
void wipe_strings(Json& document);

// Reads the members of one JSON object. Every accessor records the key as known; finish() fails on
// any key that no accessor asked for. Integer accessors accept only integral JSON numbers within
// the range; strings, booleans and objects only their own JSON type.
class ObjectReader {
 public:
  // Fails unless `value` is an object; `what` names it in messages ("native configuration").
  static Result<ObjectReader, std::string> open(const Json& value, std::string_view what);

  Result<std::string, std::string> required_string(std::string_view key);
  Result<std::optional<std::string>, std::string> optional_string(std::string_view key);
  // A string, null or absence (the last two give nullopt).
  Result<std::optional<std::string>, std::string> optional_string_or_null(std::string_view key);
  Result<bool, std::string> required_bool(std::string_view key);
  Result<bool, std::string> optional_bool(std::string_view key, bool fallback);
  Result<std::uint64_t, std::string> required_unsigned(std::string_view key, std::uint64_t max);
  // An integer, null or absence (the last two give nullopt).
  Result<std::optional<std::uint64_t>, std::string> optional_unsigned(std::string_view key, std::uint64_t max);
  // The member when it is an object; nullopt when absent or null.
  Result<const Json*, std::string> optional_object(std::string_view key);
  // The member when it is an array; an empty pointer when absent.
  Result<const Json*, std::string> optional_array(std::string_view key);
  // An array of strings; absence gives an empty list.
  Result<std::vector<std::string>, std::string> optional_strings(std::string_view key);
  // A string member that must be one of `choices`; returns its index there.
  Result<std::uint8_t, std::string> required_choice(std::string_view key,
                                                    std::initializer_list<std::string_view> choices);
  Result<std::uint8_t, std::string> optional_choice(std::string_view key,
                                                    std::initializer_list<std::string_view> choices,
                                                    std::uint8_t fallback);

  Result<void, std::string> finish() const;

 private:
  ObjectReader(const Json& object, std::string_view what) : object_(&object), what_(what) {}
  const Json* find(std::string_view key);
  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, std::string_view expected) const;

  const Json* object_;
  std::string what_;
  std::set<std::string, std::less<>> known_;
};

}  // namespace zav::config
