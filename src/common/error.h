#pragma once
// A lower layer's error travels as the cause of the higher one instead of being flattened into it.
// ErrorSource is that cause: an immutable chain of messages, outermost first, cheap to copy.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zav {

class ErrorSource {
 public:
  explicit ErrorSource(std::string message, const std::optional<ErrorSource>& cause = std::nullopt);

  // An operating-system or library error code, described by its category.
  static ErrorSource from_error_code(const std::error_code& ec);

  const std::string& message() const { return node_->message; }
  // The next cause, if any.
  std::optional<ErrorSource> cause() const;
  // This message followed by every cause, joined with ": ".
  std::string chain() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit ErrorSource(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Joins a top-level message with an optional cause chain: "message: cause: cause's cause".
std::string join_with_cause(std::string_view message, const std::optional<ErrorSource>& cause);

}  // namespace zav
