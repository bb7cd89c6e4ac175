#!/bin/bash
# Parallel uploads over QUIC under random loss: STREAMS logical streams, each moving BYTES to a sink
# behind the reference server, once on the single framed session stream and once each on a QUIC
# stream of its own (native streams), alternating for ROUNDS rounds in one run. The client runs in
# one namespace, the reference server and the sink in another, joined by a veth pair; nftables
# drops a share of the packets leaving each namespace, so both directions lose (each share in
# LOSSES, in percent, one after the other in the same run). Prints each
# round, then per mode the aggregate throughput and the median and p99 of the streams' completion
# times, and the native/framed ratios. Needs root and nft; every address lives in the namespaces.
#
#   bench/transport/quic_loss.sh [bench binary]
#       (default: build/release/bench/transport/zav_quic_loss_bench; the reference server in
#        build/release/bin)
#
# Environment: STREAMS (default 16), BYTES (per stream, default 4194304), ROUNDS (default 3),
# LOSSES (default "1"; "0 1" adds a lossless reference), BASELINES (the shared baseline
# scripts' folder, for the namespaces and the quiet-wait; default /work/shared/bench-baselines),
# QUIET_PCT (busy share of two cores that counts as quiet, default 10), OUT (default
# /tmp/quic-loss-bench).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
BENCH=${1:-$here/../../build/release/bench/transport/zav_quic_loss_bench}
BIN=${BIN:-$(dirname "$BENCH")/../../bin}
BASELINES=${BASELINES:-/work/shared/bench-baselines}
STREAMS=${STREAMS:-16}
BYTES=${BYTES:-4194304}
ROUNDS=${ROUNDS:-3}
LOSSES=${LOSSES:-1}
export NS_A=zqlA$$ NS_B=zqlB$$ OUT=${OUT:-/tmp/quic-loss-bench}
. "$BASELINES/lib.sh"
trap ns_down EXIT

# drop_output NAMESPACE DEVICE PCT: PCT % of what leaves DEVICE is dropped.
drop_output() {
  ip netns exec "$1" nft delete table inet zav_bench_loss 2>/dev/null
  ip netns exec "$1" nft -f - <<EOF
table inet zav_bench_loss {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "$2" numgen random mod 100 < $3 counter drop
  }
}
EOF
}

work="$OUT/run"
rm -rf "$work"; mkdir -p "$work"
"$here/../../tools/testserver/make-test-pki" "$work/pki" localhost > /dev/null
token=$(openssl rand -base64 32)
echo "bench-device $token" > "$work/credentials"

ns_down; ns_up
ip netns exec "$NS_B" "$BENCH" sink 10.200.0.2:9000 > "$work/sink.out" 2>&1 &
STARTED_PIDS+=("$!")
ip netns exec "$NS_B" "$BIN/zav-testserver" --listen 10.200.0.2:443 --quic-listen 10.200.0.2:443 \
  --cert "$work/pki/server.pem" --key "$work/pki/server.key" --credentials "$work/credentials" \
  --capabilities 0x3 --allow 10.200.0.0/24 --ping-interval 0 ${SERVER_ARGS:-} > "$work/server.out" 2> "$work/server.err" &
STARTED_PIDS+=("$!")
for i in $(seq 50); do grep -q '^QUIC on' "$work/server.out" 2>/dev/null && grep -q '^sink on' "$work/sink.out" && break; sleep 0.1; done
grep -q '^QUIC on' "$work/server.out" || { echo "the reference server did not start: $(cat "$work/server.err")" >&2; exit 1; }
results="$OUT/quic_loss.txt"
: > "$results"
for loss in $LOSSES; do
  drop_output "$NS_A" va "$loss"
  drop_output "$NS_B" vb "$loss"
  {
    echo "# QUIC loss bench $(date -u +%FT%TZ): $STREAMS streams x $BYTES bytes, $ROUNDS rounds, ${loss}% loss each way"
    echo "# machine busy before the run: $(wait_quiet)% of two cores"
    foreign=$(python3 "$FOREIGN" "$NS_A" "$NS_B"); started=$(date +%s)
    ip netns exec "$NS_A" "$BENCH" run 10.200.0.2:443 10.200.0.2:9000 "$work/pki/ca.pem" bench-device "$token" va \
      "$STREAMS" "$BYTES" "$ROUNDS"
    # Processes that ended during the run take their ticks with them: a negative figure says so.
    foreign=$(( ($(python3 "$FOREIGN" "$NS_A" "$NS_B") - foreign) * 100 / $(getconf CLK_TCK) / ( $(date +%s) - started + 1 ) ))
    [ "$foreign" -ge 0 ] && echo "# foreign CPU during the run: $foreign% of one core" || echo "# foreign CPU during the run: unknown (processes ended)"
    echo "# dropped: client $(ip netns exec "$NS_A" nft list table inet zav_bench_loss | grep -o 'packets [0-9]*'), server $(ip netns exec "$NS_B" nft list table inet zav_bench_loss | grep -o 'packets [0-9]*')"
  } | tee -a "$results"
done
grep -c "protocol violation" "$work/server.err" | sed 's/^/# server-side protocol violations: /'
