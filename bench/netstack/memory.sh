#!/bin/bash
# Resident memory of a connected core: at idle, then with TCP and UDP flows open and still (their
# count from FLOWS, default 128 of each; TCP first, then UDP as well), per mapping (Rss, Pss and private KiB from
# /proc/PID/smaps, grouped by file; anonymous mappings together) and in total (smaps_rollup).
# The core runs in one namespace with its TUN and the reference server in another, as in run.sh;
# the flows go through the tunnel to an echo server beside the reference server. Needs root.
#
#   bench/netstack/memory.sh [bin folder]   (default build/release/bin; netstack_conn_rate from
#                                            build/release/bench/netstack)
#
# Environment: BASELINES (default /work/shared/bench-baselines), FLOWS, IDLE_SECONDS (how long the
# connected core sits still before the first figure, default 3).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
BIN=${1:-$here/../../build/release/bin}
CONN_RATE=${CONN_RATE:-$BIN/../bench/netstack/netstack_conn_rate}
BASELINES=${BASELINES:-/work/shared/bench-baselines}
FLOWS=${FLOWS:-128}
export NS_A=znmA$$ NS_B=znmB$$ OUT=${OUT:-/tmp/netstack-memory}
. "$BASELINES/lib.sh"
. "$here/tunnel.sh"
trap ns_down EXIT

# mappings PID TITLE: one line per mapped file (anonymous mappings as one), largest Rss first.
mappings() {
  python3 - "$1" "$2" <<'PY'
import collections, re, sys
pid, title = sys.argv[1], sys.argv[2]
sums = collections.defaultdict(lambda: [0, 0, 0])
name = None
for line in open(f"/proc/{pid}/smaps"):
    head = re.match(r'^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$', line)
    if head:
        path = head.group(1).strip()
        name = path.rsplit('/', 1)[-1] if path.startswith('/') else (path or '[anon]')
        name = re.sub(r'\.so[.\d]*$', '', name)
        continue
    field = re.match(r'^(Rss|Pss|Private_Clean|Private_Dirty):\s+(\d+) kB', line)
    if field:
        key, kib = field.group(1), int(field.group(2))
        slot = {'Rss': 0, 'Pss': 1}.get(key, 2)
        sums[name][slot] += kib
rollup = {m.group(1): int(m.group(2)) for m in re.finditer(r'^(\w+):\s+(\d+) kB', open(f"/proc/{pid}/smaps_rollup").read(), re.M)}
print(f"## {title}: Rss {rollup['Rss']} KiB, Pss {rollup['Pss']} KiB, "
      f"private {rollup['Private_Clean'] + rollup['Private_Dirty']} KiB, anonymous {rollup['Anonymous']} KiB, "
      f"threads {len(__import__('os').listdir(f'/proc/{pid}/task'))}")
print(f"{'mapping':28s} {'Rss':>7s} {'Pss':>7s} {'Private':>7s}")
for key, (rss, pss, private) in sorted(sums.items(), key=lambda item: -item[1][0]):
    if rss:
        print(f"{key:28s} {rss:7d} {pss:7d} {private:7d}")
PY
}

ns_down; ns_up
ip netns exec "$NS_B" "$CONN_RATE" echo 10.200.0.2:5201 &
STARTED_PIDS+=("$!")
TP=""
start_tunnel || exit 1
core=${TP% *}
sleep "${IDLE_SECONDS:-3}"
mappings "$core" "connected core at idle"
# hold TCP UDP: that many more flows through the tunnel, kept open until the script ends.
hold() {
  local log="$OUT/hold-$1-$2.out"
  ip netns exec "$NS_A" "$CONN_RATE" hold 198.18.0.1:5201 "$1" "$2" 60 > "$log" &
  STARTED_PIDS+=("$!")
  for i in $(seq 100); do grep -q held "$log" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  cat "$log"
}
echo
mappings "$core" "connected core with $(hold "$FLOWS" 0) open" | head -1
echo
mappings "$core" "connected core with $(hold 0 "$FLOWS") open as well"
