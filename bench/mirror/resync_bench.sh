#!/bin/bash
# Full resynchronisation of a mirror against dd copying the same range.
#
#   resync_bench.sh BUILD_DIR [MIB]
#
# tapecore on a private system root with a MIB-MiB mirror (256 by default) on two file-backed disks
# (the kernel stand-in's sync of write-through and SYNCHRONIZE CACHE off), the primary leg filled
# with random data. The mirror's creation copies it once; then code 12 with full 1 copies it again,
# timed from the call to the time stamp of event 1042 in the event log (the creation's copy, whose map
# bits are all on disk before it starts, is timed the same way from code 29). In the same run dd copies
# the same range between the two backing files. Prints both rates and their ratio (the goal, 0.8 or
# more, is measured, not enforced), ROUNDS times (3); exits non-zero only when a copy is wrong (cmp, the
# blocks copied) or a step fails.
set -euo pipefail
build=$(cd "$1" && pwd)
mib=${2:-256}
blocks=$((mib * 2048))
ctl=$blocks   # each leg's control area (4096 blocks) right after its data
root=$(mktemp -d /tmp/mirror-bench.XXXXXX)
export BVROOT=$root
bind=$(( 0x7F400000 | ($$ & 0xFFFF) << 6 | 61 ))
export BVBINDADDR=$(( bind >> 24 )).$(( bind >> 16 & 255 )).$(( bind >> 8 & 255 )).$(( bind & 255 ))
mkdir -p "$root/etc" "$root/tmp" "$root/var/log/brevan" "$root/var/run"
G0=6a0b1c2d3e4f50617283940a1b2c3d4e
G1=7b0b1c2d3e4f50617283940a1b2c3d4e
cap=$((mib + 3))
cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel honour_write_through="false"/>
  <adapter host="1" driver="fc"><line>FC</line></adapter>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="LUN" revision="0100"
        serial="S0" capacity="${cap}M" guid="$G0">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="LUN" revision="0100"
        serial="S1" capacity="${cap}M" guid="$G1">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
XML
"$build/tools/san-tree/san-tree" --root "$root" >/dev/null
d0=$root/var/san/d0.img
d1=$root/var/san/d1.img
# Whole files, no holes: the primary's data random, the rest zero.
head -c $((mib << 20)) /dev/urandom >"$d0"
dd if=/dev/zero of="$d0" bs=1M seek="$mib" count=3 conv=notrunc status=none
dd if=/dev/zero of="$d1" bs=1M count="$cap" status=none

: >"$root/var/log/brevan/fake-mgtd.log"
"$build/tools/fake-mgtd/fake-mgtd" --log "$root/var/log/brevan/fake-mgtd.log" </dev/null >/dev/null &
mgtd=$!
"$build/zavivu-user/server/tapecore" >"$root/tmp/tapecore.out" 2>&1 &
server=$!
cleanup() {
    kill "$server" "$mgtd" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
trace=$root/var/log/brevan/tapecore.trace
events=$root/var/log/brevan/events.log
fail() { echo "FAIL: $*"; echo "--- trace"; tail -40 "$trace"; exit 1; }
for _ in $(seq 400); do
    grep -q "Completed Initialize TLE, ZAVivu Modules" "$trace" 2>/dev/null && break
    sleep 0.05
done
grep -q "Completed Initialize TLE, ZAVivu Modules" "$trace" || fail "tapecore did not start"
# Trace level 1: the resynchronisation's end with the blocks it copied.
printf 'debug=1\n' >"$root/tmp/.zavivucntl"

# Raw event-log records: EV1, sec.usec, pid, source, type, category, id, ...
finished() { awk -F'\t' '$1 == "EV1" && $7 == 1042' "$events" 2>/dev/null | wc -l; }
wait_finished() {
    for _ in $(seq 12000); do
        [ "$(finished)" -ge "$1" ] && return 0
        sleep 0.01
    done
    fail "no event 1042 number $1"
}

ctl_=$build/tools/vdiskctl/vdiskctl
"$ctl_" add-vdisk 1 $G0 0 $((blocks - 1)) >/dev/null || fail "code 2"
"$ctl_" add-umap 1 $G0 $ctl $((ctl + 4095)) >/dev/null || fail "code 19"
"$ctl_" add-mirror 1 $G1 0 $((blocks - 1)) >/dev/null || fail "code 6"
c0=$(date +%s.%N)
"$ctl_" add-mirror-umap 1 $G1 $ctl $((ctl + 4095)) >/dev/null || fail "code 29"
wait_finished 1   # a new mirror is copied in full at once, every map bit already on disk
c1=$(awk -F'\t' '$1 == "EV1" && $7 == 1042 { t = $2 } END { print t }' "$events")
awk -v mib="$mib" -v t0="$c0" -v t1="$c1" 'BEGIN {
    printf "creation copy (map bits on disk from the start): %d MiB in %.3f s, %.1f MiB/s\n", mib, t1 - t0, mib / (t1 - t0)
}'

# Context switches of every thread of tapecore (voluntary and not).
switches() { cat /proc/"$server"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n }'; }
rounds=${ROUNDS:-3}
for r in $(seq "$rounds"); do
    s0=$(switches)
    t0=$(date +%s.%N)
    "$ctl_" resync 1 1 >/dev/null || fail "code 12"
    wait_finished $((r + 1))
    s1=$(switches)
    t1=$(awk -F'\t' '$1 == "EV1" && $7 == 1042 { t = $2 } END { print t }' "$events")
    copied=$(grep -o "resync is complete [0-9]* copied" "$trace" | tail -1 | awk '{ print $4 }')
    [ "$copied" = "$blocks" ] || fail "round $r copied $copied blocks of $blocks"
    cmp -n $((mib << 20)) "$d0" "$d1" || fail "the legs differ after the resynchronisation"
    # dd of the same range between the backing files (tapecore idle, its files as warm as before).
    d_start=$(date +%s.%N)
    dd if="$d0" of="$d1" bs=64K skip=0 seek=0 count=$((mib * 16)) conv=notrunc status=none
    d_end=$(date +%s.%N)
    awk -v r="$r" -v mib="$mib" -v t0="$t0" -v t1="$t1" -v d0="$d_start" -v d1="$d_end" -v cs="$((s1 - s0))" \
        -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
        rs = t1 - t0; dd = d1 - d0
        printf "round %d: mirror resync %d MiB in %.3f s, %.1f MiB/s; dd bs=64K %.3f s, %.1f MiB/s; ratio %.2f (goal 0.80); %.1f context switches per 64 KiB piece; load %s\n",
               r, mib, rs, mib / rs, dd, mib / dd, dd / rs, cs / (mib * 16), load
    }'
done
