// `zav-core --prepare-code` as the front-end sees it: the request on standard input, the
// configuration on standard output without a line feed, or one "INVALID_CONNECTION_CODE: " line on
// standard error with exit code 2 and nothing on standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "config/connection_code.h"
#include "config/native_config.h"
#include "connection_code_request.h"

namespace zav::config {
namespace {

using nlohmann::json;

class PrepareCodeBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new std::string(test::ca_base64("binary test CA"));
  }
  static void TearDownTestSuite() { delete ca_; }

  static std::string request(json package_edits = json::object()) {
    json package = test::default_package();
    package["allow_private_egress"] = true;
    package.update(package_edits);
    return json{{"code", test::code_for(package.dump())}, {"ca_base64", *ca_}}.dump();
  }

  static inline std::string* ca_ = nullptr;
};

TEST_F(PrepareCodeBinaryTest, WritesTheConfigurationAndExitsZero) {
  for (std::vector<std::string> argv : {std::vector<std::string>{test::core_binary(), "--prepare-code"},
                                        std::vector<std::string>{test::core_binary(), "--probe", "--prepare-code"}}) {
    SCOPED_TRACE(argv.size());
    auto outcome = test::run_child(argv, "\xEF\xBB\xBF" + request() + "\n");
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.stderr_text, "");
    EXPECT_EQ(outcome.stdout_text.rfind(R"({"server_address":"203.0.113.10:443","server_name":"vpn.example.net",)", 0), 0u)
        << outcome.stdout_text;
    EXPECT_EQ(outcome.stdout_text.back(), '}');
    // What the front-end stores is a configuration line a normal start accepts.
    EXPECT_TRUE(parse_native_config(outcome.stdout_text + "\n"));
  }
}

TEST_F(PrepareCodeBinaryTest, FailsWithOneLineOnStandardError) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;  // after the prefix; empty: any JSON reader message
  };
  const Case cases[] = {
      {"version 2", request({{"version", 2}}), "unsupported code version"},
      {"private endpoint", request({{"server_address", "10.0.0.5:443"}}), "only public IPv4 endpoints supported"},
      {"port 0", request({{"server_address", "203.0.113.10:0"}}),
       "server_address must be a concrete IP socket address with a non-zero port"},
      {"request too large", request() + std::string(MAX_REQUEST_BYTES, ' '), "request too large"},
      {"empty input", "", ""},
  };
  for (const auto& fault : cases) {
    SCOPED_TRACE(fault.name);
    auto outcome = test::run_child({test::core_binary(), "--prepare-code"}, fault.input);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.stdout_text, "");
    const std::string prefix = "INVALID_CONNECTION_CODE: ";
    ASSERT_EQ(outcome.stderr_text.rfind(prefix, 0), 0u) << outcome.stderr_text;
    ASSERT_EQ(outcome.stderr_text.find('\n'), outcome.stderr_text.size() - 1) << outcome.stderr_text;
    if (!fault.message.empty()) {
      EXPECT_EQ(outcome.stderr_text, prefix + fault.message + "\n");
    }
  }
}

TEST_F(PrepareCodeBinaryTest, VersionWinsOverPreparation) {
  auto outcome = test::run_child({test::core_binary(), "--prepare-code", "--version"}, request());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_text, "ZAV Windows 0.1.0\n");
}

}  // namespace
}  // namespace zav::config
