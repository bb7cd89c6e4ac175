#!/bin/bash
# One table, side by side in one run, for the full tunnel (application -> TUN -> the core's stack ->
# logical stream -> session -> TLS -> the reference server -> target, MTU 1280), wireguard-go at
# MTU 1280, OpenVPN (UDP, userspace data channel), two socat relays joined by TLS 1.3 and the plain
# veth between the same two namespaces: one TCP stream up and down (iperf3 -R), eight streams up,
# CPU per gigabyte, the median ping and TCP round trip at idle, a second flow's round trip under an
# upload, and the daemons' resident memory at idle (measure.sh). wireguard-go, OpenVPN and socat
# are set up by the shared baseline scripts (c_wireguard_go.sh, d_openvpn.sh, e_socat_tls.sh), run
# unchanged from a folder of links in which measure.sh stands for their lib.sh. Also one stream
# through tools/netstack_harness (TUN + our userspace stack + kernel-socket relay) on a plain TUN
# (`netstack`) and with TUN offloads (`offload`), and connections per second (conn_rate.cpp) over
# veth, both harnesses, the tunnel and a wireguard-go pair set up here. Needs root, iperf3,
# wireguard-go, wg, openvpn and socat (scripts/setup); every address lives in namespaces created
# here.
#
#   bench/netstack/run.sh [harness binary [conn_rate binary]]
#       (defaults: build/release/tools/netstack_harness/netstack_harness and
#        build/release/bench/netstack/netstack_conn_rate; the core and the reference server
#        beside them in build/release/bin)
#
# The whole benchmark runs once for each CPU set in CPUS, under `taskset -c SET` (every process
# then sees only those CPUs through its affinity mask), and the tables are printed one after the
# other with the ratios between the sets. By default CPUS is the first two CPUs the script may use
# and, when it may use four or more, all of them: a 2-core machine and a larger one in one command.
# CPUS with a single set runs it once.
#
# Environment: BASELINES (the baseline scripts' folder, default /work/shared/bench-baselines),
# DUR (seconds per iperf3 run, default 10), RUNS (default 2), CC (congestion control, default
# cubic), HARNESS_ARGS (extra options for both harnesses), CPS_SECONDS (default 5) and
# CPS_THREADS (connections in flight, default 4) for connections per second, OVPN_PROTOS (default
# udp), SKIP_WG=1 to leave out wireguard-go, SKIP_OVPN=1 OpenVPN, SKIP_TUNNEL=1 the full tunnel,
# SKIP_SOCAT=1 the socat relay; SERVER_ARGS for the reference server (tunnel.sh); QUIET_PCT and
# QUIET_MAX as in the baselines' lib.sh.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
OUT=${OUT:-/tmp/netstack-bench}

# CPU sets as taskset -c takes them: the first two allowed CPUs, and all of them when there are 4+.
default_cpu_sets() {
  python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:2])) + (" " + ",".join(map(str, c)) if len(c) >= 4 else ""))'
}
CPUS=${CPUS:-$(default_cpu_sets)}
if [ "$(wc -w <<< "$CPUS")" -gt 1 ]; then
  for set in $CPUS; do
    echo "## the whole benchmark on CPUs $set (taskset -c $set)"
    CPUS=$set OUT="$OUT/cpus-$set" taskset -c "$set" "$0" "$@"
  done
  python3 - "$OUT" $CPUS <<'PY'
import json, sys
out, sets = sys.argv[1], sys.argv[2:]
medians = {s: json.load(open(f'{out}/cpus-{s}/medians.json')) for s in sets}
print(f'## tables ({", ".join(sets)})')
for s in sets:
    print(f'\n### {len(s.split(","))} CPUs ({s})\n')
    print(open(f'{out}/cpus-{s}/table.txt').read(), end='')
base = sets[0]
for s in sets[1:]:
    print(f'\n### on {s} / on {base}')
    for path, figures in medians[s].items():
        ratios = [f'{key} {value / medians[base][path][key]:.2f}' for key, value in figures.items()
                  if medians[base].get(path, {}).get(key, 0) > 0 and value == value]
        if ratios:
            print(f'{path}: ' + ', '.join(ratios))
PY
  exit
fi

