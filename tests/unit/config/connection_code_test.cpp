/*
 * Tests turning a connection request, a JSON object holding an encoded package and a CA, into the
 * native configuration text. The fixture builds requests from an editable default package, answers
 * host look-ups from a table and records each look-up. Two large tables then drive the rejected
 * and the accepted forms: edit the package, encode it into a request, edit the request, compare
 * the outcome. Later tests cover the variant that reads and writes descriptors, the deadline
 * wrapper and the system resolver.
 */
#include "config/connection_code.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <signal.h>
#endif

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "client/code_preparation.h"
#include "platform/system_resolver.h"
#include "common/base64.h"
#include "connection_code_request.h"
#include "config/native_config.h"
#include "scratch_stream.h"
#include "test_certificates.h"

namespace zav::config {
namespace {

using client::prepare_connection_code;
using platform::call_with_deadline;
using platform::resolve_with_system;

using nlohmann::json;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

using test::code_for;
using test::default_package;
using test::encode_base64;

// Passed to the code under test as its front domain. The request's web tunnel parameters are used
// only when the package's tls_server_name equals it; for other names they are ignored, even when
// malformed.
constexpr std::string_view FRONT_DOMAIN = "front.test.example";

struct Call {
  std::string host;
  std::uint16_t port;
  std::chrono::milliseconds limit;
};

// GoogleTest builds a new fixture object for each test, so the answers and recorded calls start
// afresh, while the CA is static and shared by the whole suite.
class ConnectionCodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_base64_ = new std::string(test::ca_base64("prepare test CA"));
  }
  static void TearDownTestSuite() { delete ca_base64_; }
  static const std::string& ca() { return *ca_base64_; }

  // Encodes the package as it is at this moment. Changes to the package have to be made before
  // this call, and changes to the finished request after it.
  json request_for(const json& package) const {
    return {{"code", code_for(package.dump())}, {"ca_base64", ca()}};
  }

  // Copies the resulting bytes into a string so that tests can compare text, and hands an error on
  // unchanged.
  Result<std::string, std::string> prepare(std::string_view request) {
    auto output = prepare_native_config(request, resolver(), FRONT_DOMAIN);
    if (!output) return unexpected(output.error());
    return std::string(reinterpret_cast<const char*>(output->data()), output->size());
  }
  Result<std::string, std::string> prepare_json(const json& request) { return prepare(request.dump()); }

  HostResolver resolver() {
    return [this](const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) -> ResolveResult {
      // Recorded before the answer is looked up, so failed look-ups are counted too. The lambda
      // holds the fixture's pointer and must not outlive the test.
      calls_.push_back({host, port, limit});
      auto answer = answers_.find(host);
      if (answer == answers_.end()) return unexpected(std::string("failed to look up address information: unknown"));
      return answer->second;
    };
  }

  // Spells out the exact text, so key order and the absence of spaces are part of what is checked.
  // The web tunnel comes last and is left out when empty. Server name and token_id are the default
  // package's; a test that changes them has to patch the result.
  std::string expected_output(std::string_view server_address, std::string_view web_tunnel = {}) const {
    std::string text = R"({"server_address":")" + std::string(server_address) +
                       R"(","server_name":"vpn.example.net","token_id":"device-1","token":")" + std::string(test::DEFAULT_TOKEN) +
                       R"(","dev_ca_pem_base64":")" + ca() + "\"";
    if (!web_tunnel.empty()) text += ",\"web_tunnel\":" + std::string(web_tunnel);
    return text + "}";
  }

  static std::vector<ip::address> addresses(std::initializer_list<const char*> texts) {
    std::vector<ip::address> list;
    for (const char* text : texts) list.push_back(ip::make_address(text));
    return list;
  }

  // The order of the answers matters. For the first host the private, IPv6 and IPv4-mapped entries
  // must all be passed over, which makes the fourth entry the expected choice. The second host has
  // nothing usable at all. The 253-character name is the longest accepted, one short of the length
  // that the fault table rejects.
  std::map<std::string, ResolveResult> answers_ = {
      {"two.test", addresses({"10.1.1.1", "2001:db8::1", "::ffff:198.51.100.9", "198.51.100.20", "198.51.100.21"})},
      {"private.test", addresses({"10.0.0.1", "2001:db8::5", "192.168.0.1", "127.0.0.1"})},
      {"slow.test", unexpected(std::string("deadline has elapsed"))},
      {std::string(253, 'h'), addresses({"198.51.100.30"})},
  };
  std::vector<Call> calls_;

 private:
  static inline std::string* ca_base64_ = nullptr;
};

