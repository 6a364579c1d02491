#!/usr/bin/env bash
# Back-end disks on real storage under tapecore: one on a loop device over a sparse file, one on a LUN
# that tgtd serves on 127.0.0.1. The discovery scan lists both, the LUN with the identity tgtd reports
# (read back by sg_inq); a disk label written through the server on the loop disk is read back by
# `sfdisk --dump` on the loop device itself; tgtd killed under a virtual disk on the LUN fails its
# writes without ending the server, which writes again once the target is back. Needs root.
# Usage: real_storage_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
name=real-storage-e2e addr_slot=62
. "$here/../stordev/e2e_env.sh"
out_file=$root/tmp/scan.txt
[ "$(id -u)" = 0 ] || fail "loop devices and tgtd need root"
# Skipped (77), not failed, where the sandbox has no loop devices; scripts/test names why.
[ -w /dev/loop-control ] || { echo "SKIP: no /dev/loop-control on this machine"; exit 77; }
command -v tgtd >/dev/null && command -v losetup >/dev/null || fail "tgtd or losetup missing (scripts/install-deps)"

loop= tgtd_pid=
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ctl=$((port & 0x7FFF))   # tgtd's control channel takes numbers below 32768
# The loop device goes first: detached while the server holds it, it is freed as the server ends (the
# stop of the server may end this script's process group too).
real_cleanup() {
    if [ -n "$tgtd_pid" ]; then { kill -9 "$tgtd_pid"; wait "$tgtd_pid"; } 2>/dev/null || true; fi
    rm -f "/var/run/tgtd/socket.$ctl" "/var/run/tgtd/socket.$ctl.lock"
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
    cleanup
}
trap real_cleanup EXIT

mkdir -p "$root/var/img" "$root/dev"
truncate -s 16M "$root/var/img/loop.img"
loop=$(losetup -f --show "$root/var/img/loop.img") || fail "losetup"
ln -s "$loop" "$root/dev/e2eloop"

truncate -s 16M "$root/var/img/lun.img"
iqn=iqn.2026-01.test.san:e2e$$
adm() { tgtadm -C "$ctl" --lld iscsi "$@" >/dev/null || fail "tgtadm $*"; }
start_tgtd() {
    rm -f "/var/run/tgtd/socket.$ctl" "/var/run/tgtd/socket.$ctl.lock"
    tgtd -f -C "$ctl" --iscsi "portal=127.0.0.1:$port" >>"$root/var/img/tgtd.log" 2>&1 &
    tgtd_pid=$!
    for _ in $(seq 200); do tgtadm -C "$ctl" --op show --mode sys >/dev/null 2>&1 && break; sleep 0.05; done
    adm --op new --mode target --tid 1 -T "$iqn"
    adm --op new --mode logicalunit --tid 1 --lun 1 -b "$root/var/img/lun.img"
    adm --op bind --mode target --tid 1 -I ALL
}
start_tgtd

GL=6a0b1c2d3e4f50617283940a1b2c3d4e GI=7b1c2d3e4f5061728394a0b1c2d3e4f5
cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="loopdisk" backing="/dev/e2eloop" vendor="ARRAYCO" product="LOOP LUN" revision="0100"
        serial="LOOP0001" guid="$GL">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="tgtlun" guid="$GI">
    <iscsi portal="127.0.0.1:$port" target="$iqn" lun="1" initiator="iqn.2026-01.test.san:tapecore"/>
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
XML
e2e_san_tree || fail "san-tree"
# The tree writer took the LUN's identity into the SCSI layer's sysfs tree.
grep -q "IET" "$root/sys/devices/bvsan/host1/target1:0:1/1:0:1:0/vendor" || fail "sysfs vendor of the LUN"
e2e_start_server

"$stordev" scan >"$out_file" 2>"$root/tmp/scan.err" || fail "scan: $(cat "$root/tmp/scan.err")"
grep -q "^# devices 2 " "$out_file" || fail "not both disks listed"
for a in 1:0:0:0 1:0:1:0; do
    grep -qE "^[0-9]+ $a .*accepted=1" "$out_file" || fail "$a not accepted"
done
out_file=$root/tmp/attr.txt
"$stordev" attr 1:0:1:0 >"$out_file" || fail "attr of the LUN"
inq=$(sg_inq --inhex="$out_file")
grep -q "Vendor identification: IET" <<<"$inq" || fail "the LUN's vendor: $inq"
grep -q "Product identification: VIRTUAL-DISK" <<<"$inq" || fail "the LUN's product: $inq"

out_file=$root/tmp/label.txt
"$stordev" label create guid:$GL --guid 11111111-2222-4333-8444-555555555555 >"$out_file" || fail "label create"
blockdev --flushbufs "$loop"
sf=$(sfdisk --dump "$loop" 2>&1) || fail "sfdisk: $sf"
grep -qE "^${loop}p?1 : start= +1, .*type=77" <<<"$sf" || fail "sfdisk does not read the label: $sf"
grep -qE "^${loop}p?2 : start= +14336, .*type=88" <<<"$sf" || fail "sfdisk does not read the second partition: $sf"

# A virtual disk on the LUN, written by a host through tapecore; tgtd killed under it and started again:
# the write fails while the target is away, the server stays up, and writes go on after the log-in.
out_file=$root/tmp/vdisk.txt
vdiskctl=$build/tools/vdiskctl/vdiskctl
"$vdiskctl" add-vdisk 1 $GI 2048 4095 >"$out_file" 2>&1 || fail "add-vdisk on the LUN"
"$vdiskctl" add-client 1 7 3 >>"$out_file" 2>&1 || fail "add-client"
head -c 65536 /dev/urandom >"$root/tmp/p1.bin"
"$vdiskctl" write-read 1 7 0 "$root/tmp/p1.bin" >>"$out_file" 2>&1 || fail "write-read before the kill"
{ kill -9 "$tgtd_pid"; wait "$tgtd_pid"; } 2>/dev/null || true
tgtd_pid=
head -c 65536 /dev/urandom >"$root/tmp/p2.bin"
! "$vdiskctl" write-read 1 7 64 "$root/tmp/p2.bin" >>"$out_file" 2>&1 || fail "a write succeeded with the target away"
kill -0 "$server" || fail "tapecore ended when the target went away"
start_tgtd
ok=
for _ in $(seq 40); do
    "$vdiskctl" write-read 1 7 64 "$root/tmp/p2.bin" >>"$out_file" 2>&1 && ok=1 && break
    sleep 0.25   # the session's back-off, on the server's real clock
done
[ -n "$ok" ] || fail "writes did not resume after the target came back"
kill -0 "$server" || fail "tapecore ended"
cmp -s <(dd if="$root/var/img/lun.img" bs=512 skip=$((2048 + 64)) count=128 status=none) "$root/tmp/p2.bin" ||
    fail "the LUN does not hold the write made after the log-in"
echo "PASS"
