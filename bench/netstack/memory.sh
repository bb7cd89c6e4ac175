#!/bin/bash
# Resident memory of a connected core: at idle, then with TCP and UDP flows open and still (their
# count from FLOWS, default 128 of each; TCP first, then UDP as well), per mapping (Rss, Pss and private KiB from
# /proc/PID/smaps, grouped by file; anonymous mappings together) and in total (smaps_rollup).
# The core runs in one namespace with its TUN and the reference server in another, as in run.sh;
# the flows go through the tunnel to an echo server beside the reference server. Then, in the same
# run, the idle daemons of wireguard-go and OpenVPN (UDP) measured the same way: the shared baseline
# scripts (c_wireguard_go.sh, d_openvpn.sh) connect them unchanged from a folder of links in which
# memory_lib.sh stands for their lib.sh. Last, a table of the idle figures. Needs root.
#
#   bench/netstack/memory.sh [bin folder]   (default build/release/bin; netstack_conn_rate from
#                                            build/release/bench/netstack)
#
# Environment: BASELINES (default /work/shared/bench-baselines), FLOWS (0 leaves the flows out),
# IDLE_SECONDS (how long each connected daemon sits still before its figure, default 3), SKIP_WG=1
# and SKIP_OVPN=1 to leave out wireguard-go or OpenVPN.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
BIN=${1:-$here/../../build/release/bin}
CONN_RATE=${CONN_RATE:-$BIN/../bench/netstack/netstack_conn_rate}
export BASELINES=${BASELINES:-/work/shared/bench-baselines}
FLOWS=${FLOWS:-128}
export NS_A=znmA$$ NS_B=znmB$$ OUT=${OUT:-/tmp/netstack-memory}
. "$here/memory_lib.sh"
. "$here/tunnel.sh"
trap ns_down EXIT
results="$OUT/memory.txt"

ns_down; ns_up
ip netns exec "$NS_B" "$CONN_RATE" echo 10.200.0.2:5201 &
STARTED_PIDS+=("$!")
TP=""
start_tunnel || exit 1
core=${TP% *}
# hold TCP UDP: that many more flows through the tunnel, kept open until the core's part ends.
hold() {
  local log="$OUT/hold-$1-$2.out"
  ip netns exec "$NS_A" "$CONN_RATE" hold 198.18.0.1:5201 "$1" "$2" 60 > "$log" &
  STARTED_PIDS+=("$!")
  for i in $(seq 100); do grep -q held "$log" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  cat "$log"
}
{
  sleep "${IDLE_SECONDS:-3}"
  mappings "$core" "tunnel client daemon at idle"
  mappings "${TP#* }" "tunnel server daemon at idle" totals
  if [ "$FLOWS" -gt 0 ]; then
    echo
    mappings "$core" "connected core with $(hold "$FLOWS" 0) open" totals
    echo
    mappings "$core" "connected core with $(hold 0 "$FLOWS") open as well"
  fi
} | tee "$results"
ns_down

links="$OUT/baselines"
rm -rf "$links"; mkdir -p "$links"
for script in c_wireguard_go.sh d_openvpn.sh; do ln -s "$BASELINES/$script" "$links/$script"; done
ln -s "$here/memory_lib.sh" "$links/lib.sh"
if [ "${SKIP_WG:-0}" != 1 ]; then
  echo; (cd "$links" && NS_A=zwmA$$ NS_B=zwmB$$ WG_MTUS=1280 CCS=cubic OUT_SUFFIX=_memory ./c_wireguard_go.sh) | tee -a "$results"
fi
if [ "${SKIP_OVPN:-0}" != 1 ]; then
  echo; (cd "$links" && NS_A=zomA$$ NS_B=zomB$$ OVPN_PROTOS=udp CCS=cubic OUT_SUFFIX=_memory ./d_openvpn.sh) | tee -a "$results"
fi
trap - EXIT

# The idle figures side by side, in MiB. wireguard-go and OpenVPN run one binary at both ends,
# which share its pages: "alone" is the client end once the server end has gone. The core's peer,
# the reference server, is another binary.
echo
python3 - "$results" <<'PY'
import re, sys
rows = re.findall(r'^## (\S+) (client|server) daemon at idle( alone)?: Rss (\d+) KiB, Pss (\d+) KiB, private (\d+) KiB, '
                  r'anonymous (\d+) KiB, threads (\d+)', open(sys.argv[1]).read(), re.M)
mib = lambda kib: f'{int(kib) / 1024:.1f}'
print('| daemon at idle | private MiB | Pss MiB | Rss MiB | anonymous MiB | threads |')
print('|---|---|---|---|---|---|')
for label, end, alone, rss, pss, private, anonymous, threads in rows:
    if end == 'client':
        path = re.sub(r'-mtu\d+$|-(AES|CHACHA)[-\w]*$', '', label) + alone
        print(f'| {path} | {mib(private)} | {mib(pss)} | {mib(rss)} | {mib(anonymous)} | {threads} |')
PY
