#include "config/connection_code.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <span>

#include "common/base64.h"
#include "common/ipv4_ranges.h"
#include "common/text.h"
#include "config/native_config.h"
#include "config/socket_address.h"
#include "config/strict_json.h"

#ifndef ZAV_WEB_TUNNEL_FRONT_DOMAIN
#error "ZAV_WEB_TUNNEL_FRONT_DOMAIN must be defined by the build"
#endif

namespace zav::config {
namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t MAX_HOST_BYTES = 253;
constexpr std::size_t MAX_TOKEN_ID_BYTES = 64;

// The JSON reader quotes the last token it read when the text is malformed; in a request or a
// package that token may be part of the code or the token secret, which must not reach stderr.
std::string without_echo(std::string message) {
  const auto echo = message.find("; last read: ");
  if (echo != std::string::npos) {
    secure_wipe(message.data() + echo, message.size() - echo);
    message.resize(echo);
  }
  return message;
}

// A parsed document whose strings are wiped when it goes out of scope.
class WipedDocument {
 public:
  explicit WipedDocument(Json document) : document_(std::move(document)) {}
  WipedDocument(const WipedDocument&) = delete;
  WipedDocument& operator=(const WipedDocument&) = delete;
  ~WipedDocument() { wipe_strings(document_); }
  const Json& get() const { return document_; }

 private:
  Json document_;
};

Result<std::unique_ptr<WipedDocument>, std::string> parse_document(std::string_view text) {
  auto document = parse_strict_json(text);
  if (!document) return unexpected(without_echo(std::move(document.error())));
  return std::make_unique<WipedDocument>(std::move(*document));
}

// Moves a secret string and wipes what the move may leave behind (short strings are copied).
void take_secret(std::string& from, std::string& to) {
  to = std::move(from);
  secure_wipe(from);
}

struct Request {
  std::string code;
  std::string ca_base64;
  std::optional<std::string> web_tunnel_base64;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    secure_wipe(code);
    if (web_tunnel_base64) secure_wipe(*web_tunnel_base64);
  }
};

Result<void, std::string> read_request(const Json& document, Request& request) {
  auto reader = ObjectReader::open(document, "connection request");
  if (!reader) return unexpected(reader.error());
  auto code = reader->required_string("code");
  if (!code) return unexpected(code.error());
  take_secret(*code, request.code);
  auto ca = reader->required_string("ca_base64");
  if (!ca) return unexpected(ca.error());
  request.ca_base64 = std::move(*ca);
  auto web_tunnel = reader->optional_string_or_null("web_tunnel_base64");
  if (!web_tunnel) return unexpected(web_tunnel.error());
  if (*web_tunnel) {
    request.web_tunnel_base64.emplace();
    take_secret(**web_tunnel, *request.web_tunnel_base64);
  }
  return reader->finish();
}

struct Package {
  std::uint64_t version = 0;
  std::string server_address;
  std::string tls_server_name;
  std::string token_id;
  std::string token_secret;

  Package() = default;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package() { secure_wipe(token_secret); }
};

Result<void, std::string> read_package(const Json& document, Package& package) {
  auto reader = ObjectReader::open(document, "connection code package");
  if (!reader) return unexpected(reader.error());
  auto version = reader->required_unsigned("version", UINT64_MAX);
  if (!version) return unexpected(version.error());
  package.version = *version;
  for (auto [key, field] : {std::pair{"server_address", &package.server_address},
                            std::pair{"tls_server_name", &package.tls_server_name},
                            std::pair{"token_id", &package.token_id}, std::pair{"token_secret", &package.token_secret}}) {
    auto text = reader->required_string(key);
    if (!text) return unexpected(text.error());
    take_secret(*text, *field);
  }
  // Carried by every code; the core does not act on it.
  if (auto allow_private_egress = reader->required_bool("allow_private_egress"); !allow_private_egress) {
    return unexpected(allow_private_egress.error());
  }
  return reader->finish();
}

Result<void, std::string> check_package(const Package& package) {
  if (package.version != 1) return unexpected(std::string("unsupported code version"));
  const auto& id = package.token_id;
  const bool id_allowed = !id.empty() && id.size() <= MAX_TOKEN_ID_BYTES && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!id_allowed) return unexpected(std::string("invalid device identifier"));
  if (package.token_secret.size() > MAX_TOKEN_SECRET_BYTES) return unexpected(std::string("invalid token length"));
  return {};
}

// ---- Code text ----

enum class Base64Fault { Symbol, Length, TrailingBits };

bool is_base64_symbol(char c, Base64Alphabet alphabet) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return alphabet == Base64Alphabet::Standard ? (c == '+' || c == '/') : (c == '-' || c == '_');
}

