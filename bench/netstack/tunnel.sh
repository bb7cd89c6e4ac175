# Shared by run.sh and memory.sh (source it after the baselines' lib.sh; needs NS_A, NS_B, OUT, BIN
# and STARTED_PIDS).

# The full tunnel: the core in NS_A (its own TUN at MTU 1280 with the half-default routes, its
# default route over the veth) and the reference server in NS_B, which maps 198.18.0.1:5201 onto
# 10.200.0.2:5201, where iperf3 and the conn_rate peers listen, and :5202 likewise (a second flow
# beside a bulk one). SERVER_ARGS adds options to the reference server's command line (e.g.
# "--threads 1"). Sets TP to both daemons' PIDs, the core's first.
start_tunnel() {
  local work="$OUT/tunnel" token
  rm -rf "$work"; mkdir -p "$work/appdata"
  "$(dirname "${BASH_SOURCE[0]}")/../../tools/testserver/make-test-pki" "$work/pki" vpn.bench.zav > /dev/null
  token=$(openssl rand -base64 32)
  echo "bench-device $token" > "$work/credentials"
  ip -n "$NS_A" route add default via 10.200.0.2
  ip netns exec "$NS_B" "$BIN/zav-testserver" --listen 10.200.0.2:443 --cert "$work/pki/server.pem" \
    --key "$work/pki/server.key" --credentials "$work/credentials" \
    --remap 198.18.0.1:5201=10.200.0.2:5201 --remap 198.18.0.1:5202=10.200.0.2:5202 --allow 10.200.0.0/24 ${SERVER_ARGS:-} > "$work/server.out" 2> "$work/server.err" &
  local server=$!; STARTED_PIDS+=("$server")
  for i in $(seq 50); do grep -q '^listening on' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  mkfifo "$work/front-end"
  exec 7<>"$work/front-end"
  # The core gets no handle of its own on the writing end (7>&-): once this script is gone, however
  # it ended, the core reads end-of-file and exits rather than living on (holding the benchmark lock
  # its parent's flock passed down).
  ip netns exec "$NS_A" env LOCALAPPDATA="$work/appdata" "$BIN/zav-core" < "$work/front-end" 7>&- > "$work/tokens" 2> "$work/core.err" &
  local core=$!; STARTED_PIDS+=("$core")
  printf '{"server_address":"10.200.0.2:443","server_name":"vpn.bench.zav","token_id":"bench-device","token":"%s","dev_ca_pem_base64":"%s"}\n' \
    "$token" "$(base64 -w0 "$work/pki/ca.pem")" >&7
  for i in $(seq 150); do grep -qx CONNECTED "$work/tokens" && break; sleep 0.1; done
  grep -qx CONNECTED "$work/tokens" || { echo "the tunnel did not come up: $(cat "$work/tokens" "$work/core.err")" >&2; return 1; }
  TP="$core $server"
}

