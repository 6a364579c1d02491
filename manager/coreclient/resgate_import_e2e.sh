#!/usr/bin/env bash
# The disk import against a real tapecore on a private root with two file-backed disks labelled by
# the label code. A configuration with a mirrored disk (63: data and change map on A, its mirror on B),
# a disk with a cache device (64, its cache 2000064 on B) and a plain disk (65) is pushed with
# addIOResource, so that the server writes the change-map headers, and a host writes a pattern to each
# disk; the segment tables are written from the configuration, the configuration is taken out of the
# core, and its virtual devices are deleted, leaving the physical devices. The import (change-map
# information, the devices rebuilt from the segment list, their relations) gives back the devices with
# their GUIDs, types and sections, the mirror's primary and mirror as the headers say, the cache at
# owner + 2,000,000; pushed again they are in the core (code 11) and the host reads every pattern
# back. The headers are read by the independent decoder as well.
# Usage: resgate_import_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=resgate-import-e2e addr_slot=62
. "$src/tests/stordev/e2e_env.sh"
drv=$build/manager/resgate-import-e2e
ctl=$build/tools/vdiskctl/vdiskctl
out_file=$root/tmp/out.txt
GA=5a0b1c2d3e4f50617283940a1b2c3d4f GB=6b0c1d2e3f40516273849a0b1c2d3e50
TA=5a0b1c2d-3e4f-5061-7283-940a1b2c3d4f TB=6b0c1d2e-3f40-5162-7384-9a0b1c2d3e50
cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="a" backing="/var/san/a.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000031" capacity="64M" guid="$GA">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="b" backing="/var/san/b.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000032" capacity="64M" guid="$GB">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
XML
e2e_san_tree
e2e_start_server
"$stordev" label create guid:$GA --guid $TA >"$out_file" 2>&1 || fail "label create A"
"$stordev" label create guid:$GB --guid $TB >"$out_file" 2>&1 || fail "label create B"

T=1700000000
g() { echo "0a0b0c0d-0000-4000-8000-000000000$1"; }
section() { echo "<PDevSection guid=\"$1\" firstSector=\"$2\" lastSector=\"$3\" seqNo=\"1\" isLast=\"1\" timestamp=\"$T\"/>"; }
umap() { echo "<UmapSegment guid=\"$1\" firstSector=\"$2\" lastSector=\"$(( $2 + 4095 ))\" timestamp=\"$T\"/>"; }
# seg GUID TYPE FIRST LAST DATASET [ATTRIBUTES]: a segment-table record of this server.
seg() { echo "<DynamicDiskSegment guid=\"$1\" type=\"$2\" firstSector=\"$3\" lastSector=\"$4\" owner=\"srv\" dataSet=\"$5\" seqNo=\"1\" isLast=\"1\" timestamp=\"$T\" ${6:-}/>"; }
pdev() { echo "<PhysicalDev guid=\"$1\" category=\"1\" owner=\"srv\" adapter=\"1\" channel=\"0\" id=\"$2\" lun=\"0\" firstSector=\"0\" lastSector=\"131071\" sectorSize=\"512\" partitionRead=\"1\">$3</PhysicalDev>"; }
etc=$root/usr/local/brevan/etc/srv
mkdir -p "$etc"
conf=$etc/brevan.conf
cat >"$conf" <<XML
<?xml version="1.0"?>
<Tessel name="srv" version="1" inquiryString="000005021F000000VDISKCO VIRTUAL DISK    0100"><PhysicalResource><PhysicalDevSection>
$(pdev $TA 0 "$(seg $(g 063) 4 40000 44095 0 'name="Disk-63"')$(seg $(g 063) 1 50000 51023 0)$(seg $(g 064) 4 60000 64095 0 "name=\"Disk-64\" cacheGuid=\"$(g 164)\"")$(seg $(g 064) 1 70000 71023 0)$(seg $(g 065) 1 80000 81023 0)")
$(pdev $TB 1 "$(seg $(g 063) 4 40000 44095 1 'name="Disk-63"')$(seg $(g 063) 1 50000 51023 1)$(seg $(g 164) 12 70000 71023 0)")
</PhysicalDevSection></PhysicalResource>
<VirtualDevs>
<VirtualDev id="63" type="1" name="Disk-63" guid="$(g 063)" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1" dataSet="0">$(umap $TA 40000)$(section $TA 50000 51023)</LocalDataSet>
<LocalDataSet kind="2" dataSet="1">$(umap $TB 40000)$(section $TB 50000 51023)</LocalDataSet></VirtualDev>
<VirtualDev id="64" type="1" name="Disk-64" guid="$(g 064)" firstSector="0" lastSector="1023" blockSize="512" cacheEnabled="1">
<LocalDataSet kind="1" dataSet="0">$(umap $TA 60000)$(section $TA 70000 71023)</LocalDataSet><CacheResource vid="2000064"/></VirtualDev>
<VirtualDev id="65" type="1" name="Disk-65" guid="$(g 065)" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1" dataSet="0">$(section $TA 80000 81023)</LocalDataSet></VirtualDev>
</VirtualDevs>
<CacheDevs><VirtualDev id="2000064" type="12" guid="$(g 164)" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1" dataSet="0">$(section $TB 70000 71023)</LocalDataSet></VirtualDev></CacheDevs>
<SANClient name="h1" id="3"><ResourceGroup><ResourceAssignment vid="63" access="2"/><ResourceAssignment vid="64" access="2"/><ResourceAssignment vid="65" access="2"/></ResourceGroup></SANClient>
</Tessel>
XML
echo '<?xml version="1.0"?><DynamicInfo name="srv"><SANResources/></DynamicInfo>' >"$etc/brevan.dat"