// ---- Faults, in the order they are checked ----

struct FaultCase {
  const char* name;
  // Runs before the package is encoded, so the fault ends up inside a well-formed code.
  std::function<void(json& package)> edit_package;
  std::function<void(json& request)> edit_request;  // after the code was made from the package
  std::string message;
  bool exact = true;  // otherwise `message` must occur in the error
};

void no_edit(json&) {}

// Each case starts from a valid request and adds a fault. Where a case breaks more than one rule,
// the expected message also fixes which check runs first.
TEST_F(ConnectionCodeTest, RejectsEachFaultWithItsMessage) {
  // One character more than the longest host name accepted.
  const std::string long_host(254, 'h');
  // Makes the package exceed 2048 bytes. The spaces would also break the token_id rule, but the
  // size error is expected, so the size has to be checked before the fields are read.
  const std::string large_padding(2100, ' ');
  // Offsets in Base64 errors count from the character after the prefix: the 7 bytes of {"a":1}
  // encode to 10 characters, which puts the added "=" at offset 10. Five characters are an
  // impossible length, because one left over after a group of four cannot hold a byte. The
  // 4097-byte case is padded with spaces, so the length is checked before trimming. The web tunnel
  // cases set the front domain as server name, since the parameters would otherwise be ignored.
  const FaultCase cases[] = {
      {"request not an object", no_edit, [](json& r) { r = json::array({1}); }, "expected connection request to be an object", false},
      {"request without ca_base64", no_edit, [](json& r) { r.erase("ca_base64"); }, "missing field `ca_base64`", false},
      {"request with unknown key", no_edit, [](json& r) { r["extra"] = 1; }, "unknown field `extra`", false},
      {"code of wrong type", no_edit, [](json& r) { r["code"] = 7; }, "`code`", false},
      {"web tunnel of wrong type", no_edit, [](json& r) { r["web_tunnel_base64"] = 7; }, "`web_tunnel_base64`", false},
      {"4097-byte code of spaces", no_edit,
       [](json& r) { r["code"] = r["code"].get<std::string>() + std::string(4097 - r["code"].get<std::string>().size(), ' '); },
       "connection code too long"},
      {"empty code", no_edit, [](json& r) { r["code"] = ""; }, "wrong code prefix"},
      {"prefix only partly", no_edit, [](json& r) { r["code"] = "ZAVVPN1"; }, "wrong code prefix"},
      {"lower-case prefix", no_edit, [](json& r) { r["code"] = "zavvpn1." + r["code"].get<std::string>().substr(8); }, "wrong code prefix"},
      {"other version prefix", no_edit, [](json& r) { r["code"] = "ZAVVPN2." + r["code"].get<std::string>().substr(8); }, "wrong code prefix"},
      {"padding in the code", no_edit, [](json& r) { r["code"] = code_for(R"({"a":1})") + "="; }, "invalid Base64 symbol at offset 10"},
      {"standard alphabet in the code", no_edit, [](json& r) { r["code"] = "ZAVVPN1.ab+c"; }, "invalid Base64 symbol at offset 2"},
      {"impossible length", no_edit, [](json& r) { r["code"] = "ZAVVPN1.abcde"; }, "invalid Base64 length"},
      // "e30" is "{}"; "e31" spells the same bytes with a non-zero trailing bit.
      {"non-canonical trailing bits", no_edit, [](json& r) { r["code"] = "ZAVVPN1.e31"; }, "invalid code encoding"},
      {"package over 2048 bytes", [&](json& p) { p["token_id"] = "x" + large_padding; }, no_edit, "invalid code encoding"},
      {"package not JSON", no_edit, [](json& r) { r["code"] = code_for("{\"version\":"); }, "parse error", false},
      {"package with trailing bytes", no_edit, [](json& r) { r["code"] = code_for(default_package().dump() + "x"); }, "parse error", false},
      {"package with a NUL and bytes after it", no_edit,
       [](json& r) { r["code"] = code_for(default_package().dump() + std::string("\0x", 2)); }, "parse error", false},
      {"package with repeated key", no_edit,
       [](json& r) { r["code"] = code_for(R"({"version":1,"version":1})"); }, "duplicate field `version`", false},
      {"package with unknown key", [](json& p) { p["region"] = "eu"; }, no_edit, "unknown field `region`", false},
      {"key with a line feed", [](json& p) { p["a\nb"] = 1; }, no_edit, "unknown field `a?b`", false},
      {"package without allow_private_egress", [](json& p) { p.erase("allow_private_egress"); }, no_edit,
       "missing field `allow_private_egress`", false},
      {"version as a string", [](json& p) { p["version"] = "1"; }, no_edit, "invalid type for field `version`", false},
      {"negative version", [](json& p) { p["version"] = -1; }, no_edit, "`version`", false},
      {"version 2", [](json& p) { p["version"] = 2; }, no_edit, "unsupported code version"},
      {"version 0", [](json& p) { p["version"] = 0; }, no_edit, "unsupported code version"},
      {"token_id with a space", [](json& p) { p["token_id"] = "device 1"; }, no_edit, "invalid device identifier"},
      {"token_id with a slash", [](json& p) { p["token_id"] = "device/1"; }, no_edit, "invalid device identifier"},
      {"token_id non-ASCII", [](json& p) { p["token_id"] = "d\u00e9vice"; }, no_edit, "invalid device identifier"},
      {"empty token_id", [](json& p) { p["token_id"] = ""; }, no_edit, "invalid device identifier"},
      {"65-byte token_id", [](json& p) { p["token_id"] = std::string(65, 'a'); }, no_edit, "invalid device identifier"},
      {"513-byte token_secret", [](json& p) { p["token_secret"] = std::string(513, 'A'); }, no_edit, "invalid token length"},
      {"private IPv4 endpoint", [](json& p) { p["server_address"] = "10.0.0.5:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"loopback endpoint", [](json& p) { p["server_address"] = "127.0.0.1:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"link-local endpoint", [](json& p) { p["server_address"] = "169.254.1.1:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"172.16/12 endpoint", [](json& p) { p["server_address"] = "172.31.255.1:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"192.168/16 endpoint", [](json& p) { p["server_address"] = "192.168.1.1:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"multicast endpoint", [](json& p) { p["server_address"] = "239.1.1.1:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"unspecified endpoint", [](json& p) { p["server_address"] = "0.0.0.0:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"broadcast endpoint", [](json& p) { p["server_address"] = "255.255.255.255:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"public IPv6 endpoint", [](json& p) { p["server_address"] = "[2001:db8::1]:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"IPv6 endpoint with zone", [](json& p) { p["server_address"] = "[fe80::1%2]:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"IPv4-mapped IPv6 endpoint", [](json& p) { p["server_address"] = "[::ffff:8.8.8.8]:443"; }, no_edit, "only public IPv4 endpoints supported"},
      {"no colon", [](json& p) { p["server_address"] = "vpn.example.net"; }, no_edit, "invalid endpoint"},
      {"host with underscore", [](json& p) { p["server_address"] = "vpn_1.example.net:443"; }, no_edit, "invalid endpoint host"},
      {"254-byte host", [&](json& p) { p["server_address"] = long_host + ":443"; }, no_edit, "invalid endpoint host"},
      {"IPv6 without brackets", [](json& p) { p["server_address"] = "2001:db8::1"; }, no_edit, "invalid digit found in string"},
      {"port above 65535", [](json& p) { p["server_address"] = "two.test:65536"; }, no_edit, "number too large to fit in target type"},
      {"IPv4 with port above 65535", [](json& p) { p["server_address"] = "8.8.8.8:70000"; }, no_edit, "number too large to fit in target type"},
      {"empty port", [](json& p) { p["server_address"] = "two.test:"; }, no_edit, "cannot parse integer from empty string"},
      {"negative port", [](json& p) { p["server_address"] = "two.test:-1"; }, no_edit, "invalid digit found in string"},
      {"plus alone", [](json& p) { p["server_address"] = "two.test:+"; }, no_edit, "invalid digit found in string"},
      {"resolver failure", [](json& p) { p["server_address"] = "missing.test:443"; }, no_edit,
       "failed to look up address information: unknown"},
      {"resolver deadline", [](json& p) { p["server_address"] = "slow.test:443"; }, no_edit, "deadline has elapsed"},
      {"only private and IPv6 answers", [](json& p) { p["server_address"] = "private.test:443"; }, no_edit, "no public IPv4 endpoint"},
      {"web tunnel over 512 bytes",
       [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = encode_base64(std::string(513, ' '), Base64Alphabet::Standard, Base64Padding::Required); },
       "web tunnel parameters too large"},
      {"web tunnel not Base64", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = "e30"; }, "invalid Base64 length"},
      {"web tunnel in URL-safe Base64", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = "ab-_"; }, "invalid Base64 symbol at offset 2"},
      {"web tunnel with trailing bits", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = "e31="; }, "invalid Base64 trailing bits"},
      {"web tunnel not an object", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = encode_base64("[1]", Base64Alphabet::Standard, Base64Padding::Required); },
       "expected web_tunnel to be an object", false},
      {"web tunnel with a NUL and bytes after it", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) {
         // The length is given because a plain C string would end at the NUL: 21 bytes of object,
         // the NUL and two more bytes make 24. A reader that stopped at the NUL would accept this.
         r["web_tunnel_base64"] =
             encode_base64(std::string("{\"path\":\"/tunnel/ws\"}\0{}", 24), Base64Alphabet::Standard, Base64Padding::Required);
       },
       "parse error", false},
      {"web tunnel with unknown key", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) {
         // The path is one that the accepted cases use, which leaves the extra key as the only
         // fault.
         r["web_tunnel_base64"] = encode_base64(R"({"path":"/tunnel/ws","host":"x"})", Base64Alphabet::Standard, Base64Padding::Required);
       },
       "unknown field `host`", false},
      {"web tunnel path too short", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = encode_base64(R"({"path":"/abcdef"})", Base64Alphabet::Standard, Base64Padding::Required); },
       "HTTPS tunnel parameters are invalid"},
      {"port 0", [](json& p) { p["server_address"] = "203.0.113.10:0"; }, no_edit,
       "server_address must be a concrete IP socket address with a non-zero port"},
      {"port 0 after resolution", [](json& p) { p["server_address"] = "two.test:0"; }, no_edit,
       "server_address must be a concrete IP socket address with a non-zero port"},
      {"non-ASCII server name", [](json& p) { p["tls_server_name"] = "vpn.\u00e9xample"; }, no_edit,
       "server_name must be non-empty ASCII and no longer than 253 bytes"},
      {"512-byte token that is no 32-byte key", [](json& p) { p["token_secret"] = std::string(512, 'A'); }, no_edit,
       "token must be base64 for exactly 32 bytes"},
      {"empty ca_base64", no_edit, [](json& r) { r["ca_base64"] = ""; }, "development CA is invalid or too large"},
  };
  for (const auto& fault : cases) {
    SCOPED_TRACE(fault.name);
    // A fresh package for each case, so that no edit carries over into the next.
    json package = default_package();
    fault.edit_package(package);
    json request = request_for(package);
    fault.edit_request(request);
    auto output = prepare_json(request);
    // Stops before the error is read, since a successful result has none, and prints the
    // unexpected output.
    ASSERT_FALSE(output) << *output;
    if (fault.exact) {
      EXPECT_EQ(output.error(), fault.message);
    } else {
      // Used where only part of the message is fixed, such as a parse error whose remaining text
      // comes from the JSON library.
      EXPECT_NE(output.error().find(fault.message), std::string::npos) << output.error();
    }
  }
}

