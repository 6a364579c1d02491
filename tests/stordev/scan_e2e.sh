#!/usr/bin/env bash
# The discovery scan end to end: tapecore on a private root answers code 15 from its own path
# identification, the console labels a disk and scans the SAN from another process. Checks every
# path is listed, the QSIDs against tests/checkers/qsid.py, one segment-list holder per labelled disk,
# the faked identity of a unit without one, the processor's rejection, and the console's word when no
# server answers.
# Usage: scan_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=scan-e2e addr_slot=61
. "$here/e2e_env.sh"
out_file=$root/tmp/scan.txt
G0=6a0b1c2d3e4f50617283940a1b2c3d4e
cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="lab" backing="/var/san/lab.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000001" capacity="10240000" guid="$G0">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="naa" backing="/var/san/naa.img" vendor="ARRAYCO" product="NAA LUN" revision="0100" capacity="1M">
    <designator type="naa" hex="600a0b8000112233445566778899aabb"/>
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="noid" backing="/var/san/noid.img" vendor="NOIDCO" product="PLAIN LUN" revision="0001"
        page83="false" capacity="1M">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </disk>
  <tape name="drv0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="TD1">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
  <processor name="cpu" vendor="PROCCO" product="ENCL CPU" revision="0001" serial="P1">
    <path adapter="1" channel="0" id="5" lun="0"/>
  </processor>
</san>
XML
e2e_san_tree

# Without a server the console says so.
set +e
"$stordev" scan >"$root/tmp/scan.txt" 2>"$root/tmp/scan.err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "scan without a server answered $rc"
grep -q "no tapecore answers on $root" "$root/tmp/scan.err" || fail "no word of the missing server: $(cat "$root/tmp/scan.err")"

e2e_start_server

"$stordev" label create guid:$G0 --guid 11111111-2222-4333-8444-555555555555 >/dev/null || fail "label create"
printf 'a segment table\n' >"$root/tmp/table.txt"
"$stordev" label table write guid:$G0 "$root/tmp/table.txt" >/dev/null || fail "table write"

"$stordev" scan >"$root/tmp/scan.txt" 2>"$root/tmp/scan.err" || fail "scan: $(cat "$root/tmp/scan.err")"
out=$(cat "$root/tmp/scan.txt")
field() {  # field ADDR NAME: the value of NAME="..." or NAME=N on ADDR's line
    local line
    line=$(grep -E "^[0-9]+ $1 " <<<"$out") || fail "no line for $1"
    sed -nE "s/.* $2=\"([^\"]*)\".*/\1/p; t; s/.* $2=([-0-9]+).*/\1/p" <<<"$line"
}
grep -q "^# devices 6 " <<<"$out" || fail "not every path was listed"
for a in 1:0:0:0 2:0:0:0 1:0:1:0 1:0:2:0 1:0:3:0 1:0:5:0; do
    grep -qE "^[0-9]+ $a " <<<"$out" || fail "$a not listed"
done

# QSIDs of the disk paths and the tape, as the independent checker computes them for each unit and
# the method its identity comes from (serial number 1, a 16-byte NAA 3).
want=$(python3 "$src/tests/checkers/qsid.py" "$root/etc/san.xml" lab:serial:1:0 naa:naa:3:0 drv0:serial:1:1)
for pair in "lab 1:0:0:0" "lab 2:0:0:0" "naa 1:0:1:0" "drv0 1:0:3:0"; do
    set -- $pair
    q=$(field "$2" qsid | tr -d -)
    grep -qx "$1 $q" <<<"$want" || fail "qsid of $2 is '$q', the checker says: $(grep "^$1 " <<<"$want")"
done

# The labelled disk's two paths share GUID and master; the first holds the list.
[ "$(field 1:0:0:0 guid)" = 11111111-2222-4333-8444-555555555555 ] || fail "guid of 1:0:0:0"
[ "$(field 2:0:0:0 guid)" = "$(field 1:0:0:0 guid)" ] || fail "the paths' guids differ"
[ "$(field 2:0:0:0 master)" = "$(field 1:0:0:0 master)" ] || fail "the paths' masters differ"
[ "$(field 1:0:0:0 dds)" = 16 ] && [ "$(field 2:0:0:0 dds)" = 0 ] || fail "segment list holders"

# A unit without identity carries tapecore's faked one: FAh 1Ch FEh, six zeros, host 0 channel 0 id 0 LUN.
[ "$(field 1:0:2:0 qsid)" = fa1cfe00-0000-0000-0001-000000020000 ] || fail "faked identity: $(field 1:0:2:0 qsid)"

# The processor: tapecore identifies no processor.
[ "$(field 1:0:5:0 accepted)" = 0 ] || fail "the processor was accepted"
[ "$(field 1:0:5:0 error)" = "Device not supported. BREVAN_GET_SCSI_ATTRIBUTES return = -124" ] ||
    fail "processor: $(field 1:0:5:0 error)"
[ "$(field 1:0:0:0 accepted)" = 1 ] && [ "$(field 1:0:3:0 accepted)" = 1 ] || fail "accepted devices"

# The re-examination and the label re-reading agree with the full scan.
"$stordev" scan --again >"$root/tmp/again.txt" || fail "scan --again"
grep -q "^# devices 6 " "$root/tmp/again.txt" || fail "scan --again count"
"$stordev" partitions >"$root/tmp/parts.txt" || fail "partitions"
grep -qE "^[0-9]+ 2:0:0:0 .*guid=\"11111111-2222-4333-8444-555555555555\"" "$root/tmp/parts.txt" || fail "partitions"
"$stordev" attr 1:0:1:0 >"$root/tmp/attr.txt" || fail "attr"
grep -q "^# storage_type 1 active 1 preferred 0 avt 1" "$root/tmp/attr.txt" || fail "attr values"
sg_inq --inhex="$root/tmp/attr.txt" | grep -q "Product identification: NAA LUN" || fail "attr inquiry bytes"
echo "PASS"
