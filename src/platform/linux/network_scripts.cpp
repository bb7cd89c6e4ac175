#include "platform/linux/network_scripts.h"

namespace zav::platform::linux_backend {
namespace {

constexpr std::string_view PHYSICAL_INTERFACE_SCRIPT = R"script(set -f
ip -4 -o route show default | while read -r line; do
  set -- $line
  dev=''; metric=0
  while [ $# -gt 1 ]; do
    case "$1" in dev) dev=$2 ;; metric) metric=$2 ;; esac
    shift
  done
  if [ -n "$dev" ]; then printf '%s %s\n' "$metric" "$dev"; fi
done | sort -n -k1,1 | {
  while read -r metric dev; do
    link=$(ip -d -o link show dev "$dev") || continue
    case "$link" in *LOOPBACK*|*' tun '*|*link/none*) continue ;; esac
    case "$link" in *LOWER_UP*) ;; *) continue ;; esac
    printf '%s' "${link%%:*}"
    exit 0
  done
  exit 1
})script";

constexpr std::string_view TUNNEL_CONFIGURATION_SCRIPT = R"script(set -eu
actual=$(ip -o link show | sed -n 's/^{index}: \([^:@ ]*\)[:@].*/\1/p')
if [ "$actual" != '{name}' ]; then echo 'Unexpected adapter' >&2; exit 1; fi
ip link set dev '{name}' mtu 1280 up
ip -4 address add 10.77.77.2/32 dev '{name}'
ip -6 address add fd77:77:77::2/128 dev '{name}' nodad
ip -4 route add 0.0.0.0/1 dev '{name}' metric 1
ip -4 route add 128.0.0.0/1 dev '{name}' metric 1
ip -6 route add ::/1 dev '{name}' metric 1
ip -6 route add 8000::/1 dev '{name}' metric 1
if command -v resolvectl >/dev/null 2>&1 && resolvectl status >/dev/null 2>&1 &&
  [ "$(readlink /proc/self/ns/net)" = "$(readlink /proc/1/ns/net 2>/dev/null)" ]; then
  resolvectl dns '{name}' 1.1.1.1 1.0.0.1
  resolvectl domain '{name}' '~.'
fi
tries=0
until ip -4 -o address show dev '{name}' | grep -q ' 10\.77\.77\.2/32 ' &&
  ip -6 -o address show dev '{name}' | grep ' fd77:77:77::2/128 ' | grep -qv tentative; do
  tries=$((tries + 1))
  if [ "$tries" -gt 80 ]; then echo 'Tunnel addresses did not become usable' >&2; exit 1; fi
  sleep 0.1
done
printf configured)script";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string_view physical_interface_script() { return PHYSICAL_INTERFACE_SCRIPT; }

std::string tunnel_configuration_script(std::uint32_t index, std::string_view adapter_name) {
  std::string script(TUNNEL_CONFIGURATION_SCRIPT);
  replace_all(script, "{index}", std::to_string(index));
  replace_all(script, "{name}", adapter_name);
  return script;
}

}  // namespace zav::platform::linux_backend