TEST_F(ConnectionCodeTest, RequestLevelFaults) {
  const std::string valid = request_for(default_package()).dump();
  // The filler is white space, which is allowed after the object, so one byte over the limit is
  // the only thing wrong.
  EXPECT_EQ(prepare(valid + std::string(MAX_REQUEST_BYTES + 1 - valid.size(), ' ')).error(), "request too large");
  EXPECT_TRUE(prepare(valid + std::string(MAX_REQUEST_BYTES - valid.size(), ' ')));  // exactly at the limit
  // A second value after a complete object is an error; the reader must not stop at the end of the
  // first.
  EXPECT_NE(prepare(valid + "{}").error().find("parse error"), std::string::npos);
  // The explicit length of 3 keeps the NUL and the braces, which the constructor without a length
  // would drop.
  EXPECT_NE(prepare(valid + std::string("\0{}", 3)).error().find("parse error"), std::string::npos);
  EXPECT_EQ(prepare(std::string("{}\n \0", 5)).error(),
            "[json.exception.parse_error.101] parse error at line 2, column 2: syntax error while parsing value - "
            "unexpected NUL; expected end of input");
  // A plain nlohmann parse would silently keep one of the two values, so repeated keys need a
  // check of their own.
  EXPECT_NE(prepare(R"({"code":"a","code":"b","ca_base64":""})").error().find("duplicate field `code`"), std::string::npos);
  EXPECT_NE(prepare("").error().find("parse error"), std::string::npos);
}

