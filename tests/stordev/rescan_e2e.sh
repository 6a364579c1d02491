#!/usr/bin/env bash
# The rescans and the configuration's disks end to end: tapecore on a private root, the console from
# another process. A probe of one id attaches a described detached path (the kernel's journal) and the
# scan that follows lists it; a stored configuration naming a labelled disk has its table written, read
# back by the console and by tests/checkers/label_decode.py, and its owner claimed. The dynamic
# configuration then follows rescans: the labelled disk's two paths and a plain disk online, a path
# lost from the description offline while a virtual disk on the labelled disk stays visible.
# Usage: rescan_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=rescan-e2e addr_slot=62
. "$here/e2e_env.sh"
out_file=$root/tmp/out.txt
G0=6a0b1c2d3e4f50617283940a1b2c3d4e
U0=6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e
describe() {  # describe "PATH LINES OF THE LABELLED DISK"
    cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="lab" backing="/var/san/lab.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000001" capacity="10240000" guid="$G0">
$1
  </disk>
  <disk name="late" backing="/var/san/late.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000005" capacity="1M">
    <path adapter="1" channel="0" id="5" lun="0" attached="${late_attached:-false}"/>
  </disk>
</san>
XML
    e2e_san_tree
}
describe '    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>'

e2e_start_server

# This server's files, empty: the stored side's reconciliation is not built and the dynamic refresh
# finds nothing to count, so the rescans answer 0 changes (an unreadable file would fail them).
etc=$root/tmp/srv
mkdir -p "$etc"
conf=$etc/brevan.conf dyn=$etc/brevan.dat
printf '<?xml version="1.0"?>\n<Tessel name="srv1"/>\n' >"$conf"
printf '<?xml version="1.0"?>\n<DynamicInfo name="srv1"/>\n' >"$dyn"

# The probe of id 5 on adapter 1 attaches the detached path.
[ ! -e "$root/sys/class/scsi_device/1:0:5:0" ] || fail "1:0:5:0 attached before the rescan"
"$stordev" rescan --adapters 1 --ids 5-5 --conf "$conf" >"$root/tmp/out.txt" 2>&1 || fail "rescan"
grep -qx "# changes 0" "$root/tmp/out.txt" || fail "rescan's answer"
grep -qx "scan 1 0 5 0" "$root/var/san/requests" || fail "no probe of 1:0:5:0 in the journal"
[ -e "$root/sys/class/scsi_device/1:0:5:0" ] || fail "1:0:5:0 not attached"
"$stordev" scan >"$root/tmp/out.txt" || fail "scan"
grep -qE "^[0-9]+ 1:0:5:0 " "$root/tmp/out.txt" || fail "the new path is not listed"
"$stordev" check --conf "$conf" >"$root/tmp/out.txt" 2>&1 || fail "check"
grep -qx "# changes 0" "$root/tmp/out.txt" || fail "check's answer"
"$stordev" check-range 1:0:5:0 --partial --conf "$conf" >"$root/tmp/out.txt" 2>&1 || fail "check-range"
grep -qx "# devices 1" "$root/tmp/out.txt" && grep -qx "# changes 0" "$root/tmp/out.txt" || fail "check-range's answer"
# No virtual host adapter on this host: nothing asked of the kernel.
lines=$(wc -l <"$root/var/san/requests")
set +e
"$stordev" rescan-rozadi add 1:0 --conf "$conf" >"$root/tmp/out.txt" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] && grep -qx "# result -1" "$root/tmp/out.txt" || fail "rescan-rozadi without the adapter"
[ "$(wc -l <"$root/var/san/requests")" = "$lines" ] || fail "rescan-rozadi asked the kernel"

# A stored configuration naming the labelled disk: its table written from the configuration.
"$stordev" label create guid:$G0 --guid $U0 >/dev/null || fail "label create"
cat >"$root/tmp/brevan.conf" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Tessel version="1" name="srv1">
  <PhysicalResource>
    <PhysicalDevSection built="1">
      <PhysicalDev name="ARRAYCO:RAID LUN" guid="$U0" category="1" owner="srv1" adapter="1" channel="0" id="0" lun="0" firstSector="0" lastSector="19999" sectorSize="512" checksum="e2e1" partitionRead="1">
        <DynamicDiskSegment guid="0000000a-0000-4000-8000-00000000000a" type="1" firstSector="16384" lastSector="17383" owner="srv1" seqNo="1" isLast="1" timestamp="1700000000" name="Disk-10"/>
      </PhysicalDev>
    </PhysicalDevSection>
  </PhysicalResource>
</Tessel>
XML
xmllint --noout --schema "$src/platform/qlnxml/tessel.xsd" "$root/tmp/brevan.conf" 2>/dev/null || fail "fixture schema"
"$stordev" conf write-table $U0 --conf "$root/tmp/brevan.conf" >"$root/tmp/out.txt" || fail "write-table"
grep -qx "# result 0x00000000" "$root/tmp/out.txt" || fail "write-table's answer"
"$stordev" label table read guid:$G0 >"$root/tmp/out.txt" || fail "table read"
grep -q '<DynamicDiskSegment .*firstSector="16384" lastSector="17383"' "$root/tmp/out.txt" || fail "table text"
got=$(python3 "$src/tests/checkers/label_decode.py" "$root/var/san/lab.img" --field header.attributes.checksum \
      --field segment_table.valid --field segment_table.records | tr '\n' ' ')
