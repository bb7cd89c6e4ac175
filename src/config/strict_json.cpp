#include "config/strict_json.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/secure_wipe.h"

namespace zav::config {

void wipe_strings(Json& document) {
  std::vector<Json*> pending{&document};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      secure_wipe(value->get_ref<std::string&>());
    } else if (value->is_structured()) {
      for (auto& member : *value) pending.push_back(&member);
    }
  }
}

namespace {

// Builds the document as the reader's own builder would, but keeps it when the reader refuses the
// text half-way, so that what was built can be wiped; and notes the first key that an object
// repeats.
class DocumentBuilder {
 public:
  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Json::number_integer_t value) { return add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(value); }
  bool string(Json::string_t& value) { return add(value); }
  bool binary(Json::binary_t& value) { return add(value); }
  bool start_object(std::size_t) {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(Json::string_t& key) {
    if (open_.back()->contains(key) && !duplicate_) duplicate_ = key;
    member_ = &(*open_.back())[key];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    error_ = error.what();
    return false;
  }

  Json& document() { return document_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  // Only the innermost open container grows, so the pointers to the outer ones stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      document_ = std::move(value);
      return &document_;
    }
    if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
      return &open_.back()->back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  Json document_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;  // the object member whose key came last
  std::optional<std::string> error_;
  std::optional<std::string> duplicate_;
};

// The reader takes a NUL byte for the end of the input, so a document that parsed may still be
// followed by one: that is content after the value, described as the reader describes any other.
std::string content_after_value(std::string_view text, std::size_t at) {
  const auto line_start = text.rfind('\n', at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return "[json.exception.parse_error.101] parse error at line " + std::to_string(line) + ", column " +
         std::to_string(column) + ": syntax error while parsing value - unexpected NUL; expected end of input";
}

}  // namespace

// The reader keeps each string it scans in a buffer of its own and frees it unwiped; what a later
// string or allocation does not overwrite stays in freed memory. A document it refuses, half-built
// or whole, is wiped here before it is freed; callers that hold secrets wipe what they take out of
// a document they accept.
Result<Json, std::string> parse_strict_json(std::string_view text) {
  // The reader would skip a byte order mark silently; here it is not JSON (callers strip it first
  // where the format allows one).
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return unexpected(std::string("unexpected byte order mark at line 1 column 1"));
  DocumentBuilder builder;
  Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  Json& document = builder.document();
  std::optional<std::string> refusal = builder.error();
  if (!refusal && builder.duplicate()) refusal = "duplicate field `" + *builder.duplicate() + "`";
  if (const auto nul = text.find('\0'); !refusal && nul != std::string_view::npos) {
    refusal = content_after_value(text, nul);
  }
  if (refusal) {
    wipe_strings(document);
    return unexpected(std::move(*refusal));
  }
  return std::move(document);
}

Result<ObjectReader, std::string> ObjectReader::open(const Json& value, std::string_view what) {
  if (!value.is_object()) return unexpected("invalid type: expected " + std::string(what) + " to be an object");
  return ObjectReader(value, what);
}

const Json* ObjectReader::find(std::string_view key) {
  known_.emplace(key);
  auto it = object_->find(std::string(key));
  return it == object_->end() ? nullptr : &*it;
}

std::string ObjectReader::missing(std::string_view key) const {
  return "missing field `" + std::string(key) + "` in " + what_;
}

std::string ObjectReader::wrong_type(std::string_view key, std::string_view expected) const {
  return "invalid type for field `" + std::string(key) + "` in " + what_ + ": expected " + std::string(expected);
}

Result<std::string, std::string> ObjectReader::required_string(std::string_view key) {
  auto value = optional_string(key);
  if (!value) return unexpected(value.error());
  if (!*value) return unexpected(missing(key));
  return std::move(**value);
}

Result<std::optional<std::string>, std::string> ObjectReader::optional_string(std::string_view key) {
  const Json* member = find(key);
  if (member == nullptr) return std::optional<std::string>();
  if (!member->is_string()) return unexpected(wrong_type(key, "a string"));
  return std::optional<std::string>(member->get<std::string>());
}

Result<std::optional<std::string>, std::string> ObjectReader::optional_string_or_null(std::string_view key) {
  const Json* member = find(key);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return unexpected(wrong_type(key, "a string or null"));
  return std::optional<std::string>(member->get<std::string>());
}

Result<bool, std::string> ObjectReader::required_bool(std::string_view key) {
  const Json* member = find(key);
  if (member == nullptr) return unexpected(missing(key));
  if (!member->is_boolean()) return unexpected(wrong_type(key, "a boolean"));
  return member->get<bool>();
}

Result<bool, std::string> ObjectReader::optional_bool(std::string_view key, bool fallback) {
  const Json* member = find(key);
  if (member == nullptr) return fallback;
  if (!member->is_boolean()) return unexpected(wrong_type(key, "a boolean"));
  return member->get<bool>();
}

Result<std::optional<std::uint64_t>, std::string> ObjectReader::optional_unsigned(std::string_view key,
                                                                                  std::uint64_t max) {
  const Json* member = find(key);
  if (member == nullptr || member->is_null()) return std::optional<std::uint64_t>();
  if (!member->is_number_integer()) return unexpected(wrong_type(key, "an integer"));
  if (!member->is_number_unsigned() || member->get<std::uint64_t>() > max) {
    return unexpected("invalid value for field `" + std::string(key) + "` in " + what_ + ": expected an integer from 0 to " +
                      std::to_string(max));
  }
  return std::optional<std::uint64_t>(member->get<std::uint64_t>());
}

Result<std::uint64_t, std::string> ObjectReader::required_unsigned(std::string_view key, std::uint64_t max) {
  auto value = optional_unsigned(key, max);
  if (!value) return unexpected(value.error());
  if (!*value) return unexpected(missing(key));
  return **value;
}

Result<const Json*, std::string> ObjectReader::optional_object(std::string_view key) {
  const Json* member = find(key);
  if (member == nullptr || member->is_null()) return static_cast<const Json*>(nullptr);
  if (!member->is_object()) return unexpected(wrong_type(key, "an object or null"));
  return member;
}

Result<const Json*, std::string> ObjectReader::optional_array(std::string_view key) {
  const Json* member = find(key);
  if (member == nullptr) return static_cast<const Json*>(nullptr);
  if (!member->is_array()) return unexpected(wrong_type(key, "an array"));
  return member;
}

Result<std::vector<std::string>, std::string> ObjectReader::optional_strings(std::string_view key) {
  auto array = optional_array(key);
  if (!array) return unexpected(array.error());
  std::vector<std::string> strings;
  if (*array == nullptr) return strings;
  strings.reserve((*array)->size());
  for (const auto& element : **array) {
    if (!element.is_string()) return unexpected(wrong_type(key, "an array of strings"));
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

Result<std::uint8_t, std::string> ObjectReader::optional_choice(std::string_view key,
                                                                std::initializer_list<std::string_view> choices,
                                                                std::uint8_t fallback) {
  auto text = optional_string(key);
  if (!text) return unexpected(text.error());
  if (!*text) return fallback;
  std::uint8_t index = 0;
  std::string expected;
  for (std::string_view choice : choices) {
    if (**text == choice) return index;
    ++index;
    expected += expected.empty() ? "" : ", ";
    expected += "`" + std::string(choice) + "`";
  }
  return unexpected("unknown variant `" + **text + "` for field `" + std::string(key) + "`, expected one of " + expected);
}

Result<std::uint8_t, std::string> ObjectReader::required_choice(std::string_view key,
                                                                std::initializer_list<std::string_view> choices) {
  if (object_->find(std::string(key)) == object_->end()) {
    known_.emplace(key);
    return unexpected(missing(key));
  }
  return optional_choice(key, choices, 0);
}

Result<void, std::string> ObjectReader::finish() const {
  for (const auto& [key, value] : object_->items()) {
    if (known_.find(key) == known_.end()) return unexpected("unknown field `" + key + "` in " + what_);
  }
  return {};
}

}  // namespace zav::config
