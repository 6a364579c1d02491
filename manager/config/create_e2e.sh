#!/usr/bin/env bash
# The first configuration and a rescan end to end: tapecore on a private root with three file-backed
# disks, "lab" labelled and on two paths, "gone" labelled on one. xml_init and dxml_init make both files
# from the scan (schema-checked); a virtual disk on "lab" is pushed with addIOResource and a host writes
# a pattern to it. After removeIOResource the description moves "lab" to another adapter and id (its
# backing file unchanged), "gone" loses its path and a new disk appears; a new scan with
# _tsl_update_phy_res keeps the disk's GUID, name and key at its new address, the unified-list journal
# holds the removal of "gone" and the addition of "lab", and the configuration pushed again serves the
# pattern from there. The last removeIOResource leaves no device page.
# Usage: create_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=create-e2e addr_slot=53
. "$src/tests/stordev/e2e_env.sh"
drv=$build/manager/config/create-e2e
load=$build/manager/coreclient/resgate-load-e2e
ctl=$build/tools/vdiskctl/vdiskctl
out_file=$root/tmp/out.txt
GL=7c1d2e3f405162738495a6b7c8d9e0f1 GG=8d2e3f405162738495a6b7c8d9e0f102
GP=9e3f405162738495a6b7c8d9e0f10213 GN=af405162738495a6b7c8d9e0f1021324
LABEL=33333333-4444-4555-8666-777777777777 GONE=44444444-5555-4666-8777-888888888888
disk() {  # name guid serial paths...
    echo "  <disk name=\"$1\" backing=\"/var/san/$1.img\" vendor=\"ARRAYCO\" product=\"RAID LUN\" revision=\"0100\""
    echo "        serial=\"$3\" capacity=\"64M\" guid=\"$2\">"
    for p in "${@:4}"; do IFS=: read -r a c i l <<<"$p"; echo "    <path adapter=\"$a\" channel=\"$c\" id=\"$i\" lun=\"$l\"/>"; done
    echo "  </disk>"
}
describe() {
    { echo '<?xml version="1.0" encoding="UTF-8"?>'; echo '<san>'
      echo '  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>'; cat; echo '</san>'; } >"$root/etc/san.xml"
    e2e_san_tree
}
{ disk lab $GL AC0000051 1:0:0:0 2:0:0:0; disk gone $GG AC0000052 1:0:1:0; disk plain $GP AC0000053 1:0:2:0; } | describe
e2e_start_server
"$stordev" label create guid:$GL --guid $LABEL >"$out_file" 2>&1 || fail "label create lab"
"$stordev" label create guid:$GG --guid $GONE >"$out_file" 2>&1 || fail "label create gone"

node=$(hostname); node=${node%%.*}
etc=$root/usr/local/brevan/etc/$node
mkdir -p "$etc"
conf=$etc/brevan.conf dyn=$etc/brevan.dat
run "$drv" init "$conf" "$dyn"
has "rc 0"
scanned=$root/tmp/init.txt
cp "$out_file" "$scanned"
for f in "$conf:tessel" "$dyn:dynamic_info"; do
    xmllint --noout --schema "$src/platform/qlnxml/${f##*:}.xsd" "${f%%:*}" 2>"$out_file" || fail "schema of ${f%%:*}"
done
out_file=$scanned
grep -q "^device $LABEL [^ ]* 1 1:0:0:0 .*2:0:0:0" "$out_file" || fail "lab is not one virtualized device on both paths"
grep -q "^device $GONE " "$out_file" || fail "gone is not in the configuration"
key=$(awk -v g=$LABEL '$2 == g { print $3 }' "$out_file")
out_file=$root/tmp/out.txt

# The user's name for the disk, a virtual disk on it and a client of it, as the management side adds them.
python3 - "$conf" "$LABEL" <<'PY'
import sys, xml.etree.ElementTree as ET
path, label = sys.argv[1], sys.argv[2]
tree = ET.parse(path)
root = tree.getroot()
for p in root.iter("PhysicalDev"):
    if p.get("guid") == label:
        p.set("name", "finance-lab")
vdevs = ET.Element("VirtualDevs")
v = ET.SubElement(vdevs, "VirtualDev", id="70", type="1", guid="0a0b0c0d-0000-4000-8000-000000000070",
                  firstSector="0", lastSector="1023", blockSize="512", owner=root.get("name"))