// Why base64_decode refused `text`: the first fault in reading order.
std::pair<Base64Fault, std::size_t> find_base64_fault(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding) {
  std::size_t symbols = text.size();
  if (padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return {Base64Fault::Length, 0};
    for (int pad = 0; pad < 2 && symbols > 0 && text[symbols - 1] == '='; ++pad) --symbols;
  }
  for (std::size_t i = 0; i < symbols; ++i) {
    if (!is_base64_symbol(text[i], alphabet)) return {Base64Fault::Symbol, i};
  }
  if (symbols % 4 == 1) return {Base64Fault::Length, 0};
  return {Base64Fault::TrailingBits, 0};
}

std::string base64_fault_message(std::pair<Base64Fault, std::size_t> fault) {
  switch (fault.first) {
    case Base64Fault::Symbol: return "invalid Base64 symbol at offset " + std::to_string(fault.second);
    case Base64Fault::Length: return "invalid Base64 length";
    case Base64Fault::TrailingBits: return "invalid Base64 trailing bits";
  }
  return "invalid Base64";
}

// The package bytes of a code, wiped when they go out of scope.
Result<SecretBytes, std::string> decode_code(const std::string& code) {
  if (code.size() > MAX_CODE_BYTES) return unexpected(std::string("connection code too long"));
  const std::string_view trimmed = trim_white_space(code);
  if (trimmed.size() < CODE_PREFIX.size() || !trimmed.starts_with(CODE_PREFIX)) {
    return unexpected(std::string("wrong code prefix"));
  }
  const std::string_view text = trimmed.substr(CODE_PREFIX.size());
  auto decoded = base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::None);
  if (!decoded) {
    const auto fault = find_base64_fault(text, Base64Alphabet::UrlSafe, Base64Padding::None);
    // Non-zero bits after the last byte: the text is a non-canonical spelling of some package.
    if (fault.first == Base64Fault::TrailingBits) return unexpected(std::string("invalid code encoding"));
    return unexpected(base64_fault_message(fault));
  }
  SecretBytes package(std::move(*decoded));
  if (package.size() > MAX_PACKAGE_BYTES) return unexpected(std::string("invalid code encoding"));
  std::string again = base64_encode(package.bytes(), Base64Alphabet::UrlSafe, Base64Padding::None);
  const bool canonical = again == text;
  secure_wipe(again);
  if (!canonical) return unexpected(std::string("invalid code encoding"));
  return package;
}

std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Endpoint ----

bool is_public_endpoint(const ip::address_v4& address) { return !in_any(CODE_NON_PUBLIC_V4, address.to_uint()); }

Result<ip::tcp::endpoint, std::string> choose_endpoint(const std::string& server_address, const HostResolver& resolve) {
  if (auto socket_address = parse_socket_address(server_address, CONNECTION_CODE_RULES)) {
    const auto address = socket_address->address();
    if (!address.is_v4() || !is_public_endpoint(address.to_v4())) {
      return unexpected(std::string("only public IPv4 endpoints supported"));
    }
    return *socket_address;
  }
  const auto colon = server_address.find(':');
  if (colon == std::string::npos) return unexpected(std::string("invalid endpoint"));
  const std::string host = server_address.substr(0, colon);
  const bool host_allowed = host.size() <= MAX_HOST_BYTES && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (!host_allowed) return unexpected(std::string("invalid endpoint host"));
  const auto parsed_port = parse_unsigned(std::string_view(server_address).substr(colon + 1), 65535);
  if (!parsed_port) return unexpected(std::string(parsed_port.error()));
  const auto port = static_cast<std::uint16_t>(*parsed_port);

  auto answers = resolve(host, port, RESOLVE_LIMIT);
  if (!answers) return unexpected(answers.error());
  for (const auto& address : *answers) {
    if (address.is_v4() && is_public_endpoint(address.to_v4())) return ip::tcp::endpoint(address, port);
  }
  return unexpected(std::string("no public IPv4 endpoint"));
}

// ---- Web tunnel ----

Result<std::optional<WebTunnelConfig>, std::string> read_web_tunnel(const Package& package, const Request& request,
                                                                    std::string_view front_domain) {
  if (package.tls_server_name != front_domain || !request.web_tunnel_base64 || request.web_tunnel_base64->empty()) {
    return std::optional<WebTunnelConfig>();
  }
  const std::string& text = *request.web_tunnel_base64;
  auto decoded = base64_decode(text, Base64Alphabet::Standard, Base64Padding::Required);
  if (!decoded) {
    return unexpected(base64_fault_message(find_base64_fault(text, Base64Alphabet::Standard, Base64Padding::Required)));
  }
  const SecretBytes bytes(std::move(*decoded));
  if (bytes.size() > MAX_WEB_TUNNEL_BYTES) return unexpected(std::string("web tunnel parameters too large"));
  auto document = parse_document(as_text(bytes));
  if (!document) return unexpected(document.error());
  auto web_tunnel = read_web_tunnel_shape((*document)->get());
  if (!web_tunnel) return unexpected(web_tunnel.error());
  return std::optional<WebTunnelConfig>(std::move(*web_tunnel));
}