// The JSON reader quotes what it read last; none of a malformed secret may reach the message.
TEST_F(ConnectionCodeTest, JsonMessagesDoNotEchoSecrets) {
  json request = request_for(default_package());
  // The string is never closed, so the reader fails while the confidential value is the last thing
  // it has read, which is what its message would normally quote.
  request["code"] = code_for(R"({"token_secret":"SECRETSECRET)");
  auto output = prepare_json(request);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().find("SECRET"), std::string::npos) << output.error();
  // The same at the outer level: here the request itself breaks off inside the code.
  EXPECT_EQ(prepare(std::string(R"({"code":"ZAVVPN1.SECRETCODE)")).error().find("SECRETCODE"), std::string::npos);
}

// ---- Accepted requests ----

struct SuccessCase {
  const char* name;
  std::function<void(json& package)> edit_package;
  std::function<void(json& request)> edit_request;
  // The address expected in the output, that is, after any look-up and with the port written as a
  // plain number.
  std::string server_address;
  std::string web_tunnel;  // the expected compact object, empty for none
};

TEST_F(ConnectionCodeTest, WritesTheConfigurationForEachAcceptedForm) {
  // Web tunnel parameters use the standard alphabet with padding, while the connection code itself
  // rejects both padding and "+".
  const auto wt = [](std::string_view object) {
    return encode_base64(object, Base64Alphabet::Standard, Base64Padding::Required);
  };
  // Several cases expect a normalised form and not the input. Ports lose leading zeros and a plus
  // sign, so "+00443" becomes 443. The tunnel object is written again in the order path, port,
  // address, with its IPv6 address shortened. Members that are null are dropped, and a null or
  // empty tunnel is the same as none. The 4096-byte code sits exactly on the length limit, with
  // its trailing spaces counted.
  const SuccessCase cases[] = {
      {"public IPv4 endpoint", no_edit, no_edit, "203.0.113.10:443", ""},
      {"shared address space counts as public", [](json& p) { p["server_address"] = "100.64.0.1:443"; }, no_edit,
       "100.64.0.1:443", ""},
      {"socket port with leading zeros", [](json& p) { p["server_address"] = "203.0.113.10:0443"; }, no_edit,
       "203.0.113.10:443", ""},
      {"spaces and line feeds around the code", no_edit,
       [](json& r) { r["code"] = " \n\t" + r["code"].get<std::string>() + "\r\n  "; }, "203.0.113.10:443", ""},
      {"Unicode white space around the code", no_edit,
       [](json& r) { r["code"] = "\u3000\u00a0" + r["code"].get<std::string>() + "\u2029"; }, "203.0.113.10:443", ""},
      {"4096-byte code with spaces", no_edit,
       [](json& r) { r["code"] = r["code"].get<std::string>() + std::string(4096 - r["code"].get<std::string>().size(), ' '); },
       "203.0.113.10:443", ""},
      {"token_id of every allowed character", [](json& p) { p["token_id"] = "Az09._-"; }, no_edit, "203.0.113.10:443", ""},
      {"host name: first public IPv4 answer", [](json& p) { p["server_address"] = "two.test:8443"; }, no_edit,
       "198.51.100.20:8443", ""},
      {"host name with a plus-signed port", [](json& p) { p["server_address"] = "two.test:+00443"; }, no_edit,
       "198.51.100.20:443", ""},
      {"253-byte host name", [](json& p) { p["server_address"] = std::string(253, 'h') + ":443"; }, no_edit,
       "198.51.100.30:443", ""},
      {"web tunnel ignored for another server name", no_edit,
       [&](json& r) { r["web_tunnel_base64"] = wt(R"({"path":"/tunnel/ws"})"); }, "203.0.113.10:443", ""},
      {"invalid web tunnel ignored for another server name", no_edit,
       [](json& r) { r["web_tunnel_base64"] = "not base64!"; }, "203.0.113.10:443", ""},
      {"web tunnel null", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = nullptr; }, "203.0.113.10:443", ""},
      {"web tunnel empty", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [](json& r) { r["web_tunnel_base64"] = ""; }, "203.0.113.10:443", ""},
      {"web tunnel with the front domain", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [&](json& r) { r["web_tunnel_base64"] = wt(R"( {"address":"2001:0db8::0001","port":8443,"path":"/tunnel/ws"} )"); },
       "203.0.113.10:443", R"({"path":"/tunnel/ws","port":8443,"address":"2001:db8::1"})"},
      {"web tunnel with nulls", [](json& p) { p["tls_server_name"] = FRONT_DOMAIN; },
       [&](json& r) { r["web_tunnel_base64"] = wt(R"({"path":"/tunnel/ws","port":null,"address":null})"); },
       "203.0.113.10:443", R"({"path":"/tunnel/ws"})"},
  };
  for (const auto& accepted : cases) {
    SCOPED_TRACE(accepted.name);
    json package = default_package();
    accepted.edit_package(package);
    json request = request_for(package);
    accepted.edit_request(request);
    // Each case also carries a byte order mark in front and white space behind, so both have to be
    // accepted around any valid request.
    auto output = prepare("\xEF\xBB\xBF" + request.dump() + " \n");
    ASSERT_TRUE(output) << output.error();
    std::string expected = expected_output(accepted.server_address, accepted.web_tunnel);
    // expected_output knows only the default server name, so the changed one is swapped in. If the
    // default text were absent, find would return npos and replace would throw.
    if (package["tls_server_name"] == FRONT_DOMAIN) {
      const std::string usual = R"("server_name":"vpn.example.net")";
      expected.replace(expected.find(usual), usual.size(), R"("server_name":")" + std::string(FRONT_DOMAIN) + "\"");
    }
    // The same swap for the case that changes token_id.
    if (package["token_id"] != "device-1") {
      const std::string usual = R"("token_id":"device-1")";
      expected.replace(expected.find(usual), usual.size(), R"("token_id":")" + package["token_id"].get<std::string>() + "\"");
    }
    EXPECT_EQ(*output, expected);
    // What is written has to be readable by the parser of the native configuration, so a change of
    // format must be made on both sides.
    EXPECT_TRUE(parse_native_config(*output));
  }
}

