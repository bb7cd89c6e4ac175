#!/bin/bash
# Single-stream iperf3 throughput and connections per second through netstack_harness (TUN + our
# userspace stack + kernel-socket relay) at MTU 1280, without and with TUN offloads, and through
# the full tunnel (application -> TUN -> the core's stack -> logical stream -> session -> TLS ->
# the reference server -> target), side by side with a plain veth path between the same two
# namespaces and, in the same run, wireguard-go at MTU 1280 (throughput through the shared
# baseline script; connections per second through a wireguard-go pair set up here with the same
# helpers) and the socat TLS 1.3 relay (shared baseline script). Prints each path's median, the
# ratios, CPU per gigabyte moved and the daemons' resident memory at idle. Needs root, iperf3,
# wireguard-go, wg and socat; every address lives in namespaces created here.
#
#   bench/netstack/run.sh [harness binary [conn_rate binary]]
#       (defaults: build/release/tools/netstack_harness/netstack_harness and
#        build/release/bench/netstack/netstack_conn_rate; the core and the reference server
#        beside them in build/release/bin)
#
# Environment: BASELINES (the baseline scripts' folder, default /work/shared/bench-baselines),
# DUR (seconds per iperf3 run, default 10), RUNS (default 2), CC (congestion control, default
# cubic), HARNESS_ARGS (extra options for both harnesses), CPS_SECONDS (default 5) and
# CPS_THREADS (connections in flight, default 4) for connections per second, SKIP_WG=1 to leave
# out wireguard-go, SKIP_TUNNEL=1 the full tunnel, SKIP_SOCAT=1 the socat relay.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
HARNESS=${1:-$here/../../build/release/tools/netstack_harness/netstack_harness}
CONN_RATE=${2:-$(dirname "$HARNESS")/../../bench/netstack/netstack_conn_rate}
BIN=${BIN:-$(dirname "$HARNESS")/../../bin}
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

rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# The full tunnel: the core in NS_A (its own TUN at MTU 1280 with the half-default routes, its
# default route over the veth) and the reference server in NS_B, which maps 198.18.0.1:5201 onto
# 10.200.0.2:5201, where iperf3 and the conn_rate server listen. Sets TP to both daemons' PIDs.
start_tunnel() {
  local work="$OUT/tunnel" token
  rm -rf "$work"; mkdir -p "$work/appdata"
  "$here/../../tools/testserver/make-test-pki" "$work/pki" vpn.bench.zav > /dev/null
  token=$(openssl rand -base64 32)
  echo "bench-device $token" > "$work/credentials"
  ip -n "$NS_A" route add default via 10.200.0.2
  ip netns exec "$NS_B" "$BIN/zav-testserver" --listen 10.200.0.2:443 --cert "$work/pki/server.pem" \
    --key "$work/pki/server.key" --credentials "$work/credentials" --remap 198.18.0.1:5201=10.200.0.2:5201 \
    --allow 10.200.0.0/24 > "$work/server.out" 2> "$work/server.err" &
  local server=$!; STARTED_PIDS+=("$server")
  for i in $(seq 50); do grep -q '^listening on' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  mkfifo "$work/front-end"
  exec 7<>"$work/front-end"
  ip netns exec "$NS_A" env LOCALAPPDATA="$work/appdata" "$BIN/zav-core" < "$work/front-end" > "$work/tokens" 2> "$work/core.err" &
  local core=$!; STARTED_PIDS+=("$core")
  printf '{"server_address":"10.200.0.2:443","server_name":"vpn.bench.zav","token_id":"bench-device","token":"%s","dev_ca_pem_base64":"%s"}\n' \
    "$token" "$(base64 -w0 "$work/pki/ca.pem")" >&7
  for i in $(seq 150); do grep -qx CONNECTED "$work/tokens" && break; sleep 0.1; done
  grep -qx CONNECTED "$work/tokens" || { echo "the tunnel did not come up: $(cat "$work/tokens" "$work/core.err")" >&2; return 1; }
  TP="$core $server"
}

