#!/usr/bin/env bash
# An idle server's CPU use: tapecore on a private root (tests/tle/tle_server.py) with a library
# (tools/vtl-setup: one type-7 drive, two tapes) and a virtual disk with a client configured, then
# SECONDS (10) with no command at all: the process's CPU time over that span (utime + stime of
# /proc/PID/stat, every thread) and the context switches of all its threads (/proc/PID/task/*/status).
# Goal: under 1 % of one core. Prints one row; run by hand:
#   bench/kernel/idle_cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${1:-}" != --inside ]; then
    build=$(cd "${1:-$src/build}" && pwd)
    secs=${2:-10}
    echo "build type: $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2), load: $(cut -d' ' -f1-3 /proc/loadavg)"
    # Repository (2048001 blocks), two of the smallest tapes, and the virtual disk behind them.
    exec python3 "$src/tests/tle/tle_server.py" "$build" --disk-mib 1600 -- "$0" --inside "$build" "$secs"
fi

build=$2
secs=$3
die() {
    echo "idle_cpu: $*" >&2
    exit 1
}
bash "$src/tools/vtl-setup/vtl-setup" --build "$build" --drive 7 --tape IDLE01 --tape IDLE02 >/dev/null ||
    die "vtl-setup failed"
"$build/tools/vdiskctl/vdiskctl" add-vdisk 9 "$TLE_DISK" 2900000 2999999 >/dev/null || die "code 2"
"$build/tools/vdiskctl/vdiskctl" add-client 9 1 3 >/dev/null || die "code 4"

# The server of this root: the tapecore whose environment names it.
pid=
for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = tapecore ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "BVROOT=$BVROOT" && pid=${p#/proc/} && break
done
[ -n "$pid" ] || die "no tapecore on $BVROOT"

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n }'; }
sleep 1   # set-up's own work settles
t0=$(ticks) s0=$(switches) w0=$(date +%s.%N)
sleep "$secs"
t1=$(ticks) s1=$(switches) w1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
threads=$(ls /proc/"$pid"/task | wc -l)
awk -v t="$((t1 - t0))" -v hz="$hz" -v w0="$w0" -v w1="$w1" -v s="$((s1 - s0))" -v n="$threads" 'BEGIN {
    wall = w1 - w0
    printf "idle tapecore (%d threads, library + virtual disk): %.2f %% of one core over %.1f s, %d context switches (%.1f/s); goal under 1 %%\n",
           n, 100 * t / hz / wall, wall, s, s / wall
}'