TEST_F(ConnectionCodeTest, AsksTheResolverOnceWithThePortAndTheLimit) {
  json package = default_package();
  package["server_address"] = "two.test:8443";
  ASSERT_TRUE(prepare_json(request_for(package)));
  // Exactly one look-up: a second would use up more time and could return different answers. The
  // assertion also guards the indexing below.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].host, "two.test");
  EXPECT_EQ(calls_[0].port, 8443);
  // The recorded limit is in milliseconds; chrono compares durations by value, so 8000 ms equals 8
  // s.
  EXPECT_EQ(calls_[0].limit, 8s);

  // Drops the call recorded for the first request, so that the emptiness check speaks only about
  // the second.
  calls_.clear();
  ASSERT_TRUE(prepare_json(request_for(default_package())));
  EXPECT_TRUE(calls_.empty());  // an address needs no look-up
}

TEST_F(ConnectionCodeTest, EscapesStringsAsJson) {
  json package = default_package();
  package["tls_server_name"] = "a\"b\\c\x01\x1f\t/";
  auto output = prepare_json(request_for(package));
  ASSERT_TRUE(output) << output.error();
  EXPECT_NE(output->find(R"("server_name":"a\"b\\c\u0001\u001f\t/")"), std::string::npos) << *output;
  auto config = parse_native_config(*output);
  ASSERT_TRUE(config);
  // Reading the text back gives the original name, control characters included, so escaping loses
  // nothing.
  EXPECT_EQ(config->server_name, package["tls_server_name"].get<std::string>());
}

// ---- Descriptors and the system resolver ----

TEST_F(ConnectionCodeTest, ReadsTheRequestAndWritesOnlyOnSuccess) {
  const std::string valid = request_for(default_package()).dump();
  struct Case {
    std::string input;
    std::string error;  // empty for success
  };
  // The filler brings the input exactly to the limit, then one byte above it, then far above it.
  // The last two must give the same error, however much input is left over.
  const Case cases[] = {
      {valid, ""},
      {valid + std::string(MAX_REQUEST_BYTES - valid.size(), '\n'), ""},
      {valid + std::string(MAX_REQUEST_BYTES + 1 - valid.size(), '\n'), "request too large"},
      {valid + std::string(200000, '\n'), "request too large"},
      {"{}", "missing field `code` in connection request"},
  };
  for (const auto& test_case : cases) {
    // New scratch files for each case, so an output left by an earlier success cannot hide a
    // missing or a wrong write.
    const test::ScratchFile input(test_case.input);
    const test::ScratchFile output("");
    auto prepared = prepare_connection_code(input.get(), output.get(), resolver(), FRONT_DOMAIN);
    if (test_case.error.empty()) {
      EXPECT_TRUE(prepared) << prepared.error();
      EXPECT_EQ(output.contents(), expected_output("203.0.113.10:443"));
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), test_case.error);
      // Nothing may be written on failure, so whoever reads the output never finds part of a
      // configuration there.
      EXPECT_EQ(output.contents(), "");
    }
  }
}