ds = ET.SubElement(v, "LocalDataSet", kind="1")
ET.SubElement(ds, "PDevSection", guid=label, firstSector="4096", lastSector="5119", seqNo="1", isLast="1")
kids = list(root)
at = next(i for i, k in enumerate(kids) if k.tag == "SANClient")
root.insert(at, vdevs)
client = ET.Element("SANClient", name="h1", id="9")
ET.SubElement(ET.SubElement(client, "ResourceGroup"), "ResourceAssignment", vid="70", access="2")
root.insert(at + 2, client)
tree.write(path, xml_declaration=True, encoding="UTF-8")
PY
xmllint --noout --schema "$src/platform/qlnxml/tessel.xsd" "$conf" 2>"$out_file" || fail "schema of the edited file"
cp "$conf" "$root/tmp/before.conf"

head -c 65536 /dev/urandom >"$root/tmp/pattern"
run "$drv" alias "$conf"
run "$load" load "$conf" 0
has "rc 0"
run "$ctl" write-read 70 9 16 "$root/tmp/pattern"
has "data verified"
run "$load" remove "$conf" 0
has "rc 0"
[ -e "$root/proc/brevan/70" ] && fail "/proc/brevan/70 stays after the first removal"
# The pattern sits at block 4096 + 16 of lab's backing file.
cmp -s -n 65536 -i 0:$(( (4096 + 16) * 512 )) "$root/tmp/pattern" "$root/var/san/lab.img" || fail "pattern not in the backing file"
lab_before=$(md5sum <"$root/var/san/lab.img")

{ disk lab $GL AC0000051 3:0:5:0 4:0:5:0; disk plain $GP AC0000053 1:0:2:0; disk new $GN AC0000054 1:0:3:0; } | describe
[ "$(md5sum <"$root/var/san/lab.img")" = "$lab_before" ] || fail "the move changed lab's backing file"
# The server reads the description when it starts: a restart makes the moved paths its own.
kill "$server" "$mgtd"
wait "$server" "$mgtd" 2>/dev/null || true
mv "$trace" "$trace.first"
e2e_start_server
run "$drv" rescan "$conf"
has "rc 1"
cp "$out_file" "$scanned"
out_file=$scanned
grep -q "^device $LABEL $key 1 3:0:5:0 .* finance-lab$" "$out_file" || fail "lab lost its GUID, key or name at its new address"
grep -q "^device $GONE " "$out_file" && fail "gone stays in the configuration"
grep -q "^device [^ ]* [^ ]* [0-9] 1:0:3:0 " "$out_file" || fail "the new disk is not in the configuration"
grep -q " 1:0:0:0" "$out_file" && fail "lab's old address stays"
out_file=$root/tmp/out.txt
xmllint --noout --schema "$src/platform/qlnxml/tessel.xsd" "$conf" 2>"$out_file" || fail "schema after the rescan"
python3 "$here/create_e2e_diff.py" "$build" "$root/tmp/before.conf" "$conf" "$LABEL" "$GONE" >"$out_file" 2>&1 \
    || fail "the configurations differ in more than the scenario's changes"

db=$(ls "$root"/var/lib/tally/*.db 2>/dev/null | head -1)
[ -n "$db" ] || fail "no unified-list store"
python3 -c 'import sqlite3, sys
for row in sqlite3.connect(sys.argv[1]).execute("select call, arg from journal order by seq"): print(*row)' "$db" >"$out_file"
grep -q "^ul_submit_rm_pdev_ex .*$GONE" "$out_file" || fail "no unified-list removal of gone"
grep -q "^ul_submit_add_pdev_ex .*$LABEL" "$out_file" || fail "no unified-list addition of lab"

run "$drv" alias "$conf"
run "$load" load "$conf" 0
has "rc 0"
run "$drv" read 70 9 16 128 "$root/tmp/back"
cmp -s "$root/tmp/pattern" "$root/tmp/back" || fail "the host did not read the pattern back from the new address"
run "$load" remove "$conf" 0
has "rc 0"
[ -e "$root/proc/brevan/70" ] && fail "/proc/brevan/70 stays after the removal"
echo PASS