results="$OUT/netstack_bench.txt"
ns_down; ns_up
HP=$(start_harness zbt0 100.64.0.0/16); STARTED_PIDS+=("$HP")
HO=$(start_harness zbt1 100.65.0.0/16 --offload); STARTED_PIDS+=("$HO")
TP=""
[ "${SKIP_TUNNEL:-0}" != 1 ] && start_tunnel
{
  echo "# netstack bench $(date -u +%FT%TZ), DUR=$DUR RUNS=$RUNS cc=$CC (per-pid CPU = % of one core)"
  [ -n "$TP" ] && sleep 2 && echo "tunnel idle rss_kb=$(( $(rss_kb ${TP% *}) + $(rss_kb ${TP#* }) )) (core $(rss_kb ${TP% *}), server $(rss_kb ${TP#* }))"
  for r in $(seq 1 "$RUNS"); do
    IPERF_CC=$CC WATCH_PIDS="" iperf_run 10.200.0.2 1 "veth run$r"
    IPERF_CC=$CC WATCH_PIDS="$HP" SRV_BIND=10.200.0.2 iperf_run 100.64.0.1 1 "netstack-mtu1280 run$r"
    IPERF_CC=$CC WATCH_PIDS="$HO" SRV_BIND=10.200.0.2 iperf_run 100.65.0.1 1 "offload-mtu1280 run$r"
    [ -n "$TP" ] && IPERF_CC=$CC WATCH_PIDS="$TP" SRV_BIND=10.200.0.2 iperf_run 198.18.0.1 1 "tunnel-mtu1280 run$r"
  done
  start_conn_server 10.200.0.2
  for r in $(seq 1 "$RUNS"); do
    cps_run 10.200.0.2 "veth run$r"
    cps_run 100.64.0.1 "netstack-mtu1280 run$r" "$HP"
    cps_run 100.65.0.1 "offload-mtu1280 run$r" "$HO"
    [ -n "$TP" ] && cps_run 198.18.0.1 "tunnel-mtu1280 run$r" "$TP"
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
  sleep 2
  echo "wggo idle rss_kb=$(( $(rss_kb "$PA") + $(rss_kb "$PB") )) (both daemons)" | tee -a "$results"
  start_conn_server 10.200.1.2
  for r in $(seq 1 "$RUNS"); do cps_run 10.200.1.2 "wggo-mtu1280 run$r" "$PA $PB"; done | tee -a "$results"
  stop_conn_server
  ns_down
fi
if [ "${SKIP_SOCAT:-0}" != 1 ]; then
  (cd "$BASELINES" && NS_A=zsbA$$ NS_B=zsbB$$ SOCAT_BUFS=65536 SOCAT_MODES=tls CCS=$CC OUT_SUFFIX=_netstack_bench ./e_socat_tls.sh) \
    | grep -E "P=1 " | tee -a "$results"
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
print(f"{'path':16s} {'Gbit/s':>8s} {'CPU s/GB':>9s} {'conns/s':>8s}")
for k in dict.fromkeys(list(g) + list(c)):
    print(f"{k:16s} {g.get(k, float('nan')):8.2f} {u.get(k, float('nan')):9.2f} {c.get(k, float('nan')):8.0f}")
rss = {m.group(1): int(m.group(2)) for m in re.finditer(r'^(\S+) idle rss_kb=(\d+)', open(sys.argv[1]).read(), re.M)}
if "tunnel" in rss and rss.get("wggo"):
    print(f"tunnel / wggo idle RSS: {rss['tunnel'] / rss['wggo']:.2f} ({rss['tunnel']} KiB vs {rss['wggo']} KiB)")
for ours in ("netstack", "offload", "tunnel"):
    for other in ("veth", "wggo", "socat-tls-b65536"):
        if ours in g and g.get(other):
            print(f"{ours} / {other} throughput: {g[ours] / g[other]:.2f}")
        if ours in c and c.get(other):
            print(f"{ours} / {other} conns/s: {c[ours] / c[other]:.2f}")
PY
