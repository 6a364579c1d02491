#!/usr/bin/env bash
# Resource control against a real tapecore on a private root whose description has two file-backed
# disks, A on two paths and B on one. Alias groups: the scan's group of A (check_scsi_alias) pushed
# with addAllSCSIAliasing is what code 15's walk answers; after the second path is lost and
# reconcile_scsi_alias ran, one path is left; removeSCSIAliasing empties the walk. Then a mirrored
# virtual disk (primary and change map on A, mirror and its change map on B) and three plain disks on
# B, made with vdiskctl: addVDevMirror gives the mirror, a host's writes show in the change map's bit
# count, quickRemoveVIDList takes the plain disks in one batch, and removeIOResource of the
# configuration takes the clients and the mirrored disk and marks it inaccessible.
# Usage: resgate_core_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=resgate-core-e2e addr_slot=58
. "$src/tests/stordev/e2e_env.sh"
alias_drv=$build/manager/config/alias-e2e
drv=$build/manager/coreclient/resgate-core-e2e
ctl=$build/tools/vdiskctl/vdiskctl
out_file=$root/tmp/out.txt
GA=5a0b1c2d3e4f50617283940a1b2c3d4e GB=6b0c1d2e3f40516273849a0b1c2d3e4f
TA=5a0b1c2d-3e4f-5061-7283-940a1b2c3d4e TB=6b0c1d2e-3f40-5162-7384-9a0b1c2d3e4f
LABEL=22222222-3333-4444-8555-666666666666
describe() {  # describe "PATHS OF A"
    cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="a" backing="/var/san/a.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000011" capacity="64M" guid="$GA">
$1
  </disk>
  <disk name="b" backing="/var/san/b.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000012" capacity="64M" guid="$GB">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
XML
    e2e_san_tree
}

describe '    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>'
e2e_start_server
"$stordev" label create guid:$GA --guid $LABEL >/dev/null || fail "label create"

# The mirrored disk 20: blocks 8192..16383 of A with its change map at 4096 (4096 blocks), the
# mirror on the same blocks of B; the plain disks 31 to 33 on B; 40 is the server's alone.
run "$ctl" add-vdisk 20 $GA 8192 16383
run "$ctl" add-umap 20 $GA 4096 8191
for v in 31 32 33; do run "$ctl" add-vdisk $v $GB $(( (v - 30) * 20480 )) $(( (v - 30) * 20480 + 2047 )); done
run "$ctl" add-vdisk 40 $GB 90000 91023
for v in 20 40; do run "$ctl" add-client $v 9 3; done

# --- Mirror, change maps, batches, the whole configuration --------------------------------------------
section() { echo "<PDevSection guid=\"$1\" firstSector=\"$2\" lastSector=\"$3\" seqNo=\"1\" isLast=\"1\"/>"; }
plain() { echo "<VirtualDev id=\"$1\" type=\"1\" firstSector=\"0\" lastSector=\"2047\"><LocalDataSet kind=\"1\">$(section $TB $2 $(( $2 + 2047 )))</LocalDataSet></VirtualDev>"; }
etc=$root/usr/local/brevan/etc/srv
mkdir -p "$etc"
conf=$etc/brevan.conf dyn=$etc/brevan.dat
cat >"$conf" <<XML
<?xml version="1.0"?>
<Tessel name="srv" version="1"><PhysicalResource><PhysicalDevSection>
<PhysicalDev guid="$TA" category="1" adapter="1" channel="0" id="0" lun="0"/>
<PhysicalDev guid="$TB" category="1" adapter="1" channel="0" id="1" lun="0"/>
</PhysicalDevSection></PhysicalResource>
<VirtualDevs>
<VirtualDev id="20" type="1" firstSector="0" lastSector="8191">
<LocalDataSet kind="1"><UmapSegment guid="$TA" firstSector="4096" lastSector="8191"/>$(section $TA 8192 16383)</LocalDataSet>
<LocalDataSet kind="2"><UmapSegment guid="$TB" firstSector="4096" lastSector="8191"/>$(section $TB 8192 16383)</LocalDataSet>
</VirtualDev>
$(plain 31 20480)$(plain 32 40960)$(plain 33 61440)
</VirtualDevs>
<SANClient name="host9" id="9"><ResourceGroup><ResourceAssignment vid="20" access="2"/><ResourceAssignment vid="40" access="2"/></ResourceGroup></SANClient>
</Tessel>
XML
cat >"$dyn" <<XML
<?xml version="1.0"?>
<DynamicInfo name="srv"><SANResources><VirtualDev id="20"/><VirtualDev id="31"/></SANResources></DynamicInfo>
XML

