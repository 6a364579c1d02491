#!/usr/bin/env bash
# The alias reconciliation end to end: tapecore on a private root with a labelled disk on two paths;
# the discovery scan gives both, check_scsi_alias makes them one device's alias list and both paths
# are online. The description then loses the second path: after a new scan reconcile_scsi_alias
# removes it (event 10249) and empties the list, the lost path is offline (2, event 10213) and the
# physical pruning drops its dynamic entry. A virtual disk on the disk stays readable through the
# remaining path throughout and is removed at the end.
# Usage: alias_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=alias-e2e addr_slot=57
. "$src/tests/stordev/e2e_env.sh"
drv=$build/manager/config/alias-e2e
ctl=$build/tools/vdiskctl/vdiskctl
out_file=$root/tmp/out.txt
G0=5a0b1c2d3e4f50617283940a1b2c3d4e
LABEL=22222222-3333-4444-8555-666666666666
describe() {  # describe "PATH LINES"
    cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="lab" backing="/var/san/lab.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000007" capacity="10240000" guid="$G0">
$1
  </disk>
</san>
XML
    e2e_san_tree
}
describe '    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>'
e2e_start_server
"$stordev" label create guid:$G0 --guid $LABEL >/dev/null || fail "label create"

"$ctl" add-vdisk 7 $G0 4096 8191 >/dev/null || fail "add-vdisk"
"$ctl" add-client 7 9 3 >/dev/null || fail "add-client"
head -c 4096 /dev/urandom >"$root/tmp/blocks"
visible() {
    "$ctl" stats 7 >/dev/null || fail "virtual disk 7 not answered by code 11 ($1)"
    [ -e "$root/proc/brevan/7" ] || fail "no /proc/brevan/7 ($1)"
    "$ctl" write-read 7 9 16 "$root/tmp/blocks" >/dev/null || fail "the host cannot write and read disk 7 ($1)"
}
visible "before the scans"

etc=$root/usr/local/brevan/etc/srv
mkdir -p "$etc"
conf=$etc/brevan.conf dyn=$etc/brevan.dat
"$drv" init "$conf" 1:0:0:0 >"$out_file" 2>&1 || fail "init"
"$drv" check "$conf" >"$out_file" 2>&1 || fail "check"
grep -qx "owner 2:0:0:0 1" "$out_file" || fail "the second path has no owner"
grep -qx "aliases $LABEL 1:0:0:0 2:0:0:0" "$out_file" || fail "alias list"
grep -qx "status 1:0:0:0 1" "$out_file" || fail "first path not online"
grep -qx "status 2:0:0:0 1" "$out_file" || fail "second path not online"
visible "after the first scan"

cat >"$dyn" <<XML
<?xml version="1.0"?>
<DynamicInfo name="srv"><PhysicalResource>
<PhysicalAdapter number="1" status="1"><PhysicalDev guid="$LABEL" adapter="1" channel="0" id="0" lun="0" status="1"/></PhysicalAdapter>
<PhysicalAdapter number="2" status="1"><PhysicalDev guid="$LABEL" adapter="2" channel="0" id="0" lun="0" status="1"/></PhysicalAdapter>
</PhysicalResource></DynamicInfo>
XML

describe '    <path adapter="1" channel="0" id="0" lun="0"/>'
: >"$root/var/log/brevan/events.log"
"$drv" reconcile "$conf" "$dyn" 2:0:0:0 >"$out_file" 2>&1 || fail "reconcile"
grep -qx "aliases $LABEL" "$out_file" || fail "the alias list was not emptied"
grep -qx "status 2:0:0:0 2" "$out_file" || fail "the lost path is not offline"
grep -qx "pruned 1" "$out_file" || fail "the dynamic entry was not pruned"
grep -q 'guid="'$LABEL'" adapter="2"' "$dyn" && fail "the lost path stays in the dynamic file"
xmllint --noout --schema "$src/platform/qlnxml/dynamic_info.xsd" "$dyn" 2>"$out_file" || fail "dynamic file schema"
python3 "$src/tests/evlog/evlog_read.py" "$root/var/log/brevan/events.log" >"$out_file" || fail "event log"
grep -q "^[0-9]*|I|2|10249|" "$out_file" || fail "no event 10249"
grep -q "^[0-9]*|E|2|10213|" "$out_file" || fail "no event 10213"
visible "after the path was lost"

# Removal (code 3): the device and its page go.
"$build/tools/mgtcmd/mgtcmd" 3 07000000 >"$out_file" 2>&1 || fail "code 3"
[ -e "$root/proc/brevan/7" ] && fail "/proc/brevan/7 stays after the removal"
"$ctl" stats 7 >/dev/null 2>&1 && fail "virtual disk 7 still answers after the removal"
echo PASS
