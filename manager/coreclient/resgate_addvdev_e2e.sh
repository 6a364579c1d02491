#!/usr/bin/env bash
# The add of one virtual device against a real tapecore on a private root with file-backed disks:
# a disk of two sections stored out of order on two disks is sent in sequence order (code 11), a
# host's write across the sections' boundary lands at their offsets of the backing files, and the
# dynamic file holds the new entry, accessible; a disk whose second section names a missing physical
# device is neither in the core nor in the dynamic file; a service-enabled device presents its disk's
# pages; a mirrored device, a cached one, a Stillglass over a Stillpoint of a disk with its Stillpoint
# resource, a NAS resource, a replica, a replicating disk and a device of one empty entry are each
# taken by the server; the emulation's repository, a library, a drive and a tape made new are seen by
# its getters, the tape with the emulation's client; the removals take every device out again. Each
# loaded device's page under /proc/brevan names it, and the server's own page of a device (asked on its
# control FIFO) shows its segments, mirror, inquiry data, replica state and clients.
# Usage: resgate_addvdev_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=resgate-addvdev-e2e addr_slot=59
. "$src/tests/stordev/e2e_env.sh"
drv=$build/manager/coreclient/resgate-addvdev-e2e
ctl=$build/tools/vdiskctl/vdiskctl
build_trace=$root/var/log/brevan/resgate-addvdev-e2e.trace
out_file=$root/tmp/out.txt
GA=5a0b1c2d3e4f50617283940a1b2c3d4e GB=6b0c1d2e3f40516273849a0b1c2d3e4f
TA=5a0b1c2d-3e4f-5061-7283-940a1b2c3d4e TB=6b0c1d2e-3f40-5162-7384-9a0b1c2d3e4f
TGONE=7c0d1e2f-3041-5263-7485-9a0b1c2d3e40
GC=8d0e1f203142536475869a0b1c2d3e41 TC=8d0e1f20-3142-5364-7586-9a0b1c2d3e41
GR=9e0f20314253647586970a1b2c3d4e52 TR=9e0f2031-4253-6475-8697-0a1b2c3d4e52
rep_table=$root/tmp/rep-table
: >"$rep_table"
mgtd_rules=(--rule "tle_vdevop result 0" --rule "tle_expand result 0" --rep-table "$rep_table")
host70=$(printf 'replica-server-%055d' 0)
cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="a" backing="/var/san/a.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000021" capacity="64M" guid="$GA">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="b" backing="/var/san/b.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000022" capacity="64M" guid="$GB">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="c" backing="/var/san/c.img" vendor="SEDCO" product="CIPHER DISK" revision="0200"
        serial="SED0000031" capacity="16M" guid="$GC">
    <designator type="naa" hex="600a0b80001122334455667788990031"/>
    <path adapter="1" channel="0" id="2" lun="0"/>
  </disk>
  <disk name="r" backing="/var/san/r.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000041" capacity="2048M" guid="$GR">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </disk>
</san>
XML
e2e_san_tree
e2e_start_server
# The server's level-1 lines log each management record it takes.
echo "debug=1" >"$root/tmp/.zavivucntl"
for _ in $(seq 100); do grep -q "Setting TracelogOnFlag" "$trace" && break; sleep 0.05; done

