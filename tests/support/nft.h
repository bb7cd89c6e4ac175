#pragma once
// Packet filters for end-to-end tests, set inside a namespace the test made: one nft batch adds an
// inet table, a filter chain for each hook its rules name, then the rules in their order.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zav::test {

// The nft command that sets up table `table` with `rules`, each the hook ("input" or "output")
// and the rule, e.g. "input tcp dport 443 reject with tcp reset". A rule may hold double quotes,
// never single ones (the batch is one single-quoted shell word).
inline std::string nft_filter(std::string_view table, std::initializer_list<std::string_view> rules) {
  const std::string inet_table = "inet " + std::string(table);
  std::vector<std::string> commands = {"add table " + inet_table};
  std::vector<std::string_view> hooks;
  for (const std::string_view rule : rules) {
    const std::string_view hook = rule.substr(0, rule.find(' '));
    if (std::find(hooks.begin(), hooks.end(), hook) != hooks.end()) continue;
    hooks.push_back(hook);
    commands.push_back("add chain " + inet_table + " " + std::string(hook) + " { type filter hook " +
                       std::string(hook) + " priority 0; }");
  }
  for (const std::string_view rule : rules) commands.push_back("add rule " + inet_table + " " + std::string(rule));
  std::string batch;
  for (const auto& command : commands) batch += (batch.empty() ? "" : "; ") + command;
  return "nft '" + batch + "'";
}

}  // namespace zav::test
