// Feeds arbitrary bytes to the upgrade response reader as a server would send them: collecting
// never reads past the blank line or the limit, and a head is accepted only with a 101 status line
// and the expected proof in it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/web_tunnel_upgrade.h"

namespace {
constexpr std::string_view PROOF = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zav::transport::UpgradeHeadCollector;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  UpgradeHeadCollector collector;
  std::size_t taken = 0;
  auto progress = UpgradeHeadCollector::Progress::More;
  while (taken < input.size() && progress == UpgradeHeadCollector::Progress::More) {
    progress = collector.push(input[taken++]);
  }
  if (taken > zav::transport::UPGRADE_HEAD_LIMIT) std::abort();
  if (progress != UpgradeHeadCollector::Progress::Complete) return 0;
  const std::string_view head = collector.head();
  if (head.size() + 4 != taken || head.find("\r\n\r\n") != std::string_view::npos) std::abort();
  const auto checked = zav::transport::check_upgrade_head(head, PROOF);
  if (checked && (!head.starts_with("HTTP/1.1 101") || head.find(PROOF) == std::string_view::npos)) std::abort();
  return 0;
}