HARNESS=${1:-$here/../../build/release/tools/netstack_harness/netstack_harness}
CONN_RATE=${2:-$(dirname "$HARNESS")/../../bench/netstack/netstack_conn_rate}
BIN=${BIN:-$(dirname "$HARNESS")/../../bin}
CONN_RATE=$(cd "$(dirname "$CONN_RATE")" && pwd)/$(basename "$CONN_RATE")
export BASELINES=${BASELINES:-/work/shared/bench-baselines} CONN_RATE
export NS_A=znbA$$ NS_B=znbB$$ OUT RUNS=${RUNS:-2} DUR=${DUR:-10}
CC=${CC:-cubic}
export IPERF_CC=$CC
CPS_SECONDS=${CPS_SECONDS:-5}
CPS_THREADS=${CPS_THREADS:-4}
. "$here/measure.sh"
. "$here/tunnel.sh"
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
TP=""
[ "${SKIP_TUNNEL:-0}" != 1 ] && start_tunnel
{
  echo "# netstack bench $(date -u +%FT%TZ), DUR=$DUR RUNS=$RUNS cc=$CC (per-pid CPU = % of one core)"
  sleep 2
  WATCH_PIDS="" measure_path 10.200.0.2 veth
  [ -n "$TP" ] && WATCH_PIDS="$TP" SRV_BIND=10.200.0.2 measure_path 198.18.0.1 tunnel
  for r in $(seq 1 "$RUNS"); do
    WATCH_PIDS="$HP" SRV_BIND=10.200.0.2 iperf_run 100.64.0.1 1 "netstack run$r up"
    WATCH_PIDS="$HO" SRV_BIND=10.200.0.2 iperf_run 100.65.0.1 1 "offload run$r up"
  done
  start_conn_server 10.200.0.2
  for r in $(seq 1 "$RUNS"); do
    cps_run 10.200.0.2 "veth run$r"
    cps_run 100.64.0.1 "netstack run$r" "$HP"
    cps_run 100.65.0.1 "offload run$r" "$HO"
    [ -n "$TP" ] && cps_run 198.18.0.1 "tunnel run$r" "$TP"
  done
  stop_conn_server
} | tee "$results"
ns_down

# The baseline scripts, unchanged, measuring through measure.sh.
links="$OUT/baselines"
rm -rf "$links"; mkdir -p "$links"
for script in c_wireguard_go.sh d_openvpn.sh e_socat_tls.sh; do ln -s "$BASELINES/$script" "$links/$script"; done
ln -s "$here/measure.sh" "$links/lib.sh"
if [ "${SKIP_WG:-0}" != 1 ]; then
  (cd "$links" && NS_A=zwbA$$ NS_B=zwbB$$ WG_MTUS=1280 CCS=$CC OUT_SUFFIX=_netstack_bench ./c_wireguard_go.sh) \
    | tee -a "$results"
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
  start_conn_server 10.200.1.2
  for r in $(seq 1 "$RUNS"); do cps_run 10.200.1.2 "wggo run$r" "$PA $PB"; done | tee -a "$results"
  stop_conn_server
  ns_down
fi
if [ "${SKIP_OVPN:-0}" != 1 ]; then
  (cd "$links" && NS_A=zobA$$ NS_B=zobB$$ OVPN_PROTOS=${OVPN_PROTOS:-udp} CCS=$CC OUT_SUFFIX=_netstack_bench ./d_openvpn.sh) \
    | tee -a "$results"
fi
if [ "${SKIP_SOCAT:-0}" != 1 ]; then
  (cd "$links" && NS_A=zsbA$$ NS_B=zsbB$$ SOCAT_BUFS=65536 SOCAT_MODES=tls CCS=$CC OUT_SUFFIX=_netstack_bench ./e_socat_tls.sh) \
    | tee -a "$results"
fi
trap - EXIT


