#!/bin/bash
# Single-stream iperf3 throughput and connections per second through netstack_harness (TUN + our
# userspace stack + kernel-socket relay) at MTU 1280, without and with TUN offloads, side by side
# with a plain veth path between the same two namespaces and, in the same run, wireguard-go at MTU
# 1280 (throughput through the shared baseline script; connections per second through a
# wireguard-go pair set up here with the same helpers). Prints each path's median, the ratios and
# CPU per gigabyte moved. Needs root, iperf3, wireguard-go and wg; every address lives in
# namespaces created here.
#
#   bench/netstack/run.sh [harness binary [conn_rate binary]]
#       (defaults: build/release/tools/netstack_harness/netstack_harness and
#        build/release/bench/netstack/netstack_conn_rate)
#
# Environment: BASELINES (the baseline scripts' folder, default /work/shared/bench-baselines),
# DUR (seconds per iperf3 run, default 10), RUNS (default 2), CC (congestion control, default
# cubic), HARNESS_ARGS (extra options for both harnesses), CPS_SECONDS (default 5) and
# CPS_THREADS (connections in flight, default 4) for connections per second, SKIP_WG=1 to leave
# out wireguard-go.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
HARNESS=${1:-$here/../../build/release/tools/netstack_harness/netstack_harness}
CONN_RATE=${2:-$(dirname "$HARNESS")/../../bench/netstack/netstack_conn_rate}
BASELINES=${BASELINES:-/work/shared/bench-baselines}
export NS_A=znbA$$ NS_B=znbB$$ OUT=${OUT:-/tmp/netstack-bench} RUNS=${RUNS:-2} DUR=${DUR:-10}
CC=${CC:-cubic}
CPS_SECONDS=${CPS_SECONDS:-5}
CPS_THREADS=${CPS_THREADS:-4}
. "$BASELINES/lib.sh"
trap ns_down EXIT

# start_harness DEVICE PREFIX ARGS...: a harness on its own TUN, PREFIX routed into it; prints its PID.
start_harness() {
  local device=$1 prefix=$2 log="$OUT/harness-$1.out"; shift 2
  ip netns exec "$NS_A" "$HARNESS" --tun "$device" --tcp-target 10.200.0.2:5201 ${HARNESS_ARGS:-} "$@" > "$log" 2>&1 &
  local pid=$!
  for i in $(seq 50); do grep -q READY "$log" 2>/dev/null && break; sleep 0.1; done
  ip -n "$NS_A" link set "$device" up mtu 1280
  ip -n "$NS_A" addr add 10.77.77.2/32 dev "$device" 2>/dev/null
  ip -n "$NS_A" route add "$prefix" dev "$device"
  echo "$pid"
}

# cps_run DESTINATION LABEL [PIDS]: connections per second from NS_A to DESTINATION:5201, where a
# conn_rate server must listen; CPU of PIDS as % of one core.
cps_run() {
  local dst=$1 label=$2 pids=${3:-} p result hz; hz=$(getconf CLK_TCK)
  wait_quiet > /dev/null
  declare -A before
  for p in $pids; do before[$p]=$(proc_ticks "$p"); done
  result=$(ip netns exec "$NS_A" "$CONN_RATE" client "$dst:5201" "$CPS_SECONDS" "$CPS_THREADS")
  local pidcpu=""
  for p in $pids; do
    pidcpu+=" pid$p=$(awk -v a="${before[$p]}" -v b="$(proc_ticks "$p")" -v hz="$hz" -v d="$CPS_SECONDS" 'BEGIN{printf "%.0f%%", (b-a)/hz/d*100}')"
  done
  printf '%-28s CPS c=%s  %s%s\n' "$label" "$CPS_THREADS" "$result" "$pidcpu"
}

start_conn_server() {  # $1: address to listen on in NS_B
  ip netns exec "$NS_B" "$CONN_RATE" server "$1:5201" 4 &
  CPS_SERVER=$!; STARTED_PIDS+=("$CPS_SERVER"); sleep 0.3
}
stop_conn_server() { kill "$CPS_SERVER" 2>/dev/null; wait "$CPS_SERVER" 2>/dev/null; }