# The core's page of a loaded device names it.
page() { [ "$(cat "$root/proc/brevan/$1" 2>/dev/null)" = "vdev $1" ] || fail "/proc/brevan/$1 does not show device $1"; }
# The server's own page of device $1 (type, inquiry, counters, segments, mirror, clients), asked on its
# control FIFO and read from its trace into $out_file.
stars=$(printf '%051d' 0 | tr 0 '*')
devpage() {
    local asked
    asked=$(grep -c "Display vdev $1\$" "$trace" || true)
    echo "vdev=$1" >"$root/tmp/.zavivucntl"
    for _ in $(seq 100); do
        sed 's/^[^]]*] [A-Z]* //' "$trace" | awk -v want="Display vdev $1" -v n="$asked" -v stars="$stars" '
            $0 == want { if (++seen > n) { on = 1; got = ""; head = 0 } next }
            !on || /^kbv: / { next }
            $0 == stars { if (head++) { done = 1; exit } next }
            /^Displaying vdev / { next }
            { got = got $0 "\n" }
            END { if (done) printf "%s", got; exit !done }' >"$out_file" && return 0
        sleep 0.05
    done
    fail "no page of device $1 from the server"
}
# A line of that page, exactly.
line() { grep -qxF -- "$1" "$out_file" || fail "the server's page lacks '$1'"; }
section() { echo "<PDevSection guid=\"$1\" firstSector=\"$2\" lastSector=\"$3\" seqNo=\"$4\"${5:-}/>"; }
# The configuration is this host's own: the resource bindings record their state in its dynamic file.
node=$(uname -n)
node=${node%%.*}
etc=$root/usr/local/brevan/etc/$node
mkdir -p "$etc"
conf=$etc/brevan.conf dyn=$etc/brevan.dat
# 50: blocks 0..999 on B at 30000, 1000..1999 on A at 20000, the second section stored first.
# 51: its second section on a disk the configuration lacks.
cat >"$conf" <<XML
<?xml version="1.0"?>
<Tessel name="$node" version="1" inquiryString="000005021F000000VDISKCO VIRTUAL DISK    0100"><PhysicalResource><PhysicalDevSection>
<PhysicalDev guid="$TA" category="1" adapter="1" channel="0" id="0" lun="0"/>
<PhysicalDev guid="$TB" category="1" adapter="1" channel="0" id="1" lun="0"/>
<PhysicalDev guid="$TC" category="1" adapter="1" channel="0" id="2" lun="0"/>
<PhysicalDev guid="$TR" category="1" adapter="1" channel="0" id="3" lun="0"/>
</PhysicalDevSection></PhysicalResource>
<VirtualDevs>
<VirtualDev id="50" type="1" guid="0a0b0c0d-0000-4000-8000-000000000050" firstSector="0" lastSector="1999" blockSize="512">
<LocalDataSet kind="1">$(section $TA 20000 20999 2 ' isLast="1"')$(section $TB 30000 30999 1)</LocalDataSet></VirtualDev>
<VirtualDev id="51" type="1" guid="0a0b0c0d-0000-4000-8000-000000000051" firstSector="0" lastSector="1999" blockSize="512">
<LocalDataSet kind="1">$(section $TA 40000 40999 1)$(section $TGONE 0 999 2 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="52" type="1" guid="0a0b0c0d-0000-4000-8000-000000000052" firstSector="0" lastSector="2047" blockSize="512" sedSource="$TC">
<LocalDataSet kind="1"><UmapSegment guid="$TA" firstSector="50000" lastSector="54200"/>$(section $TC 0 2047 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="53" type="1" guid="0a0b0c0d-0000-4000-8000-000000000053" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1"><UmapSegment guid="$TA" firstSector="62000" lastSector="66095"/>$(section $TA 60000 61023 1 ' isLast="1"')</LocalDataSet>
<LocalDataSet kind="2"><UmapSegment guid="$TB" firstSector="62000" lastSector="66095"/>$(section $TB 60000 61023 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="54" type="1" guid="0a0b0c0d-0000-4000-8000-000000000054" firstSector="0" lastSector="1023" blockSize="512" cacheEnabled="1">
<LocalDataSet kind="1">$(section $TA 70000 71023 1 ' isLast="1"')</LocalDataSet><CacheResource vid="2000054"/></VirtualDev>
<VirtualDev id="55" type="1" guid="0a0b0c0d-0000-4000-8000-000000000055" firstSector="0" lastSector="1023" blockSize="512" snapshotEnabled="1">
<LocalDataSet kind="1">$(section $TA 80000 81023 1 ' isLast="1"')</LocalDataSet>
<SnapshotResource vid="1000055" policyFlag="1" policyValue="80" policyOption="1"/></VirtualDev>
<VirtualDev id="1000055" type="9" guid="0a0b0c0d-0000-4000-8000-000000000155" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1">$(section $TB 80000 81023 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="56" type="10" guid="0a0b0c0d-0000-4000-8000-000000000056" firstSector="0" lastSector="1023" blockSize="512">
<Stillglass vdev="55" stillpoint="1700000000"/></VirtualDev>
<VirtualDev id="57" type="2" guid="0a0b0c0d-0000-4000-8000-000000000057" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1">$(section $TA 90000 91023 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="58" type="5" guid="0a0b0c0d-0000-4000-8000-000000000058" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1"><UmapSegment guid="$TB" firstSector="100000" lastSector="104095"/>$(section $TA 100000 101023 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="59" type="1" guid="0a0b0c0d-0000-4000-8000-000000000059" firstSector="0" lastSector="1023" blockSize="512" replicationEnabled="1">
<LocalDataSet kind="1"><UmapSegment guid="$TB" firstSector="110000" lastSector="114095"/>$(section $TA 110000 111023 1 ' isLast="1"')</LocalDataSet>
<Replica hostName="$host70" replicaId="77"/></VirtualDev>
<VirtualDev id="61" type="1" guid="0a0b0c0d-0000-4000-8000-000000000061" firstSector="0" lastSector="1023" blockSize="512" emberfieldEnabled="1">
<LocalDataSet kind="1">$(section $TA 120000 121023 1 ' isLast="1"')</LocalDataSet>
<EmberfieldResource vid="3000061" size="512" sizeUnit="1" policyParam3="3" policyParam4="4" interval="2" intervalUnit="1"/></VirtualDev>
<VirtualDev id="3000061" type="13" guid="0a0b0c0d-0000-4000-8000-000000000161" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1">$(section $TB 120000 121023 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="60" type="7" guid="0a0b0c0d-0000-4000-8000-000000000060" firstSector="0" lastSector="1023" blockSize="512"
 inquiryString="000005021F000000VDISKCO COPY VIEW        0100"/>
<VirtualDev id="2000054" type="12" guid="0a0b0c0d-0000-4000-8000-000000000154" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1">$(section $TB 70000 71023 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="100" type="20" guid="0a0b0c0d-0000-4000-8000-000000000100" inquiryString="0123456789abcdefVTLSETUPLIB-TYPE-00100">
<TapeProperties mediaType="@MEDIA@" maxCapacityMB="177"/><LibraryProperties slotCount="12" firstBarcode="E2E000" lastBarcode="E2E999"/></VirtualDev>
<VirtualDev id="101" type="21" guid="0a0b0c0d-0000-4000-8000-000000000101" parent="100" inquiryString="0123456789abcdefVTLSETUPDRIVE-TYPE-70100"/>
</VirtualDevs>
<TapeDevs>
<VirtualDev id="200" type="16" guid="0a0b0c0d-0000-4000-8000-000000000200" parent="100" firstSector="2048001" lastSector="2410496" blockSize="512">
<TapeProperties mediaType="@MEDIA@" barcode="E2E001" maxCapacityMB="177"/>
<LocalDataSet kind="1">$(section $TR 2048001 2410496 1 ' isLast="1"')</LocalDataSet></VirtualDev>
<VirtualDev id="201" type="17" guid="0a0b0c0d-0000-4000-8000-000000000201" parent="100"/>
</TapeDevs>
<TLERepository>
<VirtualDev id="5" type="15" guid="0a0b0c0d-0000-4000-8000-000000000005" firstSector="0" lastSector="2048000" blockSize="512">
<LocalDataSet kind="1">$(section $TR 0 2048000 1 ' isLast="1"')</LocalDataSet></VirtualDev>
</TLERepository>
<SANClient name="$node-tle" id="1"><ResourceGroup><ResourceAssignment vid="5" access="2"/><ResourceAssignment vid="200" access="2"/></ResourceGroup></SANClient>
</Tessel>
XML
cat >"$dyn" <<XML
<?xml version="1.0"?>
<DynamicInfo name="$node"><SANResources/></DynamicInfo>
XML

run "$drv" add "$conf" 50 1
has "rc 0"
has "rdev 2"
# B (1:0:1:0) first, then A (1:0:0:0).
[ "$(grep '^seg' "$out_file" | tr '\n' ';')" = "seg 1:0:1:0 30000 30999;seg 1:0:0:0 20000 20999;" ] ||
    fail "segments not in sequence order"
has "nblk 2000"
page 50
devpage 50
line "VDev ID:        50 (virtual) Minor: -1 WCE 0"
line "Size:          2000"
[ "$(grep '^Real Device:' "$out_file" | cut -d'|' -f1 | tr '\n' ';')" = "Real Device: 1 0 1 0 30000 30999 ;Real Device: 1 0 0 0 20000 20999 ;" ] ||
    fail "the server's page of 50 does not hold B's section before A's"
grep -q '<VirtualDev id="50"' "$dyn" || { cp "$dyn" "$out_file"; fail "no dynamic entry for 50"; }
grep -q '<VirtualDev id="50"[^>]*accessibleMask="1"' "$dyn" && { cp "$dyn" "$out_file"; fail "50 marked inaccessible"; }

# A host write of 20 blocks from block 990: 10 on B from 30990, 10 on A from 20000.
run "$ctl" add-client 50 9 3
head -c 10240 /dev/urandom >"$root/tmp/blocks"
run "$ctl" write-read 50 9 990 "$root/tmp/blocks"
{ dd if="$root/var/san/b.img" bs=512 skip=30990 count=10 status=none
  dd if="$root/var/san/a.img" bs=512 skip=20000 count=10 status=none; } >"$root/tmp/landed"
cmp "$root/tmp/blocks" "$root/tmp/landed" >"$out_file" 2>&1 || fail "the write did not land at the sections' offsets"

run "$drv" add "$conf" 51 1
has "rc $(( 0x800D0206 - (1 << 32) ))"
[ -e "$root/proc/brevan/51" ] && fail "/proc/brevan/51 exists"
grep -q '<VirtualDev id="51"' "$dyn" && { cp "$dyn" "$out_file"; fail "a dynamic entry for 51 stays"; }

# 52 presents disk C's pages: its page list lies 4096 sectors into its change map on A, and through the
# relay of the parameter lines the server answers a host's INQUIRY and page 80h with C's own data.
run "$drv" add "$conf" 52 1
has "rc 0"
page 52
run python3 "$src/tests/checkers/umap_inq_list.py" read "$root/var/san/a.img" 54096
grep -q '"problems": \[\]' "$out_file" || fail "the stored page list"
run "$ctl" add-client 52 9 3
run "$stordev" inquiry guid:$GC
cp "$out_file" "$root/tmp/c-std.hex"
# The list the layout asks for, from C's own answers (page 0 lists 00 80 83, so it is held twice),
# against the bytes on A.
for p in 0x00 0x80 0x83; do run "$stordev" inquiry guid:$GC --evpd $p; cp "$out_file" "$root/tmp/c-$p.hex"; done
cp "$root/tmp/c-0x80.hex" "$root/tmp/c-80.hex"
run python3 "$src/tests/checkers/umap_inq_list.py" build "$root/tmp/c-std.hex" "$root/tmp/c-0x00.hex" \
    "$root/tmp/c-0x00.hex" "$root/tmp/c-0x80.hex" "$root/tmp/c-0x83.hex"
want=$(cat "$out_file")
got=$(dd if="$root/var/san/a.img" bs=512 skip=54096 count=3 status=none | head -c $(( ${#want} / 2 )) | od -An -v -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || fail "the stored page list differs from the one built from C's answers"
sg() { BUILD_DIR=$build BVSGBRIDGE="/dev/sg-vd52=52,client=9" "$src/tools/sgbridge/run" "$@"; }
decoded() { "$@" 2>&1 | grep -v '^ *$' || true; }
for _ in $(seq 50); do
    sg sg_inq -r /dev/sg-vd52 >"$root/tmp/v-std.bin" 2>/dev/null || true
    sg sg_vpd -p 0x80 -r /dev/sg-vd52 >"$root/tmp/v-80.bin" 2>/dev/null || true
    [ "$(decoded sg_inq --inhex="$root/tmp/v-std.bin" --raw)" = "$(decoded sg_inq --inhex="$root/tmp/c-std.hex")" ] &&
        [ "$(decoded sg_vpd --inhex="$root/tmp/v-80.bin" --raw)" = "$(decoded sg_vpd --inhex="$root/tmp/c-80.hex")" ] && break
    sleep 0.1
done
decoded sg_inq --inhex="$root/tmp/v-std.bin" --raw >"$out_file"
grep -q "SEDCO" "$out_file" && grep -q "CIPHER DISK" "$out_file" || fail "the virtual device's INQUIRY is not C's"
[ "$(decoded sg_inq --inhex="$root/tmp/v-std.bin" --raw)" = "$(decoded sg_inq --inhex="$root/tmp/c-std.hex")" ] ||
    fail "standard INQUIRY differs from C's"
decoded sg_vpd --inhex="$root/tmp/v-80.bin" --raw >"$out_file"
grep -q "SED0000031" "$out_file" || fail "page 80h of the virtual device is not C's"
[ "$(decoded sg_vpd --inhex="$root/tmp/v-80.bin" --raw)" = "$(decoded sg_vpd --inhex="$root/tmp/c-80.hex")" ] ||
    fail "page 80h differs from C's"
devpage 52
grep -qE '^Inquiry: +.*SEDCO +CIPHER DISK +0200' "$out_file" || fail "the server's page of 52 does not show C's inquiry data"

# 53 comes with its mirror and both change maps; 54 with its cache device, bound once.
run "$drv" add "$conf" 53 1
has "rc 0"
has "mdev 1"
run "$drv" add "$conf" 54 1
has "rc 0"
for v in 53 54 2000054; do page $v; done
devpage 53
grep -qE '^Mirror resource' "$out_file" || fail "the server's page of 53 shows no mirror"
[ "$(grep '^Real Device:' "$out_file" | cut -d'|' -f1 | tr '\n' ';')" = "Real Device: 1 0 0 0 60000 61023 ;Real Device: 1 0 1 0 60000 61023 ;" ] ||
    fail "the server's page of 53 does not hold its section on A and its mirror on B"
run "$build/tools/kbvconf-journal/kbvconf-journal" print
[ "$(grep -c ' nr=16 .*sent=b6841e003600000001000000' "$out_file")" = 1 ] || fail "not one cache binding {2000054, 54, new}"

# 55 with its Stillpoint resource, a Stillpoint of 55, and the Stillglass 56 over it: created in the
# snapshot driver (request 54 {55, time stamp, GUID}) and sent with no segments and {55, time stamp}
# after the header, which the server takes as a view of the device's size.
run "$drv" add "$conf" 55 1
has "rc 0"
has "rdev 1"
page 55
page 1000055
run "$drv" stillpoint "$conf" 55 1700000000
has "rc 0"
run "$drv" add "$conf" 56 1
has "rc 0"
has "nblk 1024"
has "rdev 0"
page 56
devpage 56
line "Size:          1024"
grep -q '^Real Device:' "$out_file" && fail "the server's page of 56 shows segments"
run "$drv" glass "$conf" 55 1700000000
has "glass 1"
run "$build/tools/kbvconf-journal/kbvconf-journal" print
[ "$(grep -c ' nr=54 .*sent=3700000000f153650a0b0c0d000040008000000000000056 ' "$out_file")" = 1 ] ||
    fail "not one Stillglass request {55, 1700000000, its GUID}"
grep -qF "log_ioctl, add vdev: szInqStr(000005021F000000VDISKCO VIRTUAL DISK    0100) vdev_id(56) iType(3) blkSize(512) inqOffset(-1) rdevCount(0)." "$trace" ||
    fail "the server did not log the Stillglass's record"
# Loaded again as a configuration load does, after its source went out: the source first, with its
# Stillpoint resource, then the Stillpoint is found and the view sent without a new request 54.
for v in 56 55 1000055; do
    run "$drv" remove "$conf" $v
    has "rc 0"
done
run "$drv" add "$conf" 56 0
has "rc 0"
has "nblk 1024"
for v in 55 1000055 56; do page $v; done
run "$build/tools/kbvconf-journal/kbvconf-journal" print
[ "$(grep -c ' nr=54 ' "$out_file")" = 1 ] || fail "a configuration load created the Stillglass again"

# 57, a NAS resource: in the core, its new dynamic entry with the NAS state 2.
run "$drv" add "$conf" 57 1
has "rc 0"
has "nblk 1024"
page 57
[ "$(xmllint --xpath 'string(//VirtualDev[@id="57"]/NASStatus/@state)' "$dyn")" = 2 ] ||
    { cp "$dyn" "$out_file"; fail "no NAS state 2 in 57's dynamic entry"; }

# 58, a replica with its change map: code 20 with the new flag makes the server ask the management
# side for its status and set it anew.
run "$drv" add "$conf" 58 1
has "rc 0"
page 58
grep -q "ioctl_callback, resource became a replica" "$trace" || fail "58 did not become a replica"
cp "$root/var/log/brevan/fake-mgtd.log" "$out_file"
grep -qE '^rep_get_status [0-9]+ 58( |$)' "$out_file" || fail "the server did not ask for 58's status"
grep -qE '^rep_set_status [0-9]+ 58 ' "$out_file" || fail "the server did not set 58's status"
cp "$rep_table" "$out_file"
grep -qE '^58 -1 0 0 ' "$out_file" || fail "58 is not a new replica for the management side"
devpage 58
line "VDev ID:        58 (virtual replica: -1, 0.0) Minor: -1 WCE 0"

# 59 replicates to a host named by 70 characters: code 22 carries the first 65, which the server keeps
# and its removal (code 23) names again.
run "$drv" add "$conf" 59 1
has "rc 0"
page 59
grep -qF "log_ioctl, add replica: vdev_id(59) replica_id(77) szHostName(${host70:0:65})" "$trace" ||
    fail "code 22 of 59 not as its first 65 characters"

# 60, a device sent with one empty entry: in the core without segments.
run "$drv" add "$conf" 60 1
has "rc 0"
has "nblk 1024"
has "rdev 0"
page 60

# 61 with its Emberfield device: bound once as new, its policy of 512 MiB and two hours sent in bytes
# and seconds {536870912, 3, 4, 7200}.
run "$drv" add "$conf" 61 1
has "rc 0"
page 61
page 3000061
run "$build/tools/kbvconf-journal/kbvconf-journal" print
[ "$(grep -c ' nr=66 .*sent=fdc62d003d00000001000000 ' "$out_file")" = 1 ] || fail "not one Emberfield binding {3000061, 61, new}"
policy=$(grep ' nr=67 ' "$out_file" | tail -1)
policy=${policy#*sent=}
[ "${policy:0:8}" = 3d000000 ] && [ "${policy:24:32}" = 000000200300000004000000201c0000 ] ||
    fail "the Emberfield policy of 61 is not {536870912, 3, 4, 7200}"

# The emulation: its repository attached, the device support file loaded as the management side does
# before it adds libraries, then a library, a drive and a tape, each made new; the tape in a slot with
# its barcode and the emulation's own client 1.
run "$drv" add "$conf" 5 1
has "rc 0"
support=$root/tmp/tledev.txt
printf 'e2e device support\n0[VTLSETUP] [LIB-TYPE-0] [0100] 2 10 2 0 1000 500 10\n[DRIVES]\n0[VTLSETUP] [DRIVE-TYPE-7] [0100] 7 100\n[COMPATIBILITY]\n0 7' >"$support"
run "$build/tools/tlecmd/tlecmd" TLE_DEVSUPPORT_FILE iFileSize=$(stat -c %s "$support") Buff=in="$support"
run "$drv" media "$conf"
media=$(sed -n 's/^media //p' "$out_file")
[ -n "$media" ] && [ "$media" != none ] || fail "no media type of the drive model"
sed -i "s/@MEDIA@/$media/g" "$conf"
for v in 100 101 200; do
    run "$drv" add "$conf" $v 1
    has "rc 0"
    page $v
done
run "$drv" tle "$conf" 5 100 101 200
has "lib 12 1 1"
has "drive 101"
grep -qE '^tape 1 [0-9]+ E2E001$' "$out_file" || fail "tape 200 not in a slot of the library with its barcode"
run "$ctl" stats 200
grep -q "client 1:" "$out_file" || fail "tape 200 without the emulation's client"
devpage 200
grep -q '^Client: ID=1 Access=1026 ' "$out_file" || fail "the server's page of 200 lacks the emulation's client"
# A new tape of kind 17 only gains its dynamic entry.
run "$drv" add "$conf" 201 1
has "rc 0"
[ -e "$root/proc/brevan/201" ] && fail "/proc/brevan/201 exists"
grep -q '<VirtualDev id="201"' "$dyn" || { cp "$dyn" "$out_file"; fail "no dynamic entry for 201"; }
# The write cache of the tape, which sits in a slot: set in the core, then the tape is out again.
run "$drv" wcache "$conf" 200 1
has "rc 0"
[ -e "$root/proc/brevan/200" ] && fail "tape 200 stays in the core outside a drive"
run "$build/tools/kbvconf-journal/kbvconf-journal" print
[ "$(grep -c ' nr=58 .*sent=c800000001000000 ' "$out_file")" = 1 ] || fail "not one write-cache request {200, 1}"

# The removal leaves the tape, the drive and the library to the emulation; they go when its repository
# is taken out last (detached).
for v in 200 101 100 5; do
    run "$drv" remove "$conf" $v
    has "rc 0"
    [ -e "$root/proc/brevan/$v" ] && fail "/proc/brevan/$v stays after the removal"
done
run "$drv" tle "$conf" 5 100 101 200
has "lib none"
has "drive none"
has "tape none"

for v in 50 52 53 54 2000054 56 55 1000055 57 58 59 60 61 3000061; do
    run "$drv" remove "$conf" $v
    has "rc 0"
    [ -e "$root/proc/brevan/$v" ] && fail "/proc/brevan/$v stays after the removal"
done
grep -q "hostname (ioctl" "$trace" && fail "the removal of 59 named another host"
grep -q "log_ioctl, remove replica: vdev_id(59)" "$trace" || fail "the removal of 59 sent no code 23"
grep -q "cannot lock" "$build_trace" && { cp "$build_trace" "$out_file"; fail "a dynamic file not reached"; }
echo PASS