# One row per path: medians over the runs. CPU s/GB = the daemons' CPU seconds per 10^9 bytes
# received by iperf3, one stream up (one harness for the stack; both ends for the others); the
# round trips are medians of 100 requests (p90 beside the loaded one); idle RSS is both ends together
# (the tunnel's core alone below the table).
python3 - "$results" "$OUT/medians.json" <<'PY' | tee "$OUT/table.txt"
import collections, json, re, statistics, sys
text = open(sys.argv[1]).read()
name = lambda label: re.sub(r'-mtu\d+$|-b\d+$|-(AES|CHACHA)[-\w]*$', '', label)
figures = collections.defaultdict(lambda: collections.defaultdict(list))
for m in re.finditer(r'^(\S+) run\d+ (up|down)\s+cc=\S+\s+P=(\d+)\s+([\d.]+) Gbit/s(.*)$', text, re.M):
    path, direction, streams, rate, rest = name(m.group(1)), m.group(2), m.group(3), float(m.group(4)), m.group(5)
    column = direction if streams == '1' else f'{direction}x{streams}'
    figures[path][column].append(rate)
    cpu = [float(x) for x in re.findall(r'pid\d+=([\d.]+)%', rest)]
    if column == 'up' and cpu and rate > 0:
        figures[path]['cpu'].append(sum(cpu) / 100 * 8 / rate)
for m in re.finditer(r'^(\S+) run\d+ latency ping_ms (\S+) idle rtt_us (?:median (\d+)|n/a)', text, re.M):
    if m.group(2) != 'n/a':
        figures[name(m.group(1))]['ping'].append(float(m.group(2)))
    if m.group(3):
        figures[name(m.group(1))]['rtt'].append(float(m.group(3)) / 1000)
for m in re.finditer(r'^(\S+) run\d+ latency loaded rtt_us median (\d+) p90 (\d+)', text, re.M):
    figures[name(m.group(1))]['loaded'].append(float(m.group(2)) / 1000)
    figures[name(m.group(1))]['loaded90'].append(float(m.group(3)) / 1000)
for m in re.finditer(r'^(\S+) run\d+\s+CPS c=\d+\s+conns/s (\d+)', text, re.M):
    figures[name(m.group(1))]['cps'].append(float(m.group(2)))
core = None
for m in re.finditer(r'^(\S+) idle rss_kb=(\d+)((?: pid\d+=\d+)*)', text, re.M):
    if int(m.group(2)) > 0:
        figures[name(m.group(1))]['rss'].append(int(m.group(2)) / 1024)
    if name(m.group(1)) == 'tunnel' and m.group(3):
        core = int(re.search(r'pid\d+=(\d+)', m.group(3)).group(1)) / 1024
med = lambda path, column: statistics.median(figures[path][column]) if figures[path][column] else float('nan')
columns = [('up', 'up Gbit/s', '.2f'), ('down', 'down Gbit/s', '.2f'), ('upx8', '8x up Gbit/s', '.2f'),
           ('cpu', 'CPU s/GB', '.2f'), ('ping', 'ping ms', '.3f'), ('rtt', 'TCP RTT ms', '.3f'),
           ('loaded', 'RTT loaded ms', '.2f'), ('loaded90', 'p90', '.2f'), ('cps', 'conns/s', '.0f'), ('rss', 'idle RSS MiB', '.1f')]
order = ['tunnel', 'wggo', 'ovpn-udp', 'ovpn-tcp', 'socat-tls', 'veth', 'netstack', 'offload']
paths = [p for p in order if p in figures] + [p for p in figures if p not in order]
print('| path | ' + ' | '.join(title for _, title, _ in columns) + ' |')
print('|---' * (len(columns) + 1) + '|')
for path in paths:
    print(f'| {path} | ' + ' | '.join(format(med(path, key), fmt) for key, _, fmt in columns) + ' |')
json.dump({path: {key: med(path, key) for key, _, _ in columns} for path in paths}, open(sys.argv[2], 'w'))
if core is not None:
    print(f'tunnel core alone idle RSS: {core:.1f} MiB')
if 'tunnel' in figures:
    for other in ('wggo', 'ovpn-udp', 'ovpn-tcp', 'socat-tls', 'veth'):
        if other not in figures:
            continue
        ratios = [f'{key} {med("tunnel", key) / med(other, key):.2f}' for key in ('up', 'down', 'upx8', 'cps', 'rss')
                  if med(other, key) > 0]
        print(f'tunnel / {other}: ' + ', '.join(ratios))
    print(f'tunnel 8 streams / 1 stream up: {med("tunnel", "upx8") / med("tunnel", "up"):.2f}')
    for path in ('tunnel', 'wggo', 'ovpn-udp', 'ovpn-tcp'):
        if path in figures and 'veth' in figures:
            print(f'{path} added latency over veth: ping {med(path, "ping") - med("veth", "ping"):+.3f} ms, '
                  f'TCP {med(path, "rtt") - med("veth", "rtt"):+.3f} ms')
PY