// On POSIX, writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
// Reaching the checks at all shows that this did not happen.
TEST_F(ConnectionCodeTest, ClosedOutputIsAnErrorNotASignal) {
  const test::PipeWithoutReader output;
  const test::ScratchFile input(request_for(default_package()).dump());
  auto prepared = prepare_connection_code(input.get(), output.writer(), resolver(), FRONT_DOMAIN);
  ASSERT_FALSE(prepared);
  // The expected text comes from the helper, which keeps this test free of platform wording.
  EXPECT_EQ(prepared.error(), test::PipeWithoutReader::write_error());
#ifndef _WIN32
  sigset_t pending;
  // A signal that was merely blocked during the write would still be pending and would strike once
  // unblocked, so the set of pending signals must not contain it.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
#endif
}

TEST(CallWithDeadline, GivesUpAfterTheLimitAndKeepsTheAnswerInTime) {
  // Shared ownership, because the operation may still be running after call_with_deadline has
  // given up and must not touch a local of a test that has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  // The operation loops until it is released, and that happens only after this call returns, so
  // the deadline is the only way out.
  auto late = call_with_deadline(
      [release]() -> ResolveResult {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return std::vector<ip::address>{};
      },
      50ms);
  // Comes before the assertions: a failed ASSERT leaves the test at once, and the loop would then
  // never end.
  release->store(true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "deadline has elapsed");
  // A generous bound for a 50 ms limit, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto in_time = call_with_deadline(
      []() -> ResolveResult { return std::vector<ip::address>{ip::make_address("198.51.100.1")}; }, 5s);
  ASSERT_TRUE(in_time);
  EXPECT_EQ(in_time->at(0).to_string(), "198.51.100.1");
}

