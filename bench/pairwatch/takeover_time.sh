#!/bin/bash
# The takeover time of the failover pair across a link between hosts in network namespaces.
#
#   takeover_time.sh BUILD_DIR [ROUNDS]
#
# Runs the power-off row (the primary's host loses power) and the crash row (the primary's server
# process is killed, the site's fence powers the host off) of tests/pairwatch/netpair.py ROUNDS times
# each (5 by default), and prints per phase the median and the largest time against the bound of the
# monitor's waits for the rows' settings (heartbeat 1 s, BVFCFORPCTO 5, two request and two confirm
# polls, NONETWORKCHECK unset): fault to 13801 (detection), 13801 to 13803/13823 (hand-shake), that to
# 13809 (takeover), and the client's outage (the gap in its 0.1 s pings). The bounds are reported,
# not enforced; the exit is non-zero only when a row fails.
set -euo pipefail
build=$(cd "$1" && pwd)
rounds=${2:-5}
out=$(mktemp -d /tmp/takeover-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
src=$(cd "$(dirname "$0")/../.." && pwd)
# The rows' own programs; the script runs beside ctest without touching its records.
tools=("$build/pairwatch/pairwatch" "$build/tools/fake-selfmon/fake-selfmon" "$build/tools/mgr-fakes/mgr-fake"
       "$build/tools/fake-partner/fake-partner" "$build/tools/scl-register/scl-register"
       "$build/tools/san-tree/san-tree" "$build/tools/stordev/stordev" "$build/tools/fake-mgtd/fake-mgtd"
       "$build/zavivu-user/server/tapecore" "$build/manager/coreclient/resgate-load-e2e")
for row in poweroff crash_fence; do
  for ((i = 1; i <= rounds; i++)); do
    if ! timeout 300 python3 "$src/tests/pairwatch/netpair.py" "$row" "${tools[@]}" >"$out/$row.$i" 2>&1; then
      tail -40 "$out/$row.$i"
      echo "takeover_time: $row round $i failed" >&2
      exit 1
    fi
    grep -o 'BENCH .*' "$out/$row.$i" >>"$out/figures"
  done
done
build_type=$(grep -m1 CMAKE_BUILD_TYPE: "$build/CMakeCache.txt" | cut -d= -f2)
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), build $build_type"
echo "settings: heartbeat 1 s, auto-recovery 3 s, BVFCFORPCTO=5, BVFOQUORUMREQ=2, BVFOQUORUMCON=2, $rounds rounds"
python3 - "$out/figures" <<'PY'
import statistics
import sys

# Bounds of the waits (s): detection I + T + F + 2m for a vanished host, about 2 I for a refusing one;
# the hand-shake's first state read (F + 2m for a vanished host, at once for a refusing one) + 2R
# without a confirm (the fence's run on top); the takeover's "sleep 3", six device attempts, the
# updater's stop and the address.
BOUNDS = {"power-off": {"detect": 13, "hand": 11, "takeover": 12, "outage": 36},
          "crash-fence": {"detect": 2, "hand": 4, "takeover": 12, "outage": 18}}
rows = {}
for line in open(sys.argv[1]):
    words = line.split()
    label, fields = words[1], dict(w.split("=") for w in words[2:])
    for k, v in fields.items():
        rows.setdefault(label, {}).setdefault(k, []).append(float(v))
print("%-12s %-9s %8s %8s %8s" % ("row", "phase", "median", "max", "bound"))
for label, phases in rows.items():
    for phase in ("detect", "hand", "takeover", "outage"):
        vals = [v for v in phases.get(phase, []) if v == v]
        if not vals:
            print("%-12s %-9s %8s %8s %8d" % (label, phase, "-", "-", BOUNDS[label][phase]))
            continue
        mx = max(vals)
        print("%-12s %-9s %8.2f %8.2f %8d%s" % (label, phase, statistics.median(vals), mx, BOUNDS[label][phase],
                                                "  ABOVE" if mx > BOUNDS[label][phase] else ""))
PY
