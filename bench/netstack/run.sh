#!/bin/bash
# Single-stream iperf3 throughput through netstack_harness (TUN + our userspace stack + kernel-socket
# relay) at MTU 1280, side by side with a plain veth path between the same two namespaces, and, in
# the same run, wireguard-go at MTU 1280 (the shared baseline script). Prints the figures and the
# ratios. Needs root, iperf3 and wireguard-go; every address lives in namespaces created here.
#
#   bench/netstack/run.sh [harness binary]     (default: build/release/tools/netstack_harness/...)
#
# Environment: BASELINES (the baseline scripts' folder, default /work/shared/bench-baselines),
# DUR (seconds per run, default 10), RUNS (default 2), CC (congestion control, default cubic),
# HARNESS_ARGS (extra harness options), SKIP_WG=1 to leave out wireguard-go.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
HARNESS=${1:-$here/../../build/release/tools/netstack_harness/netstack_harness}
BASELINES=${BASELINES:-/work/shared/bench-baselines}
export NS_A=znbA$$ NS_B=znbB$$ OUT=${OUT:-/tmp/netstack-bench} RUNS=${RUNS:-2} DUR=${DUR:-10}
CC=${CC:-cubic}
. "$BASELINES/lib.sh"
trap ns_down EXIT
ns_down; ns_up

ip netns exec "$NS_A" "$HARNESS" --tun zbt0 --tcp-target 10.200.0.2:5201 ${HARNESS_ARGS:-} > "$OUT/harness.out" 2>&1 &
HP=$!; STARTED_PIDS+=("$HP")
for i in $(seq 50); do grep -q READY "$OUT/harness.out" 2>/dev/null && break; sleep 0.1; done
ip -n "$NS_A" link set zbt0 up mtu 1280
ip -n "$NS_A" addr add 10.77.77.2/32 dev zbt0
ip -n "$NS_A" route add 100.64.0.0/10 dev zbt0

results="$OUT/netstack_bench.txt"
{
  echo "# netstack bench $(date -u +%FT%TZ), DUR=$DUR RUNS=$RUNS cc=$CC (per-pid CPU = % of one core)"
  for r in $(seq 1 "$RUNS"); do
    IPERF_CC=$CC WATCH_PIDS="" iperf_run 10.200.0.2 1 "veth run$r"
    IPERF_CC=$CC WATCH_PIDS="$HP" SRV_BIND=10.200.0.2 iperf_run 100.64.0.1 1 "netstack-mtu1280 run$r"
  done
} | tee "$results"
ns_down
trap - EXIT

if [ "${SKIP_WG:-0}" != 1 ]; then
  (cd "$BASELINES" && NS_A=zwbA$$ NS_B=zwbB$$ WG_MTUS=1280 CCS=$CC OUT_SUFFIX=_netstack_bench ./c_wireguard_go.sh) \
    | grep -E "P=1 " | tee -a "$results"
fi

# Medians and ratios (single stream).
python3 - "$results" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    m = re.match(r'(\S+?)(?:-mtu1280)? run\d+\s.*?P=1\s+([\d.]+) Gbit/s', line)
    if m:
        rows.setdefault(m.group(1), []).append(float(m.group(2)))
med = {k: statistics.median(v) for k, v in rows.items()}
for k, v in med.items():
    print(f"{k:10s} median {v:.2f} Gbit/s over {len(rows[k])} runs")
if "netstack" in med:
    for other in ("veth", "wggo"):
        if other in med and med[other] > 0:
            print(f"netstack / {other}: {med['netstack'] / med[other]:.2f}")
PY