run "$drv" load "$conf"
has "rc 0"
for v in 63 64 65 2000064; do [ -e "$root/proc/brevan/$v" ] || fail "/proc/brevan/$v missing after the first push"; done
for v in 63 64 65; do
    head -c 32768 /dev/urandom >"$root/tmp/pattern$v"
    run "$ctl" write-read $v 3 0 "$root/tmp/pattern$v"
    has "data verified"
done
run "$drv" tables "$conf"
has "rc 0"
run "$drv" layout "$conf"
cp "$out_file" "$root/tmp/before.txt"
run "$drv" remove "$conf"
has "rc 0"
for v in 63 64 65 2000064; do [ -e "$root/proc/brevan/$v" ] && fail "/proc/brevan/$v stays after the removal"; done

# The change-map headers as the server wrote them, by the decoder and by readUmapHeader.
for at in "$TA a 40000" "$TB b 40000" "$TA a 60000"; do
    set -- $at
    python3 "$src/tests/checkers/umap_header.py" decode "$root/var/san/$2.img" $3 >"$root/tmp/want.json" ||
        { cp "$root/tmp/want.json" "$out_file"; fail "no change-map header on $2 at $3"; }
    run "$drv" header $1 $3 "$conf"
    python3 - "$root/tmp/want.json" "$out_file" <<'PY' || fail "readUmapHeader and the decoder differ"
import json, sys
want, got = (json.load(open(p)) for p in sys.argv[1:3])
sys.exit(0 if all(want[k] == got[k] for k in ("sec", "usec", "primary")) else 1)
PY
done
python3 "$src/tests/checkers/umap_header.py" decode "$root/var/san/a.img" 40000 | grep -q '"primary": 1' ||
    fail "the primary leg's header does not say primary"
python3 "$src/tests/checkers/umap_header.py" decode "$root/var/san/b.img" 40000 | grep -q '"primary": 0' ||
    fail "the mirror leg's header says primary"

# The tables written from the configuration as the independent decoder reads them, against the
# records of the segment list.
run "$drv" segments "$conf"
cp "$out_file" "$root/tmp/list.txt"
python3 "$src/tests/checkers/label_decode.py" "$root/var/san/a.img" "$root/var/san/b.img" >"$root/tmp/labels.json"
python3 - "$root/tmp/labels.json" $TA $TB >"$root/tmp/decoded.txt" <<'PY' || { cp "$root/tmp/labels.json" "$out_file"; fail "a segment table does not decode"; }
import json, sys
labels, guids = json.load(open(sys.argv[1])), sys.argv[2:]
out = []
for disk, guid in zip(labels, guids):
    table = disk["segment_table"]
    if not table["valid"]:
        sys.exit(1)
    for line in table["lines"]:
        a = line["attrs"]
        out.append("%s %s %s %s %s %s" % (guid, a["guid"], a["type"], a["firstSector"], a["lastSector"], a.get("dataSet", "0")))
print("\n".join(sorted(out)))
PY
diff "$root/tmp/decoded.txt" "$root/tmp/list.txt" >"$root/tmp/diff.txt" || { out_file=$root/tmp/diff.txt fail "the segment list differs from the decoded tables"; }
[ "$(wc -l <"$root/tmp/list.txt")" = 8 ] || { out_file=$root/tmp/list.txt fail "not the eight segments written"; }

run "$drv" strip "$conf"
has "rc 0"
run "$drv" layout "$conf"
[ -s "$out_file" ] && fail "devices left after the strip"
run "$drv" import "$conf" 3
has "rc 0"
has "primary $(g 063) 0"
has "mirror $(g 063) 1"
run "$drv" layout "$conf"
diff "$root/tmp/before.txt" "$out_file" >"$root/tmp/diff.txt" || { out_file=$root/tmp/diff.txt fail "rebuilt devices differ"; }
grep -q "^cache $(g 064) $(g 164) 2000000$" "$out_file" || fail "the cache device is not at owner + 2,000,000"

run "$drv" load "$conf"
has "rc 0"
vids=$(python3 - "$conf" <<'PY'
import sys, xml.etree.ElementTree as ET
for v in ET.parse(sys.argv[1]).getroot().iter("VirtualDev"):
    print(v.get("guid")[-3:], v.get("id"))
PY
)
for n in 063 064 065 164; do
    vid=$(awk -v n=$n '$1 == n {print $2}' <<<"$vids")
    [ -n "$vid" ] || fail "no rebuilt device of GUID ...$n"
    run "$build/tools/vdiskctl/vdiskctl" stats "$vid"
    [ -e "$root/proc/brevan/$vid" ] || fail "/proc/brevan/$vid missing after the second push"
    case $n in 164) ;; *)
        run "$drv" read "$vid" 3 0 "$root/tmp/pattern$((10#$n))"
        has "data verified" ;;
    esac
done
run "$drv" remove "$conf"
has "rc 0"
echo "resgate_import_e2e: passed"
