#include "common/error.h"

namespace zav {

ErrorSource::ErrorSource(std::string message, const std::optional<ErrorSource>& cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), cause ? cause->node_ : nullptr})) {}

ErrorSource ErrorSource::from_error_code(const std::error_code& ec) { return ErrorSource(ec.message()); }

std::optional<ErrorSource> ErrorSource::cause() const {
  if (!node_->cause) return std::nullopt;
  return ErrorSource(node_->cause);
}

std::string ErrorSource::chain() const {
  std::string out = node_->message;
  for (const Node* node = node_->cause.get(); node != nullptr; node = node->cause.get()) {
    out += ": ";
    out += node->message;
  }
  return out;
}

std::string join_with_cause(std::string_view message, const std::optional<ErrorSource>& cause) {
  std::string out(message);
  if (cause) {
    out += ": ";
    out += cause->chain();
  }
  return out;
}

}  // namespace zav
