#include "platform/windows/powershell.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base64.h"

namespace zav::platform::windows {
namespace {

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t found = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

TEST(WindowsPowerShellTest, PhysicalInterfaceScriptIsOneExactLine) {
  EXPECT_EQ(PHYSICAL_INTERFACE_SCRIPT,
            "$ErrorActionPreference='Stop'; $physical=@(Get-NetAdapter -Physical | Where-Object Status -eq 'Up' | "
            "Select-Object -ExpandProperty ifIndex); $route=Get-NetRoute -AddressFamily IPv4 -DestinationPrefix "
            "'0.0.0.0/0' | Where-Object { $_.InterfaceIndex -in $physical } | Sort-Object RouteMetric | "
            "Select-Object -First 1; if ($null -eq $route) { throw 'No physical interface' }; "
            "[Console]::Write($route.InterfaceIndex)");
}

TEST(WindowsPowerShellTest, ConfigurationScriptNamesTheIndexTwelveTimes) {
  const std::string script = tunnel_configuration_script(7);
  EXPECT_EQ(count(script, "-InterfaceIndex "), 12u);
  EXPECT_EQ(count(script, "-InterfaceIndex 7"), 12u);
  EXPECT_EQ(count(script, "-InterfaceIndex 7 "), 11u);  // and once before ';'
  EXPECT_EQ(script.find('{' + std::string("index}")), std::string::npos);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 19);
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop';\n$a=Get-NetAdapter -InterfaceIndex 7; if ($a.Name "
                                 "-ne 'ZAV VPN') { throw 'Unexpected adapter' };\n"));
  EXPECT_NE(script.find("\n  if ($ready) { break };\n  Start-Sleep -Milliseconds 100;\n}"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\nClear-DnsClientCache; [Console]::Write('configured')"));
}

TEST(WindowsPowerShellTest, ConfigurationScriptIsExactlyThisText) {
  EXPECT_EQ(tunnel_configuration_script(7), R"PS($ErrorActionPreference='Stop';
$a=Get-NetAdapter -InterfaceIndex 7; if ($a.Name -ne 'ZAV VPN') { throw 'Unexpected adapter' };
Set-NetIPInterface -InterfaceIndex 7 -AddressFamily IPv4 -Dhcp Disabled -DadTransmits 0 -NlMtuBytes 1280 -InterfaceMetric 1;
New-NetIPAddress -InterfaceIndex 7 -IPAddress '10.77.77.2' -PrefixLength 32 -PolicyStore ActiveStore | Out-Null;
Set-DnsClientServerAddress -InterfaceIndex 7 -ServerAddresses @('1.1.1.1','1.0.0.1');
Set-DnsClient -InterfaceIndex 7 -RegisterThisConnectionsAddress $false;
New-NetRoute -InterfaceIndex 7 -DestinationPrefix '0.0.0.0/1' -NextHop '0.0.0.0' -RouteMetric 1 -PolicyStore ActiveStore | Out-Null;
New-NetRoute -InterfaceIndex 7 -DestinationPrefix '128.0.0.0/1' -NextHop '0.0.0.0' -RouteMetric 1 -PolicyStore ActiveStore | Out-Null;
Set-NetIPInterface -InterfaceIndex 7 -AddressFamily IPv6 -DadTransmits 0 -NlMtuBytes 1280 -InterfaceMetric 1;
New-NetIPAddress -InterfaceIndex 7 -IPAddress 'fd77:77:77::2' -PrefixLength 128 -PolicyStore ActiveStore | Out-Null;
New-NetRoute -InterfaceIndex 7 -DestinationPrefix '::/1' -NextHop '::' -RouteMetric 1 -PolicyStore ActiveStore | Out-Null;
New-NetRoute -InterfaceIndex 7 -DestinationPrefix '8000::/1' -NextHop '::' -RouteMetric 1 -PolicyStore ActiveStore | Out-Null;
$deadline=[DateTime]::UtcNow.AddSeconds(8);
do {
  $ready=@(Get-NetIPAddress -InterfaceIndex 7 | Where-Object { $_.IPAddress -in @('10.77.77.2','fd77:77:77::2') -and $_.AddressState -eq 'Preferred' }).Count -eq 2;
  if ($ready) { break };
  Start-Sleep -Milliseconds 100;
} while ([DateTime]::UtcNow -lt $deadline);
if (-not $ready) { throw 'Tunnel addresses did not become usable' };
Clear-DnsClientCache; [Console]::Write('configured'))PS");
}

TEST(WindowsPowerShellTest, EncodedCommandIsUtf16LeInBase64) {
  struct Case {
    const char* script;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"ab", "YQBiAA=="},
      {"caf\xc3\xa9", "YwBhAGYA6QA="},
      {"\xf0\x9f\x98\x80", "PdgA3g=="},  // a surrogate pair
  };
  for (const auto& c : cases) EXPECT_EQ(encode_powershell_command(c.script), c.encoded) << c.script;

  const auto decoded = base64_decode(encode_powershell_command(PHYSICAL_INTERFACE_SCRIPT), Base64Alphabet::Standard,
                                     Base64Padding::Required);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), PHYSICAL_INTERFACE_SCRIPT.size() * 2);
  for (std::size_t i = 0; i < PHYSICAL_INTERFACE_SCRIPT.size(); ++i) {
    EXPECT_EQ((*decoded)[2 * i], static_cast<std::uint8_t>(PHYSICAL_INTERFACE_SCRIPT[i]));
    EXPECT_EQ((*decoded)[2 * i + 1], 0);
  }
}

TEST(WindowsPowerShellTest, ProgramAndArguments) {
  EXPECT_EQ(powershell_program_path("C:\\Windows"), "C:\\Windows\\System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(powershell_program_path("C:\\Windows\\"), "C:\\Windows\\System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(powershell_arguments("ab"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand", "YQBiAA=="}));
}

}  // namespace
}  // namespace zav::platform::windows