results="$OUT/netstack_bench.txt"
ns_down; ns_up
HP=$(start_harness zbt0 100.64.0.0/16); STARTED_PIDS+=("$HP")
HO=$(start_harness zbt1 100.65.0.0/16 --offload); STARTED_PIDS+=("$HO")
{
  echo "# netstack bench $(date -u +%FT%TZ), DUR=$DUR RUNS=$RUNS cc=$CC (per-pid CPU = % of one core)"
  for r in $(seq 1 "$RUNS"); do
    IPERF_CC=$CC WATCH_PIDS="" iperf_run 10.200.0.2 1 "veth run$r"
    IPERF_CC=$CC WATCH_PIDS="$HP" SRV_BIND=10.200.0.2 iperf_run 100.64.0.1 1 "netstack-mtu1280 run$r"
    IPERF_CC=$CC WATCH_PIDS="$HO" SRV_BIND=10.200.0.2 iperf_run 100.65.0.1 1 "offload-mtu1280 run$r"
  done
  start_conn_server 10.200.0.2
  for r in $(seq 1 "$RUNS"); do
    cps_run 10.200.0.2 "veth run$r"
    cps_run 100.64.0.1 "netstack-mtu1280 run$r" "$HP"
    cps_run 100.65.0.1 "offload-mtu1280 run$r" "$HO"
  done
  stop_conn_server
} | tee "$results"
ns_down

if [ "${SKIP_WG:-0}" != 1 ]; then
  (cd "$BASELINES" && NS_A=zwbA$$ NS_B=zwbB$$ WG_MTUS=1280 CCS=$CC OUT_SUFFIX=_netstack_bench ./c_wireguard_go.sh) \
    | grep -E "P=1 " | tee -a "$results"
  # Connections per second through a wireguard-go pair at MTU 1280 (inner 10.200.1.1 <-> 10.200.1.2).
  ns_up
  keys=$(mktemp -d)
  (umask 077; for side in a b; do wg genkey > "$keys/$side"; wg pubkey < "$keys/$side" > "$keys/$side.pub"; done)
  ip netns exec "$NS_A" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error wireguard-go -f zwgA >/dev/null 2>&1 &
  PA=$!; STARTED_PIDS+=("$PA")
  ip netns exec "$NS_B" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error wireguard-go -f zwgB >/dev/null 2>&1 &
  PB=$!; STARTED_PIDS+=("$PB")
  for i in $(seq 50); do ip -n "$NS_A" link show zwgA >/dev/null 2>&1 && ip -n "$NS_B" link show zwgB >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$NS_A" wg set zwgA private-key "$keys/a" listen-port 51820 peer "$(cat "$keys/b.pub")" endpoint 10.200.0.2:51820 allowed-ips 10.200.1.2/32
  ip netns exec "$NS_B" wg set zwgB private-key "$keys/b" listen-port 51820 peer "$(cat "$keys/a.pub")" endpoint 10.200.0.1:51820 allowed-ips 10.200.1.1/32
  rm -rf "$keys"
  ip -n "$NS_A" addr add 10.200.1.1/24 dev zwgA; ip -n "$NS_B" addr add 10.200.1.2/24 dev zwgB
  ip -n "$NS_A" link set zwgA up mtu 1280; ip -n "$NS_B" link set zwgB up mtu 1280
  start_conn_server 10.200.1.2
  for r in $(seq 1 "$RUNS"); do cps_run 10.200.1.2 "wggo-mtu1280 run$r" "$PA $PB"; done | tee -a "$results"
  stop_conn_server
  ns_down
fi
trap - EXIT

# Medians, ratios and CPU per gigabyte (single stream). CPU s/GB = daemon CPU seconds per 10^9
# bytes received: one harness for the stack, both daemons for wireguard-go.
python3 - "$results" <<'PY'
import re, statistics, sys
gbps, cpu_per_gb, cps = {}, {}, {}
for line in open(sys.argv[1]):
    m = re.match(r'(\S+?)(?:-mtu1280)? run\d+\s+(.*)', line)
    if not m:
        continue
    path, rest = m.groups()
    pids = [float(x) for x in re.findall(r'pid\d+=([\d.]+)%', rest)]
    t = re.search(r'P=1\s+([\d.]+) Gbit/s', rest)
    if t:
        rate = float(t.group(1))
        gbps.setdefault(path, []).append(rate)
        if pids and rate > 0:
            cpu_per_gb.setdefault(path, []).append(sum(pids) / 100 * 8 / rate)
    c = re.search(r'conns/s (\d+)', rest)
    if c:
        cps.setdefault(path, []).append(float(c.group(1)))
med = lambda d: {k: statistics.median(v) for k, v in d.items()}
g, u, c = med(gbps), med(cpu_per_gb), med(cps)
print(f"{'path':10s} {'Gbit/s':>8s} {'CPU s/GB':>9s} {'conns/s':>8s}")
for k in dict.fromkeys(list(g) + list(c)):
    print(f"{k:10s} {g.get(k, float('nan')):8.2f} {u.get(k, float('nan')):9.2f} {c.get(k, float('nan')):8.0f}")
for ours in ("netstack", "offload"):
    for other in ("veth", "wggo"):
        if ours in g and g.get(other):
            print(f"{ours} / {other} throughput: {g[ours] / g[other]:.2f}")
        if ours in c and c.get(other):
            print(f"{ours} / {other} conns/s: {c[ours] / c[other]:.2f}")
PY
