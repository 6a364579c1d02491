#!/usr/bin/env bash
# The management entry's throughput test (function code 108) against dd on the same backing file.
# Run by hand, not by CI: bench/tle/perf_cmd.sh [BUILD_DIR]  (default build, an optimised build: the
# default RelWithDebInfo or Release, not Debug or a sanitizer build).
#
# tapecore on a private root (tests/tle/tle_server.py) under $TMPDIR (default /tmp; about 3 GiB of
# real space); tools/vtl-setup makes a type-0 library with one type-7 drive and one 4 GiB tape, which
# command 73 (MOVE MEDIUM) loads. Function code 108 then writes 1024 MiB through the dispatcher
# (iDisp_Direct 1) from the tape's start. dd writes 1 GiB in 64 KiB blocks behind the tape in the
# same backing file, twice: with conv=fdatasync (one sync at the end, as bench/tle/tape_stream does)
# and with oflag=dsync (each block synced, the durability the stand-in's write-through gives the
# emulation's writes: with honour_write_through, its default, each is followed by an fdatasync).
# 108 and the first dd run once untimed first, so that every timed run overwrites blocks the file
# already has. Printed: 108's MB/s (ullTotalBytes / ulTimeSec, which is in microseconds), dd's MB/s
# and the ratio to each (target 0.8).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${1:-}" != --inside ]; then
    build=$(cd "${1:-$src/build}" && pwd)
    cmake --build "$build" -j4 --target tapecore tlecmd vdiskctl san-tree fake-mgtd >/dev/null
    echo "build type: $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2)," \
        "load:$(uptime | sed 's/.*load average://'), $(nproc) CPUs"
    # Repository 2048001 blocks, the tape, dd's 1 GiB, and room to round up to 64 KiB.
    exec python3 "$src/tests/tle/tle_server.py" "$build" --disk-mib 6200 -- "$0" --inside "$build"
fi

build=$2
tlecmd=$build/tools/tlecmd/tlecmd
readonly kTapeBytes=4294967296 kMiB=1024 kDdBlock=65536
field() {  # NAME: its value in tlecmd's output read from stdin ("result N" for the result)
    sed -n "s/^$1[= ]//p" | head -1
}
die() {
    echo "perf_cmd: $*" >&2
    exit 1
}

setup=$(bash "$src/tools/vtl-setup/vtl-setup" --build "$build" --drive 7 --tape PERF01 --tape-bytes $kTapeBytes) ||
    die "vtl-setup failed"
lib=$(sed -n 's/^library=\([0-9]*\) .*/\1/p' <<<"$setup")
drive=$(sed -n 's/^drive=\([0-9]*\) .*/\1/p' <<<"$setup")
slot=$(sed -n 's/^library=.* first_slot=\([0-9]*\).*/\1/p' <<<"$setup")
dte=$(sed -n 's/^library=.* first_drive=\([0-9]*\).*/\1/p' <<<"$setup")
read -r tfirst tblocks < <(sed -n 's/^tape=.* first=\([0-9]*\) blocks=\([0-9]*\).*/\1 \2/p' <<<"$setup")

tur() {  # VID: TEST UNIT READY until no unit attention is pending; the last result
    local out
    for _ in 1 2 3 4; do
        out=$("$tlecmd" 73 VID="$1" uiCDBLen=6 CDB=000000000000) || true  # 1 for a non-zero result
        [ "$(field SenseData <<<"$out" | cut -c6)" = 6 ] || break
    done
    field result <<<"$out"
}
[ "$(tur "$lib")" = 0 ] || die "the library does not become ready"
tur "$drive" >/dev/null  # its power-on reset; it holds no tape yet
move=$(printf 'a5000000%04x%04x00000000' "$slot" "$dte")
"$tlecmd" 73 VID="$lib" uiCDBLen=12 CDB="$move" >/dev/null || die "MOVE MEDIUM failed"
[ "$(tur "$drive")" = 0 ] || die "the loaded drive does not become ready"

perf() {  # the throughput test's answer, as "bytes microseconds"
    local out
    out=$("$tlecmd" -f TLE_IOCTL_PERF VID="$drive" iDisp_Direct=1 iMBToTest=$kMiB) ||
        die "function code 108: $out"
    echo "$(field ullTotalBytes <<<"$out") $(field ulTimeSec <<<"$out")"
}
# dd's region: behind the tape, on a 64 KiB boundary.
seek=$(((tfirst + tblocks) * 512 / kDdBlock + 1))
ddrun() {  # FLAG: dd's seconds
    dd if=/dev/zero of="$TLE_BACKING" bs=$kDdBlock count=$((kMiB * 1048576 / kDdBlock)) seek=$seek \
        conv=notrunc "$1" 2>&1 | sed -n 's/.*, \([0-9.e+-]*\) s,.*/\1/p'
}

perf >/dev/null
read -r bytes usec < <(perf)
ddrun conv=fdatasync >/dev/null
ddend=$(ddrun conv=fdatasync)
ddeach=$(ddrun oflag=dsync)
python3 - "$bytes" "$usec" "$ddend" "$ddeach" <<'EOF'
import sys
b, us = int(sys.argv[1]), int(sys.argv[2])
perf = b / us if us else 0.0
print("function code 108: %d bytes in %.3f s: %.1f MB/s" % (b, us / 1e6, perf))
for what, s in (("conv=fdatasync", float(sys.argv[3])), ("oflag=dsync", float(sys.argv[4]))):
    dd = 1024 * 1048576 / 1e6 / s if s else 0.0
    ratio = perf / dd if dd else 0.0
    print("dd 64 KiB blocks, %s: %d bytes in %.3f s: %.1f MB/s; ratio %.2f (target 0.8: %s)"
          % (what, 1024 * 1048576, s, dd, ratio, "met" if ratio >= 0.8 else "missed"))
EOF
