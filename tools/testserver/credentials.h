#pragma once
// The tokens the server accepts, from a file of lines "TOKEN_ID BASE64_TOKEN" (standard Base64 of
// 32 bytes; blank lines and lines starting with '#' are skipped). Tokens are secrets: they are
// wiped when the store goes away and never appear in an error message.
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "session/auth.h"

namespace zav::testserver {

class CredentialStore {
 public:
  // Errors name the file and the line number, never the line's content.
  static Result<CredentialStore, std::string> load(const std::string& path);
  static Result<CredentialStore, std::string> parse(std::string_view text);

  // The credentials for a token ID, or nullptr.
  const session::Credentials* find(std::string_view token_id) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, session::Credentials, std::less<>> entries_;
};

}  // namespace zav::testserver