run "$drv" mirror "$conf" 20
has "rc 0"
has "loaded 1"
has "mdev 1"
# A new primary change map from time 1000 (code 61 {34, 20, 1000, 0, 0, 0}), then a host's writes:
# the map counts them from that time.
run "$build/tools/mgtcmd/mgtcmd" 61 2200000014000000e8030000000000000000000000000000
head -c 8192 /dev/urandom >"$root/tmp/blocks"
bits=0
for _ in $(seq 50); do
    run "$ctl" write-read 20 9 64 "$root/tmp/blocks"
    run "$drv" bitcount 20 1000
    bits=$(sed -n 's/^bits //p' "$out_file")
    [ "${bits:-0}" -gt 0 ] && break
    sleep 0.1
done
[ "${bits:-0}" -gt 0 ] || fail "no bit set in the change map after the host's writes"

# A host tool through the SG_IO bridge reaches 31 before the batch and not after it (each run is a new
# attachment, whose first command meets its unit attention: two commands a run).
run "$ctl" add-client 31 9 3
turs() { BUILD_DIR=$build BVSGBRIDGE="/dev/sg-vd31=31,client=9" "$src/tools/sgbridge/run" sg_turs -n 2 /dev/sg-vd31; }
turs >"$out_file" 2>&1 || fail "sg_turs on 31 before its removal"
run "$drv" quick "$conf" 33 31 32
has "rc 0"
turs >"$out_file" 2>&1 && fail "sg_turs on 31 still answered after its removal"
grep -qi "not ready\|no such device" "$out_file" || fail "sg_turs after the removal"
for v in 31 32 33; do [ -e "$root/proc/brevan/$v" ] && fail "/proc/brevan/$v stays after the batch"; done
[ -e "$root/proc/brevan/20" ] || fail "the batch took the mirrored disk"

run "$drv" remove "$conf"
has "rc 0"
[ -e "$root/proc/brevan/20" ] && fail "/proc/brevan/20 stays after the configuration's removal"
run "$drv" clients 40
has "clients 0"
grep -q '<VirtualDev id="20"[^>]*accessibleMask="1"' "$dyn" || { cp "$dyn" "$out_file"; fail "20 not marked inaccessible"; }
run "$build/tools/mgtcmd/mgtcmd" 3 28000000
[ -e "$root/proc/brevan/40" ] && fail "/proc/brevan/40 stays"
run "$drv" disks
has "disks $(ls "$root/proc/brevan" | grep -c '^[0-9]' || true)"
# --- Alias groups -------------------------------------------------------------------------------------
aconf=$root/tmp/alias.conf adyn=$root/tmp/alias.dat
run "$alias_drv" init "$aconf" 1:0:0:0
run "$alias_drv" check "$aconf"
has "aliases $LABEL 1:0:0:0 2:0:0:0"
run "$drv" aliases "$aconf"
has "rc 0"
has "group $LABEL 1:0:0:0 2:0:0:0"
cat >"$adyn" <<XML
<?xml version="1.0"?>
<DynamicInfo name="srv"><PhysicalResource>
<PhysicalAdapter number="1" status="1"><PhysicalDev guid="$LABEL" adapter="1" channel="0" id="0" lun="0" status="1"/></PhysicalAdapter>
<PhysicalAdapter number="2" status="1"><PhysicalDev guid="$LABEL" adapter="2" channel="0" id="0" lun="0" status="1"/></PhysicalAdapter>
</PhysicalResource></DynamicInfo>
XML
describe '    <path adapter="1" channel="0" id="0" lun="0"/>'
run "$alias_drv" reconcile "$aconf" "$adyn" 2:0:0:0
run "$drv" aliases "$aconf"
has "group $LABEL 1:0:0:0"
run "$drv" unalias "$aconf"
has "rc 0"
grep -q "^group" "$out_file" && fail "the walk still answers a group"

echo PASS