// ---- Output ----

// Appends `text` as a JSON string with the standard escapes. At most 6 bytes per input byte.
void append_json_string(std::vector<unsigned char>& out, std::string_view text) {
  constexpr char HEX[] = "0123456789abcdef";
  auto append = [&out](std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\f': append("\\f"); break;
      case '\n': append("\\n"); break;
      case '\r': append("\\r"); break;
      case '\t': append("\\t"); break;
      default:
        if (byte < 0x20) {
          append("\\u00");
          out.push_back(static_cast<unsigned char>(HEX[byte >> 4]));
          out.push_back(static_cast<unsigned char>(HEX[byte & 0xf]));
        } else {
          out.push_back(byte);
        }
    }
  }
  out.push_back('"');
}

// The compact configuration, keys in the order the front-end stores them. The buffer is sized
// up front so that it never reallocates and leaves an unwiped copy behind.
SecretBytes build_output(const ip::tcp::endpoint& endpoint, const Package& package, const Request& request,
                         const std::optional<WebTunnelConfig>& web_tunnel) {
  const std::string address = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  const std::string_view strings[] = {address, package.tls_server_name, package.token_id, package.token_secret,
                                      request.ca_base64, web_tunnel ? std::string_view(web_tunnel->path) : ""};
  std::size_t capacity = 256;  // keys, punctuation, port and web-tunnel address
  for (auto text : strings) capacity += 6 * text.size() + 2;

  std::vector<unsigned char> out;
  out.reserve(capacity);
  auto append = [&out](std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  append("{\"server_address\":");
  append_json_string(out, address);
  append(",\"server_name\":");
  append_json_string(out, package.tls_server_name);
  append(",\"token_id\":");
  append_json_string(out, package.token_id);
  append(",\"token\":");
  append_json_string(out, package.token_secret);
  append(",\"dev_ca_pem_base64\":");
  append_json_string(out, request.ca_base64);
  if (web_tunnel) {
    append(",\"web_tunnel\":{\"path\":");
    append_json_string(out, web_tunnel->path);
    if (web_tunnel->port) append(",\"port\":" + std::to_string(*web_tunnel->port));
    if (web_tunnel->address) {
      append(",\"address\":");
      append_json_string(out, web_tunnel->address->to_string());
    }
    append("}");
  }
  append("}");
  return SecretBytes(std::move(out));
}

}  // namespace

namespace {

// ---- Preparation ----

Result<SecretBytes, std::string> prepare(std::string_view request_bytes, const HostResolver& resolve,
                                         std::string_view front_domain) {
  if (request_bytes.size() > MAX_REQUEST_BYTES) return unexpected(std::string("request too large"));
  if (request_bytes.starts_with("\xEF\xBB\xBF")) request_bytes.remove_prefix(3);

  Request request;
  {
    auto document = parse_document(request_bytes);
    if (!document) return unexpected(document.error());
    if (auto read = read_request((*document)->get(), request); !read) return unexpected(read.error());
  }

  Package package;
  {
    auto package_bytes = decode_code(request.code);
    if (!package_bytes) return unexpected(package_bytes.error());
    auto document = parse_document(as_text(*package_bytes));
    if (!document) return unexpected(document.error());
    if (auto read = read_package((*document)->get(), package); !read) return unexpected(read.error());
    if (auto checked = check_package(package); !checked) return unexpected(checked.error());
  }  // the package bytes and their parsed copy are wiped here

  auto endpoint = choose_endpoint(package.server_address, resolve);
  if (!endpoint) return unexpected(endpoint.error());
  auto web_tunnel = read_web_tunnel(package, request, front_domain);
  if (!web_tunnel) return unexpected(web_tunnel.error());

  SecretBytes output = build_output(*endpoint, package, request, *web_tunnel);
  auto validated = parse_native_config(as_text(output));
  if (!validated) return unexpected(validated.error().message());
  validated->wipe_token();
  return output;
}

}  // namespace

std::string_view web_tunnel_front_domain() { return ZAV_WEB_TUNNEL_FRONT_DOMAIN; }

Result<SecretBytes, std::string> prepare_native_config(std::string_view request, const HostResolver& resolve,
                                                       std::string_view front_domain) {
  auto output = prepare(request, resolve, front_domain);
  if (!output) {
    // Messages may name keys from the input; the entry point prints them as one line.
    for (char& c : output.error()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
  }
  return output;
}

}  // namespace zav::config
