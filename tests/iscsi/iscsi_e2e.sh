#!/usr/bin/env bash
# tapecore on a private system root, a virtual disk assigned to an iSCSI target on 127.0.0.1, and
# libiscsi's tools as the initiator. Usage: iscsi_e2e.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d /tmp/iscsi-e2e.XXXXXX)
export BVROOT=$root
mkdir -p "$root/etc" "$root/tmp" "$root/var/log/brevan" "$root/var/run"
G0=6a0b1c2d3e4f50617283940a1b2c3d4e
cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <adapter host="1" driver="fc"><line>FC</line></adapter>
  <disk name="arr0" backing="/var/san/arr0.img" vendor="ARRAYCO" product="LUN" revision="0100"
        serial="AC0000001" capacity="64M" guid="$G0">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
XML
"$build/tools/san-tree/san-tree" --root "$root"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
: >"$root/var/log/brevan/fake-mgtd.log"
"$build/tools/fake-mgtd/fake-mgtd" --log "$root/var/log/brevan/fake-mgtd.log" </dev/null &
mgtd=$!
"$build/zavivu-user/server/tapecore" &
server=$!
cleanup() {
    kill "$server" "$mgtd" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
trace=$root/var/log/brevan/tapecore.trace
for _ in $(seq 200); do
    grep -q "Completed Initialize TLE, ZAVivu Modules" "$trace" 2>/dev/null && break
    sleep 0.05
done
fail() { echo "FAIL: $*"; echo "--- trace"; tail -40 "$trace"; exit 1; }

ctl=$build/tools/vdiskctl/vdiskctl
conf=$build/tools/iscsi-conf/iscsi-conf
T=iqn.2024-01.test.tapecore:disk1
A=iqn.1994-05.test.host:a
B=iqn.1994-05.test.host:b
"$ctl" add-vdisk 1 $G0 2048 34815 >/dev/null
"$ctl" add-client 1 7 0x402 >/dev/null   # client 7: read and write
"$ctl" add-client 1 8 0 >/dev/null       # client 8: read only
"$conf" portal 127.0.0.1 "$port"
"$conf" target $T 7
"$conf" initiator 7 2 $A -
"$conf" initiator 8 2 $B -
"$conf" assign-dev $T 1 0 0x402
"$conf" allow $A $T 2
"$conf" allow $B $T 2
"$conf" target Bad_Name 7 2>/dev/null && fail "an invalid target name was taken"

for _ in $(seq 100); do
    grep -q "iscsi: listening on 127.0.0.1:$port" "$trace" && break
    sleep 0.05
done
url=iscsi://127.0.0.1:$port
out=$(timeout 10 iscsi-ls -i $A "$url") || fail "iscsi-ls"
grep -q "Target:$T" <<<"$out" || fail "discovery did not show the target: $out"
out=$(iscsi-ls -i iqn.1994-05.test.host:other "$url") || fail "iscsi-ls other"
grep -q "Target:" <<<"$out" && fail "an unassigned initiator saw a target: $out"

out=$(iscsi-inq -i $A "$url/$T/0") || fail "iscsi-inq"
echo "$out" | grep -q "Vendor:ARRAYCO\|Vendor" || fail "no INQUIRY: $out"
iscsi-inq -i $A -e 1 -c 0x80 "$url/$T/0" >/dev/null || fail "VPD 80h"
iscsi-inq -i $A -e 1 -c 0x83 "$url/$T/0" >/dev/null || fail "VPD 83h"
iscsi-inq -i iqn.1994-05.test.host:other "$url/$T/0" >/dev/null 2>&1 && fail "an unassigned initiator logged in"
# Writes in large pieces (immediate data, unsolicited Data-Out and R2Ts) and in small ones, then read
# back over iSCSI and straight from the backing file (the disk starts at block 2048 of the array).
rw=$build/tests/iscsi/iscsi_rw
head -c $((2048 * 512)) /dev/urandom >"$root/pat"
"$rw" "127.0.0.1:$port" $T $A 0 write 16 "$root/pat" 2048 || fail "large writes"
"$rw" "127.0.0.1:$port" $T $A 0 read 16 2048 2048 "$root/back" || fail "large read"
cmp "$root/pat" "$root/back" || fail "large pieces read back differ"
dd if="$root/var/san/arr0.img" of="$root/disk" bs=512 skip=$((2048 + 16)) count=2048 status=none
cmp "$root/pat" "$root/disk" || fail "the backing file differs from what was written"
head -c $((300 * 512)) /dev/urandom >"$root/pat2"
"$rw" "127.0.0.1:$port" $T $A 0 write 5000 "$root/pat2" 7 || fail "small writes"
"$rw" "127.0.0.1:$port" $T $A 0 write 6000 "$root/pat2" 300 r2t || fail "solicited writes"
"$rw" "127.0.0.1:$port" $T $A 0 read 5000 300 13 "$root/back2" || fail "small reads"
cmp "$root/pat2" "$root/back2" || fail "small pieces read back differ"
"$rw" "127.0.0.1:$port" $T $A 0 read 6000 300 300 "$root/back3" || fail "solicited read"
cmp "$root/pat2" "$root/back3" || fail "solicited writes read back differ"
dd if="$root/var/san/arr0.img" of="$root/disk2" bs=512 skip=$((2048 + 6000)) count=300 status=none
cmp "$root/pat2" "$root/disk2" || fail "the backing file differs after solicited writes"
out=$("$rw" "127.0.0.1:$port" $T $B 0 write-status 3000) || fail "write by the read-only initiator"
[ "$out" = "0x2 0x7 0x27" ] || fail "the read-only initiator's write got: $out (want CHECK CONDITION, DATA PROTECT, 27h)"
dd if="$root/var/san/arr0.img" bs=512 skip=$((2048 + 3000)) count=1 status=none | cmp -s - <(head -c 512 /dev/zero) ||
    fail "the refused write reached the disk"
"$rw" "127.0.0.1:$port" $T $A 0 reserve-conflict $B || fail "no reservation conflict between two initiators"
# The disk emulation has no READ CAPACITY(16): the target must carry the refusal back, not drop the link.
out=$("$rw" "127.0.0.1:$port" $T $A 0 readcapacity16) || fail "READ CAPACITY(16) got no answer"
[ "$out" = "0x2 0x5 0x20" ] || fail "READ CAPACITY(16) got: $out (want CHECK CONDITION, ILLEGAL REQUEST, 20h)"
echo "PASS"
