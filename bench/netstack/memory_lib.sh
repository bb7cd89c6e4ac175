# The baselines' helpers (BASELINES/lib.sh) with `mappings`, the per-mapping memory of one process,
# and a measure_path that, instead of any traffic, prints the idle memory of the daemons a baseline
# script has just connected (WATCH_PIDS: the client end in NS_A first, in full; the server end's
# totals). Sourced by memory.sh, and by the baselines' own scripts when they run from a folder of
# links whose lib.sh is this file (memory.sh makes it), so that each tunnel is set up exactly as it
# always is and measured by the same code as the core; it stops the server end once measured.
# Needs BASELINES.
. "$BASELINES/lib.sh"

# mappings PID TITLE [totals]: the process's totals (smaps_rollup; private = Private_Clean +
# Private_Dirty), then (unless "totals") one line per mapped file (anonymous mappings as one),
# largest Rss first.
mappings() {
  python3 - "$1" "$2" "${3:-}" <<'PY'
import collections, os, re, sys
pid, title, totals_only = sys.argv[1], sys.argv[2], sys.argv[3] == 'totals'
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
      f"threads {len(os.listdir(f'/proc/{pid}/task'))}")
if totals_only:
    sys.exit()
print(f"{'mapping':28s} {'Rss':>7s} {'Pss':>7s} {'Private':>7s}")
for key, (rss, pss, private) in sorted(sums.items(), key=lambda item: -item[1][0]):
    if rss:
        print(f"{key:28s} {rss:7d} {pss:7d} {private:7d}")
PY
}

# The two ends of these tunnels run one binary, whose pages they share: once the server end is
# gone, the client's own binary counts whole, as it would on a machine of its own ("alone"; at
# idle neither end sends anything that would tell it).
measure_path() {  # $1 destination (unused: nothing is sent), $2 label
  local client=${WATCH_PIDS%% *} server=${WATCH_PIDS##* }
  sleep "${IDLE_SECONDS:-3}"
  mappings "$client" "$2 client daemon at idle"
  mappings "$server" "$2 server daemon at idle" totals
  kill "$server"; wait "$server" 2>/dev/null; sleep 0.5
  mappings "$client" "$2 client daemon at idle alone" totals
}