// Numeric hosts resolve without any name service.
TEST(SystemResolver, AnswersNumericHosts) {
  auto v4 = resolve_with_system("198.51.100.7", 443, 8s);
  ASSERT_TRUE(v4) << v4.error();
  // front() on an empty list is undefined, so the list is checked first.
  ASSERT_FALSE(v4->empty());
  EXPECT_EQ(v4->front().to_string(), "198.51.100.7");
  auto v6 = resolve_with_system("2001:db8::7", 443, 8s);
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->front().to_string(), "2001:db8::7");
}

TEST(SystemResolver, TakesSocketAddressesOfBothFamiliesAndNoOther) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // The field holds network byte order, hence htonl. The bytes 0xc6, 0x33, 0x64 and 0x07 are 198,
  // 51, 100 and 7.
  v4.sin_addr.s_addr = htonl(0xc6336407);  // 198.51.100.7
  EXPECT_EQ(platform::address_of(&v4, sizeof v4), ip::make_address("198.51.100.7"));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // Together with the bytes set below this gives a link-local address, which needs its scope to
  // name one interface.
  v6.sin6_addr.s6_addr[0] = 0xfe;
  v6.sin6_addr.s6_addr[1] = 0x80;
  v6.sin6_addr.s6_addr[15] = 1;
  v6.sin6_scope_id = 3;
  const auto scoped = platform::address_of(&v6, sizeof v6);
  ASSERT_TRUE(scoped && scoped->is_v6());
  // The scope has to survive the conversion; without it the address would no longer say which
  // interface it belongs to.
  EXPECT_EQ(scoped->to_v6().scope_id(), 3u);
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  // Only the family field is passed as the length. A family that is neither IPv4 nor IPv6 gives an
  // empty result and not an error.
  EXPECT_EQ(platform::address_of(&local, sizeof(local.ss_family)), std::nullopt);
}

// The tests above pass in FRONT_DOMAIN, so this is the check that looks at the built-in value, and
// only at its presence.
TEST(FrontDomain, IsBuiltIn) { EXPECT_FALSE(web_tunnel_front_domain().empty()); }

}  // namespace
}  // namespace zav::config
