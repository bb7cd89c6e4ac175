# The baselines' helpers (BASELINES/lib.sh) with a measure_path that takes every figure of run.sh's
# table for one path. Sourced by run.sh, and by the baselines' own scripts when they run from a
# folder of links whose lib.sh is this file (run.sh makes it): they set their tunnels up exactly as
# they always do and measure through this. Needs BASELINES and CONN_RATE (netstack_conn_rate).
. "$BASELINES/lib.sh"
RTT_PORT=${RTT_PORT:-5202}

# lib.sh's iperf_run takes no iperf3 options: IPERF_CLIENT_ARGS (e.g. -R) joins a client's
# command line through this iperf3, first in PATH (it execs the real one, so PIDs stay the same).
export IPERF3_BINARY=${IPERF3_BINARY:-$(command -v iperf3)}
mkdir -p "$OUT/iperf3-args"
cat > "$OUT/iperf3-args/iperf3" <<'WRAPPER'
#!/bin/sh
case " $* " in *" -c "*) exec "$IPERF3_BINARY" "$@" ${IPERF_CLIENT_ARGS:-} ;; esac
exec "$IPERF3_BINARY" "$@"
WRAPPER
chmod +x "$OUT/iperf3-args/iperf3"
case ":$PATH:" in *":$OUT/iperf3-args:"*) ;; *) export PATH="$OUT/iperf3-args:$PATH" ;; esac

rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# ping_median DESTINATION: the median of 50 echo round trips 20 ms apart, in ms.
ping_median() {
  ip netns exec "$NS_A" ping -c 50 -i 0.02 -W 1 "$1" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\).*/\1/p' |
    sort -n | awk '{v[NR]=$1} END{if (NR) print v[int(NR/2)+1]; else print "n/a"}'
}

# tcp_rtt SERVER_ADDRESS PORT DESTINATION DESTINATION_PORT: median round trip (and p90) of 64-byte
# requests on one connection from NS_A to DESTINATION:DESTINATION_PORT, answered by an echo server
# on SERVER_ADDRESS:PORT in NS_B.
tcp_rtt() {
  local echo_pid result
  ip netns exec "$NS_B" "$CONN_RATE" echo "$1:$2" &
  echo_pid=$!; sleep 0.3
  result=$(ip netns exec "$NS_A" "$CONN_RATE" rtt "$3:$4" 100 2>/dev/null)
  kill "$echo_pid" 2>/dev/null; wait "$echo_pid" 2>/dev/null
  echo "${result:-rtt_us n/a}"
}

# loaded_rtt DESTINATION: the TCP round trip of a second flow (to RTT_PORT) while one iperf3 stream
# uploads to DESTINATION (addresses and ports as iperf_run takes them). Paths that carry only one
# port (the socat relay) report n/a.
loaded_rtt() {
  local dst=$1 bind=${SRV_BIND:-$1} srv cli result
  ip netns exec "$NS_B" iperf3 -s -1 -B "$bind" -p "${SRV_PORT:-$PORT}" >/dev/null 2>&1 &
  srv=$!; sleep 0.5
  ip netns exec "$NS_A" iperf3 -c "$dst" -p "${CLI_PORT:-${SRV_PORT:-$PORT}}" -t "$DUR" ${IPERF_CC:+-C "$IPERF_CC"} >/dev/null 2>&1 &
  cli=$!; sleep 1.5
  result=$(tcp_rtt "$bind" "$RTT_PORT" "$dst" "$RTT_PORT")
  wait "$cli" 2>/dev/null
  for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$srv" 2>/dev/null || break; sleep 0.2; done
  kill "$srv" 2>/dev/null; wait "$srv" 2>/dev/null
  echo "$result"
}

# measure_path DESTINATION LABEL: the daemons' resident memory before any traffic (WATCH_PIDS),
# then RUNS times: median ping (to PING_DST if set) and TCP round trip at idle, one stream up, one
# stream down (iperf3 -R), eight streams up, and the second flow's round trip under an upload.
measure_path() {
  local dst=$1 label=$2 r p total=0 each=""
  for p in ${WATCH_PIDS:-}; do total=$((total + $(rss_kb "$p"))); each+=" pid$p=$(rss_kb "$p")"; done
  echo "$label idle rss_kb=$total$each"
  for r in $(seq 1 "$RUNS"); do
    wait_quiet > /dev/null
    echo "$label run$r latency ping_ms $(ping_median "${PING_DST:-$dst}") idle $(tcp_rtt "${SRV_BIND:-$dst}" \
      "${SRV_PORT:-$PORT}" "$dst" "${CLI_PORT:-${SRV_PORT:-$PORT}}")"
    iperf_run "$dst" 1 "$label run$r up"
    IPERF_CLIENT_ARGS=-R iperf_run "$dst" 1 "$label run$r down"
    iperf_run "$dst" 8 "$label run$r up"
    echo "$label run$r latency loaded $(loaded_rtt "$dst")"
  done
}
