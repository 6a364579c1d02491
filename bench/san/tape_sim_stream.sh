#!/usr/bin/env bash
# The simulated tape drive's stream against dd on the same file system: 4096 WRITE(6) of 256 KiB
# variable blocks, WRITE FILEMARKS, REWIND, 4096 READ(6) through san_exec in process; dd writes and
# reads 1 GiB in 256 KiB blocks (conv=fdatasync; the cache dropped before each read). Runs alternate
# three times. Target: at least 0.9x dd each way.
#   bench/san/tape_sim_stream.sh [BUILD_DIR]    (a release build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
prog=$build/bench/san/tape_sim_stream
[ -x "$prog" ] || { echo "build $prog first (cmake --build $build --target tape_sim_stream)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tapesim.XXXXXX")
trap 'rm -rf "$work"' EXIT
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
bytes=$((4096 * 262144))
for run in 1 2 3; do
    rm -rf "$work/root" "$work/dd.img"
    sim=$("$prog" "$work/root" 4096 262144)
    sw=$(echo "$sim" | awk '/^write/ { print $2 }')
    sr=$(echo "$sim" | awk '/^read/ { print $2 }')
    t0=$(date +%s.%N)
    dd if=/dev/zero of="$work/dd.img" bs=256K count=4096 conv=fdatasync status=none
    t1=$(date +%s.%N)
    dd if="$work/dd.img" iflag=nocache count=0 status=none
    t2=$(date +%s.%N)
    dd if="$work/dd.img" of=/dev/null bs=256K status=none
    t3=$(date +%s.%N)
    dw=$(rate $bytes "$(echo "$t1 - $t0" | bc)")
    dr=$(rate $bytes "$(echo "$t3 - $t2" | bc)")
    echo "run $run: simulator write $sw MB/s read $sr MB/s; dd write $dw MB/s read $dr MB/s;" \
         "ratio write $(awk -v a="$sw" -v b="$dw" 'BEGIN { printf "%.2f", a / b }')" \
         "read $(awk -v a="$sr" -v b="$dr" 'BEGIN { printf "%.2f", a / b }')"
done
