#include "testserver/credentials.h"

#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "common/secure_wipe.h"
#include "protocol/control.h"

namespace zav::testserver {
namespace {

constexpr std::size_t MAX_CREDENTIALS_FILE = 1 << 20;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

Result<CredentialStore, std::string> CredentialStore::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return unexpected("cannot read credentials file " + path);
  std::string text;
  text.resize(MAX_CREDENTIALS_FILE + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > MAX_CREDENTIALS_FILE) {
    secure_wipe(text);
    return unexpected("credentials file " + path + " is larger than 1 MiB");
  }
  auto store = parse(text);
  secure_wipe(text);
  if (!store) return unexpected("credentials file " + path + ": " + store.error());
  return store;
}

Result<CredentialStore, std::string> CredentialStore::parse(std::string_view text) {
  CredentialStore store;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;

    const auto where = "line " + std::to_string(line_number);
    const auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos) return unexpected(where + ": expected TOKEN_ID BASE64_TOKEN");
    const std::string_view token_id = line.substr(0, space);
    const std::string_view encoded = trim(line.substr(space + 1));
    if (token_id.size() > protocol::MAX_TOKEN_ID_LEN) return unexpected(where + ": token ID longer than 64 bytes");
    auto token = base64_decode(encoded, Base64Alphabet::Standard, Base64Padding::Required);
    if (!token || token->size() != session::TOKEN_LEN) {
      if (token) secure_wipe(*token);
      return unexpected(where + ": token is not the standard Base64 of 32 bytes");
    }
    session::Credentials credentials{std::string(token_id), {}};
    std::copy(token->begin(), token->end(), credentials.token.bytes.begin());
    secure_wipe(*token);
    if (!store.entries_.emplace(credentials.token_id, std::move(credentials)).second) {
      return unexpected(where + ": token ID appears twice");
    }
  }
  if (store.entries_.empty()) return unexpected(std::string("no credentials"));
  return store;
}

const session::Credentials* CredentialStore::find(std::string_view token_id) const {
  const auto found = entries_.find(token_id);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace zav::testserver
