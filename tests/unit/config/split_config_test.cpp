#include "config/split_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/unicode.h"
#include "portable.h"

namespace zav::config {
namespace {

std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

void expect_defaults(const SplitRules& rules) {
  EXPECT_EQ(rules.mode, "exclude");
  EXPECT_FALSE(rules.include_mode());
  for (const auto* list : {&rules.bypass_apps, &rules.vpn_only_apps, &rules.bypass_cidrs, &rules.vpn_only_cidrs,
                           &rules.bypass_domains, &rules.vpn_only_domains}) {
    EXPECT_TRUE(list->empty());
  }
  EXPECT_TRUE(rules.bypass_addresses.empty());
  EXPECT_TRUE(rules.vpn_only_addresses.empty());
}

TEST(SplitRules, FullFileLoadsEveryList) {
  const auto rules = parse_split_rules(R"( {
    "mode": "include",
    "bypass_apps": ["  Chrome.EXE ", "", " \t", "\u00a0SKYPE.exe\u3000"],
    "vpn_only_apps": ["\u0130NSTALLER.EXE", "C:\\Tools\\Curl.exe"],
    "bypass_cidrs": ["10.0.0.0/8", " 1.2.3.4 ", "2001:db8::/32", "01.2.3.4", "garbage"],
    "vpn_only_cidrs": ["192.0.2.7"],
    "bypass_domains": [" intranet.example ", "198.51.100.9", "  "],
    "vpn_only_domains": ["mail.example.com"],
    "future_key": {"nested": [1, 2]}
  } )");
  EXPECT_EQ(rules.mode, "include");
  EXPECT_TRUE(rules.include_mode());
  EXPECT_EQ(rules.bypass_apps, (std::vector<std::string>{"chrome.exe", "skype.exe"}));
#ifdef _WIN32
  // The system lowers one character at a time, U+0130 as its own tables say (unicode_test.cpp).
  const std::string installer = lower_case("\u0130") + "nstaller.exe";
#else
  // Full Unicode lower-casing: U+0130 becomes "i" and a combining dot above in the root locale.
  const std::string installer = "i\u0307nstaller.exe";
#endif
  EXPECT_EQ(rules.vpn_only_apps, (std::vector<std::string>{installer, "c:\\tools\\curl.exe"}));
  // The network lists stay as written; only plain dotted quads also enter the address sets.
  EXPECT_EQ(rules.bypass_cidrs,
            (std::vector<std::string>{"10.0.0.0/8", " 1.2.3.4 ", "2001:db8::/32", "01.2.3.4", "garbage"}));
  EXPECT_EQ(rules.vpn_only_cidrs, (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_EQ(rules.bypass_addresses, (Ipv4Set{v4(1, 2, 3, 4), v4(198, 51, 100, 9)}));
  EXPECT_EQ(rules.vpn_only_addresses, (Ipv4Set{v4(192, 0, 2, 7)}));
  // Domain literals are addresses already; the names are left for the look-ups.
  EXPECT_EQ(rules.bypass_domains, (std::vector<std::string>{"intranet.example"}));
  EXPECT_EQ(rules.vpn_only_domains, (std::vector<std::string>{"mail.example.com"}));
}

TEST(SplitRules, ModeIsComparedExactly) {
  for (const auto* mode : {"Include", "include ", "exclude", "anything"}) {
    const auto rules = parse_split_rules(std::string(R"({"mode":")") + mode + R"("})");
    EXPECT_EQ(rules.mode, mode);
    EXPECT_FALSE(rules.include_mode()) << mode;
  }
}

TEST(SplitRules, AnyFaultGivesTheDefaults) {
  const char* const files[] = {
      "",
      "not json",
      "[]",
      R"({"mode":"include","mode":"include"})",                       // repeated key
      R"({"bypass_apps":["a"],"x":{"k":1,"k":2}})",                   // repeated key deep inside
      R"({"mode":1,"bypass_apps":["a"]})",                            // wrong type
      R"({"bypass_apps":"chrome.exe"})",                              // a string, not a list
      R"({"bypass_apps":["chrome.exe", 7]})",                         // a list with a number
      R"({"bypass_cidrs":null})",                                     // null is not a list
      R"({"bypass_apps":["a"]} {})",                                  // something after the object
      "{\"bypass_apps\":[\"\xff\"]}",                                 // not UTF-8
  };
  for (const auto* file : files) {
    SCOPED_TRACE(file);
    expect_defaults(parse_split_rules(file));
  }
}

class SplitRulesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("split_rules_" + std::to_string(test::process_id()));
    std::filesystem::create_directories(root_ / SPLIT_RULES_FOLDER);
    test::set_environment("LOCALAPPDATA", root_);
  }
  void TearDown() override {
    test::unset_environment("LOCALAPPDATA");
    std::filesystem::remove_all(root_);
  }
  void write(std::string_view bytes) {
    std::ofstream(root_ / SPLIT_RULES_FOLDER / SPLIT_RULES_FILE, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::filesystem::path root_;
};

TEST_F(SplitRulesFile, IsReadFromTheLocalApplicationDataFolder) {
  write(R"({"bypass_cidrs":["203.0.113.5"]})");
  const auto split = load_split_config();
  EXPECT_EQ(split->rules().bypass_addresses, (Ipv4Set{v4(203, 0, 113, 5)}));
  // What is loaded stays as it was when the file changes.
  write(R"({"bypass_cidrs":["203.0.113.6"]})");
  EXPECT_EQ(split->rules().bypass_addresses, (Ipv4Set{v4(203, 0, 113, 5)}));
}

TEST_F(SplitRulesFile, MissingVariableFileOrFolderGivesTheDefaults) {
  expect_defaults(load_split_config()->rules());  // the folder exists, the file does not
  write(R"({"mode":"include"})");
  const auto file = root_ / SPLIT_RULES_FOLDER / SPLIT_RULES_FILE;
  std::filesystem::permissions(file, std::filesystem::perms::none);
  if (test::permissions_stop_reading()) expect_defaults(load_split_config()->rules());  // unreadable
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);  // Windows removes no read-only file
  test::unset_environment("LOCALAPPDATA");
  expect_defaults(load_split_config()->rules());
}

TEST(SplitConfigSlot, PublishedRoutesReplaceOnlyTheirOwnPart) {
  SplitConfig split(SplitRules{});
  split.publish_domain_addresses({1}, {2});
  split.publish_direct_destinations({{{v4(10, 0, 0, 0), 8}}, {3}});
  split.publish_domain_addresses({4}, {});
  split.read_published([](const PublishedRoutes& published) {
    EXPECT_EQ(published.bypass_domain_addresses, Ipv4Set{4});
    EXPECT_TRUE(published.vpn_only_domain_addresses.empty());
    EXPECT_EQ(published.direct.addresses, Ipv4Set{3});
    EXPECT_EQ(published.direct.networks, (std::vector<Ipv4Prefix>{{v4(10, 0, 0, 0), 8}}));
    return 0;
  });
}

}  // namespace
}  // namespace zav::config