[ "$got" = "e2e1 true 1 " ] || fail "decoder: $got"

# The owner, then the section test against the configuration's owner.
"$stordev" conf claim $U0 srv1 --conf "$root/tmp/brevan.conf" >/dev/null || fail "claim"
"$stordev" conf has-section $U0 --conf "$root/tmp/brevan.conf" >"$root/tmp/out.txt" || fail "has-section"
grep -qx "has-section 1" "$root/tmp/out.txt" || fail "has-section's answer"

# The dynamic refresh of the rescans: the labelled disk on both paths, the plain disk unassigned.
late_attached=true
ctl=$build/tools/vdiskctl/vdiskctl
"$ctl" add-vdisk 7 $G0 4096 8191 >/dev/null || fail "add-vdisk"
visible() {
    "$ctl" stats 7 >"$out_file" 2>&1 || fail "virtual disk 7 not answered by code 11 ($1)"
    [ -e "$root/proc/brevan/7" ] || fail "no /proc/brevan/7 ($1)"
}
visible "before the refresh"
# The stored configuration built from the scan: the labelled disk one device with both paths as
# aliases, the plain disk unassigned.
events=$root/var/log/brevan/events.log
: >"$events"
"$build/manager/config/physbuild-e2e" build "$conf" srv1 >"$out_file" 2>&1 || fail "build from the scan"
grep -qx "device $U0 1 1:0:0:0 1:0:0:0 2:0:0:0" "$out_file" || fail "the labelled disk's device"
L1=$(awk '$4 == "1:0:5:0" && $3 == 4 { print $2 }' "$out_file")
[ -n "$L1" ] && [ "$(wc -l <"$out_file")" = 2 ] || fail "the plain disk's device"
# The configuration holds the virtual disk made above: blocks 4096 to 8191 of the labelled disk.
python3 - "$conf" "$U0" <<'PY' || fail "adding the virtual disk to the stored file"
import sys
import xml.etree.ElementTree as ET
path, guid = sys.argv[1], sys.argv[2]
tree = ET.parse(path)
root = tree.getroot()
before = ["ReplicationTuning", "TesselInfo", "PhysicalResource", "AdapterWWPNList", "SANResources", "SystemResources"]
at = max([i + 1 for i, e in enumerate(root) if e.tag in before] + [0])
devs = ET.Element("VirtualDevs")
vdev = ET.SubElement(devs, "VirtualDev", id="7", type="1")
ds = ET.SubElement(vdev, "LocalDataSet", kind="1")
ET.SubElement(ds, "PDevSection", guid=guid, firstSector="4096", lastSector="8191", seqNo="1", isLast="1")
root.insert(at, devs)
tree.write(path, encoding="UTF-8", xml_declaration=True)
PY
xmllint --noout --schema "$src/platform/qlnxml/tessel.xsd" "$conf" 2>"$out_file" || fail "stored file schema"
# Every simulated adapter is located in the fake tree: no event 10241.
python3 "$src/tests/evlog/evlog_read.py" "$events" >"$out_file" || fail "event log"
grep -q "^[0-9]*|E|2|10241|" "$out_file" && fail "an adapter was not located"
: >"$events"
"$stordev" rescan --conf "$conf" >"$out_file" 2>&1 || fail "rescan after the stored configuration"
grep -qx "# changes 7" "$out_file" || fail "refresh count"  # 2 adapters added and judged, 3 paths
xmllint --noout --schema "$src/platform/qlnxml/dynamic_info.xsd" "$dyn" 2>"$out_file" || fail "dynamic file schema"
python3 "$src/tests/checkers/dynamic_paths.py" "$dyn" >"$out_file" || fail "dynamic reader"
want="adapter 1 1
path $U0 1:0:0:0 1
path $L1 1:0:5:0 1
adapter 2 1
path $U0 2:0:0:0 1"
[ "$(cat "$out_file")" = "$want" ] || fail "dynamic paths after the first refresh"
visible "after the first refresh"

# The second path leaves the description: offline after the next rescan, the disk still visible.
describe '    <path adapter="1" channel="0" id="0" lun="0"/>'
"$stordev" rescan --conf "$conf" >"$out_file" 2>&1 || fail "rescan after the path was lost"
python3 "$src/tests/checkers/dynamic_paths.py" "$dyn" >"$out_file" || fail "dynamic reader"
grep -qx "path $U0 1:0:0:0 1" "$out_file" || fail "the remaining path is not online"
grep -qx "path $U0 2:0:0:0 2" "$out_file" || fail "the lost path is not offline"
xmllint --noout --schema "$src/platform/qlnxml/dynamic_info.xsd" "$dyn" 2>"$out_file" || fail "dynamic file schema"
python3 "$src/tests/evlog/evlog_read.py" "$events" >"$out_file" || fail "event log"
grep -q "^[0-9]*|E|2|10213|" "$out_file" || fail "no event 10213"
visible "after the path was lost"

# Removal (code 3): the device and its page go.
"$build/tools/mgtcmd/mgtcmd" 3 07000000 >"$out_file" 2>&1 || fail "code 3"
[ -e "$root/proc/brevan/7" ] && fail "/proc/brevan/7 stays after the removal"
echo "PASS"
