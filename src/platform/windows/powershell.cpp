#include "platform/windows/powershell.h"

#include "common/base64.h"
#include "platform/windows/utf16.h"

namespace zav::platform::windows {
namespace {

constexpr std::string_view TUNNEL_CONFIGURATION_SCRIPT =
    "$ErrorActionPreference='Stop';\n"
    "$a=Get-NetAdapter -InterfaceIndex {index}; if ($a.Name -ne 'ZAV VPN') { throw 'Unexpected adapter' };\n"
    "Set-NetIPInterface -InterfaceIndex {index} -AddressFamily IPv4 -Dhcp Disabled -DadTransmits 0 -NlMtuBytes 1280 "
    "-InterfaceMetric 1;\n"
    "New-NetIPAddress -InterfaceIndex {index} -IPAddress '10.77.77.2' -PrefixLength 32 -PolicyStore ActiveStore | "
    "Out-Null;\n"
    "Set-DnsClientServerAddress -InterfaceIndex {index} -ServerAddresses @('1.1.1.1','1.0.0.1');\n"
    "Set-DnsClient -InterfaceIndex {index} -RegisterThisConnectionsAddress $false;\n"
    "New-NetRoute -InterfaceIndex {index} -DestinationPrefix '0.0.0.0/1' -NextHop '0.0.0.0' -RouteMetric 1 "
    "-PolicyStore ActiveStore | Out-Null;\n"
    "New-NetRoute -InterfaceIndex {index} -DestinationPrefix '128.0.0.0/1' -NextHop '0.0.0.0' -RouteMetric 1 "
    "-PolicyStore ActiveStore | Out-Null;\n"
    "Set-NetIPInterface -InterfaceIndex {index} -AddressFamily IPv6 -DadTransmits 0 -NlMtuBytes 1280 "
    "-InterfaceMetric 1;\n"
    "New-NetIPAddress -InterfaceIndex {index} -IPAddress 'fd77:77:77::2' -PrefixLength 128 -PolicyStore "
    "ActiveStore | Out-Null;\n"
    "New-NetRoute -InterfaceIndex {index} -DestinationPrefix '::/1' -NextHop '::' -RouteMetric 1 -PolicyStore "
    "ActiveStore | Out-Null;\n"
    "New-NetRoute -InterfaceIndex {index} -DestinationPrefix '8000::/1' -NextHop '::' -RouteMetric 1 -PolicyStore "
    "ActiveStore | Out-Null;\n"
    "$deadline=[DateTime]::UtcNow.AddSeconds(8);\n"
    "do {\n"
    "  $ready=@(Get-NetIPAddress -InterfaceIndex {index} | Where-Object { $_.IPAddress -in "
    "@('10.77.77.2','fd77:77:77::2') -and $_.AddressState -eq 'Preferred' }).Count -eq 2;\n"
    "  if ($ready) { break };\n"
    "  Start-Sleep -Milliseconds 100;\n"
    "} while ([DateTime]::UtcNow -lt $deadline);\n"
    "if (-not $ready) { throw 'Tunnel addresses did not become usable' };\n"
    "Clear-DnsClientCache; [Console]::Write('configured')";

constexpr std::string_view INDEX_PLACEHOLDER = "{index}";

std::vector<std::uint8_t> to_utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  const std::u16string units = utf16_from_utf8(text);
  out.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

}  // namespace

const std::string_view PHYSICAL_INTERFACE_SCRIPT =
    "$ErrorActionPreference='Stop'; $physical=@(Get-NetAdapter -Physical | Where-Object Status -eq 'Up' | "
    "Select-Object -ExpandProperty ifIndex); $route=Get-NetRoute -AddressFamily IPv4 -DestinationPrefix "
    "'0.0.0.0/0' | Where-Object { $_.InterfaceIndex -in $physical } | Sort-Object RouteMetric | Select-Object "
    "-First 1; if ($null -eq $route) { throw 'No physical interface' }; [Console]::Write($route.InterfaceIndex)";

std::string tunnel_configuration_script(std::uint32_t index) {
  const std::string digits = std::to_string(index);
  std::string script;
  std::size_t from = 0;
  for (std::size_t at = TUNNEL_CONFIGURATION_SCRIPT.find(INDEX_PLACEHOLDER); at != std::string_view::npos;
       at = TUNNEL_CONFIGURATION_SCRIPT.find(INDEX_PLACEHOLDER, from)) {
    script.append(TUNNEL_CONFIGURATION_SCRIPT.substr(from, at - from));
    script.append(digits);
    from = at + INDEX_PLACEHOLDER.size();
  }
  script.append(TUNNEL_CONFIGURATION_SCRIPT.substr(from));
  return script;
}

std::string encode_powershell_command(std::string_view script) {
  return base64_encode(to_utf16le(script), Base64Alphabet::Standard, Base64Padding::Required);
}

std::string powershell_program_path(std::string_view system_root) {
  std::string path(system_root);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  path.append(POWER_SHELL_RELATIVE_PATH);
  return path;
}

std::vector<std::string> powershell_arguments(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-EncodedCommand", encode_powershell_command(script)};
}

}  // namespace zav::platform::windows
