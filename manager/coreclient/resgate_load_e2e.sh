#!/usr/bin/env bash
# Whole configurations against a real tapecore on private roots with three file-backed disks: eight
# virtual disks (one mirrored, one with a cache device), three SAN clients, an iSCSI target of one
# client and the emulation's repository, library, two drives and three tapes pushed with
# addIOResource are in the core (code 11 and /proc/brevan/<vid>) with their clients, the library and
# its tapes in the emulation's getters, the target seen by iscsi-ls, and the core records the loaded
# notice; its Fibre Channel target port, alias and initiator assignment are in the target driver's
# model. removeIOResource leaves no device page, no client, no target and no Fibre Channel assignment,
# turns the target port back to initiator mode, and the server is left with the threads it had before
# the push and its descriptors back to their number. On a second root
# whose description names the same backing files (the partner), addPrimary of the partner's copy loads
# its disks there with the daemon's notice, and quickRemovePrimary takes them out with both notices.
# The NAS devices of a configuration come and go with addNASResource and removeNASResource.
# Usage: resgate_load_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
name=resgate-load-e2e addr_slot=61
. "$src/tests/stordev/e2e_env.sh"
drv=$build/manager/coreclient/resgate-load-e2e
out_file=$root/tmp/out.txt
GA=5a0b1c2d3e4f50617283940a1b2c3d4e GB=6b0c1d2e3f40516273849a0b1c2d3e4f
TA=5a0b1c2d-3e4f-5061-7283-940a1b2c3d4e TB=6b0c1d2e-3f40-5162-7384-9a0b1c2d3e4f
# Fibre Channel: port PA goes into target mode, PB carries the alias AL, initiator IA sees 63 through PA.
PA=210000e08b0000a1 PB=500605b0000000b1 AL=500605b0000000c1 IA=10000000c9000001
GR=9e0f20314253647586970a1b2c3d4e52 TR=9e0f2031-4253-6475-8697-0a1b2c3d4e52
mgtd_rules=(--rule "tle_vdevop result 0" --rule "tle_expand result 0")
backing=$root/var/san
san() {
    cat <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <fcport host="2" state="0" wwpn="$PA" mode="1" loop="e8" max_alias="0" module="qla2300">
    <initiator wwpn="$IA"/>
  </fcport>
  <fcport host="3" state="0" wwpn="$PB" mode="1" loop="01" max_alias="4" module="mptfc"/>
  <disk name="a" backing="$1/a.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000021" capacity="64M" guid="$GA">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="b" backing="$1/b.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000022" capacity="64M" guid="$GB">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="r" backing="$1/r.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000041" capacity="2048M" guid="$GR">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </disk>
</san>
XML
}
san /var/san >"$root/etc/san.xml"
e2e_san_tree
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$build/tools/iscsi-conf/iscsi-conf" portal 127.0.0.1 "$port"
e2e_start_server

section() { echo "<PDevSection guid=\"$1\" firstSector=\"$2\" lastSector=\"$3\" seqNo=\"1\" isLast=\"1\"/>"; }
disk() {  # vid, sections of the primary data set, [attributes], [inner]
    echo "<VirtualDev id=\"$1\" type=\"${5:-1}\" guid=\"0a0b0c0d-0000-4000-8000-0000000000$1\" firstSector=\"0\" lastSector=\"1023\" blockSize=\"512\" ${3:-}><LocalDataSet kind=\"1\">$2</LocalDataSet>${4:-}</VirtualDev>"
}
assign() { local a=; for v in "${@:3}"; do a+="<ResourceAssignment vid=\"$v\" access=\"2\"/>"; done
    echo "<SANClient name=\"$1\" id=\"$2\"${client_attr[$2]:-}>${client_head[$2]:-}<ResourceGroup>$a</ResourceGroup>${client_tail[$2]:-}</SANClient>"; }
initiator=iqn.1994-05.test.host:h1 target=iqn.2024-01.test.tapecore:load
declare -A client_attr=([4]=' fcClient="1"') client_head=([4]="<InitiatorWwpn wwpn=\"$IA\"/>")
declare -A client_tail=([4]="<FCDeviceInfo><FCDev vid=\"63\" access=\"2\" lun=\"0\" initiatorWwpn=\"$IA\" targetWwpn=\"$PA\"/></FCDeviceInfo>" [3]="<ISCSIProperties initiatorType=\"2\" initiatorOption=\"0\"><ISCSIInitiator name=\"$initiator\"/></ISCSIProperties><ISCSITargetIDList><ISCSITargetID id=\"1\"/></ISCSITargetIDList>")
# conf SERVER_NAME FILE: 60..67 on A, 63 mirrored on B with both change maps, 64 with its cache device on B.
conf() {
    cat >"$2" <<XML
<?xml version="1.0"?>
<Tessel name="$1" version="1" fcEnabled="1" iscsiEnabled="1" iscsiPort="$port" inquiryString="000005021F000000VDISKCO VIRTUAL DISK    0100"><PhysicalResource>
<PhysicalAdapter number="2" wwpn="$PA" mode="2" module="qla2300"/>
<PhysicalAdapter number="3" wwpn="$PB" mode="1" module="mptfc" maxAliasCount="4"><AliasWWPNList><AliasWWPN wwpn="$AL" loopAddress="e1"/></AliasWWPNList></PhysicalAdapter>
<PhysicalDevSection>
<PhysicalDev guid="$TA" category="1" adapter="1" channel="0" id="0" lun="0"/>
<PhysicalDev guid="$TB" category="1" adapter="1" channel="0" id="1" lun="0"/>
<PhysicalDev guid="$TR" category="1" adapter="1" channel="0" id="3" lun="0"/>
</PhysicalDevSection></PhysicalResource>
<VirtualDevs>
${emulation:-}
$(for v in 60 61 62 65 66 67; do disk $v "$(section $TA $(( v * 1500 )) $(( v * 1500 + 1023 )))"; done)
<VirtualDev id="63" type="1" guid="0a0b0c0d-0000-4000-8000-000000000063" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1"><UmapSegment guid="$TA" firstSector="112000" lastSector="116095"/>$(section $TA 110000 111023)</LocalDataSet>
<LocalDataSet kind="2"><UmapSegment guid="$TB" firstSector="112000" lastSector="116095"/>$(section $TB 110000 111023)</LocalDataSet></VirtualDev>
$(disk 64 "$(section $TA 120000 121023)" 'cacheEnabled="1"' '<CacheResource vid="2000064"/>')
<VirtualDev id="2000064" type="12" guid="0a0b0c0d-0000-4000-8000-000000000164" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1">$(section $TB 70000 71023)</LocalDataSet></VirtualDev>
</VirtualDevs>
${emulation:+<TapeDevs>$(for v in 200 201 202; do echo "<VirtualDev id=\"$v\" type=\"16\" guid=\"0a0b0c0d-0000-4000-8000-000000000$v\" parent=\"100\" firstSector=\"$(( 2048001 + (v - 200) * 400000 ))\" lastSector=\"$(( 2048001 + (v - 200) * 400000 + 362495 ))\" blockSize=\"512\"><TapeProperties mediaType=\"$media\" barcode=\"E2E00$(( v - 199 ))\" maxCapacityMB=\"177\"/><LocalDataSet kind=\"1\">$(section $TR $(( 2048001 + (v - 200) * 400000 )) $(( 2048001 + (v - 200) * 400000 + 362495 )))</LocalDataSet></VirtualDev>"; done)</TapeDevs><TLERepository vid=\"5\"/>}
<NASDevs>$(disk 68 "$(section $TB 80000 81023)" '' '<NASFileSystem fsType="100"/>' 2)</NASDevs>
$(assign h1 3 60 61 62) $(assign h2 4 63 64) $(assign h3 5 65 66 67 68) ${emulation:+$(assign srv-tle 1 5 200 201 202)}
<ISCSITargetList><ISCSITarget id="1" name="$target" ipAddress="127.0.0.1" access="3"><ISCSIVirtualDevice vid="60" lun="0"/></ISCSITarget></ISCSITargetList>
</Tessel>
XML
}
etc=$root/usr/local/brevan/etc
mkdir -p "$etc/srv"
own=$etc/srv/brevan.conf
conf srv "$own"
echo '<?xml version="1.0"?><DynamicInfo name="srv"><SANResources/></DynamicInfo>' >"$etc/srv/brevan.dat"
disks="60 61 62 63 64 65 66 67"
clients="60:3 61:3 62:3 63:4 64:4 65:5 66:5 67:5"

# view_has VID:CLIENT...: each device in the core with that client, and its page.
view_has() {
    run "$drv" view "$1"
    for p in "${@:2}"; do
        grep -qE "^vdev ${p%%:*} clients ([0-9]+,)*${p##*:}(,|$)" "$out_file" || fail "device ${p%%:*} without client ${p##*:}"
        [ -e "$BVROOT/proc/brevan/${p%%:*}" ] || fail "/proc/brevan/${p%%:*} missing"
    done
}

# The emulation: its device support file, the media type of its first drive model, then the repository,
# the library, two drives and three tapes made new once (as the management side makes them) and taken
# out again, so that the load attaches what the disks hold.
adddrv=$build/manager/coreclient/resgate-addvdev-e2e
printf 'e2e device support\n0[VTLSETUP] [LIB-TYPE-0] [0100] 2 10 2 0 1000 500 10\n[DRIVES]\n0[VTLSETUP] [DRIVE-TYPE-7] [0100] 7 100\n[COMPATIBILITY]\n0 7' >"$etc/tledev.txt"
run "$build/tools/tlecmd/tlecmd" TLE_DEVSUPPORT_FILE iFileSize=$(stat -c %s "$etc/tledev.txt") Buff=in="$etc/tledev.txt"
run "$adddrv" media "$own"
media=$(sed -n 's/^media //p' "$out_file")
[ -n "$media" ] && [ "$media" != none ] || fail "no media type of the drive model"
emulation="<VirtualDev id=\"5\" type=\"15\" guid=\"0a0b0c0d-0000-4000-8000-000000000005\" firstSector=\"0\" lastSector=\"2048000\" blockSize=\"512\"><LocalDataSet kind=\"1\">$(section $TR 0 2048000)</LocalDataSet></VirtualDev>
<VirtualDev id=\"100\" type=\"20\" guid=\"0a0b0c0d-0000-4000-8000-000000000100\" inquiryString=\"0123456789abcdefVTLSETUPLIB-TYPE-00100\"><TapeProperties mediaType=\"$media\" maxCapacityMB=\"177\"/><LibraryProperties slotCount=\"12\" firstBarcode=\"E2E000\" lastBarcode=\"E2E999\"/></VirtualDev>
<VirtualDev id=\"101\" type=\"21\" guid=\"0a0b0c0d-0000-4000-8000-000000000101\" parent=\"100\" inquiryString=\"0123456789abcdefVTLSETUPDRIVE-TYPE-70100\"/>
<VirtualDev id=\"102\" type=\"21\" guid=\"0a0b0c0d-0000-4000-8000-000000000102\" parent=\"100\" inquiryString=\"0123456789abcdefVTLSETUPDRIVE-TYPE-70100\"/>"
conf srv "$own"
for v in 5 100 101 102 200 201 202; do run "$adddrv" add "$own" $v 1; has "rc 0"; done
for v in 202 201 200 102 101 100 5; do run "$adddrv" remove "$own" $v; has "rc 0"; done
run "$adddrv" tle "$own" 5 100 101 200
has "lib none"

# The server's threads and descriptors: "THREADS FDS". settled waits for three samples a quarter
# second apart to agree (its workers start after it reports ready, and a finished client's connection
# takes a moment to close); settled WANT waits up to 10 s for WANT.
counts() { echo "$(awk '/^Threads/ {print $2}' /proc/$server/status) $(ls /proc/$server/fd | wc -l)"; }
settled() {
    local was= now same=0
    for _ in $(seq 40); do
        now=$(counts)
        if [ -n "${1:-}" ]; then [ "$now" = "$1" ] && break
        elif [ "$now" = "$was" ]; then same=$(( same + 1 )); [ $same = 2 ] && break
        else same=0; fi
        was=$now; sleep 0.25
    done
    echo "$now"
}
before=$(settled)
run "$drv" load "$own" 0
has "rc 0"
pushed=$(settled)
view_has "$own" $clients 5:1
# Notices travel to the fake management daemon through its FIFO and may be logged after the call
# that sent them has returned: a line of its log, waited for (bounded).
notice_logged() {
    for _ in $(seq 200); do
        grep -qx "$1" "$root/var/log/brevan/fake-mgtd.log" && return 0
        sleep 0.05
    done
    return 1
}
# The ports as the target driver's model holds them (a port without a line has its described mode).
fc_ports() { cat "$root/var/lib/kbv/conf/fcports" >"$out_file" 2>/dev/null || : >"$out_file"; }
port_mode() { awk -v w="$1" '$1 == "port" && $2 == w {m = $3} END {print m ? m : 1}' "$out_file"; }
fc_ports
[ "$(port_mode $PA)" = 2 ] || fail "port $PA not in target mode after the load"
has "alias $PB $AL e1 1"
grep -qE "^assign $IA $PA 63 0 " "$out_file" || fail "63 not assigned to $IA through $PA"
# The same requests as the independent reader decodes them from the node's journal: "NR SENT RESULT"
# of the target driver's numbers, from line $1 on.
fc_requests() {
    python3 "$src/tests/checkers/kbv_journal.py" "$root/var/lib/kbv/conf/journal" >"$root/tmp/journal.txt" ||
        { out_file=$root/tmp/journal.txt fail "the node's journal does not read"; }
    tail -n +"$1" "$root/tmp/journal.txt" | sed -nE 's/^ioctl .* nr=([0-9]+) dir=[0-9] len=[0-9]+ result=(-?[0-9]+) sent=([0-9a-f-]+) .*/\1 \3 \2/p' |
        awk '$1 >= 101 && $1 <= 142' >"$out_file"
}
fc_requests 1
has "101 ${PA}02000000 0"
has "136 $PB${AL}e1 0"
has "141 $PB$AL 0"
grep -qE "^102 $IA$PA[0-9a-f]{8}3f000000[0-9a-f]* 0$" "$out_file" || fail "no request assigning 63 to $IA through $PA"
journal_at=$(( $(wc -l <"$root/tmp/journal.txt") + 1 ))
run "$adddrv" tle "$own" 5 100 101 200
has "lib 12 2 3"
has "drive 101"
grep -qE '^tape 1 [0-9]+ E2E001$' "$out_file" || fail "tape 200 not in a slot of the library with its barcode"
[ -e "$root/proc/brevan/2000064" ] || fail "the cache device of 64 is not in the core"
[ -e "$root/proc/brevan/68" ] && fail "a NAS device loaded without the NAS option"
grep -q "ioctl_callback, set xml loaded state to 1" "$trace" || fail "the core did not record the loaded notice"
# The iSCSI target of h1, reachable by its initiator.
ls_target() { timeout 20 iscsi-ls -s -i "$initiator" "iscsi://127.0.0.1:$port" >"$out_file" 2>&1 || true; }
for _ in $(seq 100); do ls_target; grep -q "Target:$target" "$out_file" && break; sleep 0.1; done
grep -q "Target:$target" "$out_file" || fail "iscsi-ls does not see the target"
grep -q "Lun:0" "$out_file" || fail "iscsi-ls does not see the target's LUN"
# The NAS device 68 is not loaded: its client's code 5 fails and is answered (-5), the rest goes.
run "$drv" remove "$own" 0
has "rc -5"
run "$drv" view "$own"
has "devices 0"
for v in $disks 2000064 5 100 101 102 200 201 202; do [ -e "$root/proc/brevan/$v" ] && fail "/proc/brevan/$v stays after the removal"; done
ls_target
grep -q "Target:$target" "$out_file" && fail "the iSCSI target stays after the removal"
fc_ports
[ "$(port_mode $PA)" = 1 ] || fail "port $PA not back in initiator mode after the removal"
grep -q "^assign " "$out_file" && fail "a Fibre Channel assignment stays after the removal"
fc_requests "$journal_at"
has "101 ${PA}01000000 0"
grep -qE "^103 $IA$PA[0-9a-f]{8}3f000000 0$" "$out_file" || fail "no request taking 63 from $IA through $PA"
removed=$(settled "$before")
echo "tapecore threads/fds: before $before, after the push $pushed, after the removal $removed" >"$out_file"
# Whatever the push starts ends with the removal: threads and descriptors as before it.
[ "${before% *}" = "${removed% *}" ] || fail "threads not back after the removal"
[ "${before#* }" = "${removed#* }" ] || fail "descriptors not back after the removal"
echo "tapecore threads/fds: before $before, after the push $pushed, after the removal $removed"

# The NAS option on: the NAS device and its client come and go on their own.
sed -i 's/<Tessel name="srv"/<Tessel name="srv" nasEnabled="1"/' "$own"
run "$drv" nas-add "$own"
has "rc 0"
view_has "$own" 68:5
run "$drv" nas-remove "$own" 0
run "$drv" view "$own"
has "devices 0"
sed -i 's/ nasEnabled="1"//' "$own"
notice_logged "addPrimary $own 480" || fail "no NAS load notice"
notice_logged "removePrimary $own 480" || fail "no NAS unload notice"

# The partner: a second root on the same backing files, whose monitor merges the first server's
# configuration onto its own into brevan.conf.FCconf (checked against the schema first).
kill "$server" "$mgtd"; wait "$server" "$mgtd" 2>/dev/null || true; server= mgtd=
first=$root
root=$(mktemp -d /tmp/$name-partner.XXXXXX)
export BVROOT=$root
mkdir -p "$root/etc" "$root/tmp" "$root/var/log/brevan" "$root/var/run"
trap 'cleanup; rm -rf "$first"' EXIT
out_file=$root/tmp/out.txt trace=$root/var/log/brevan/tapecore.trace
san "$first/var/san" >"$root/etc/san.xml"
e2e_san_tree
e2e_start_server
emulation=
mkdir -p "$root/usr/local/brevan/etc/srv" "$root/usr/local/brevan/etc/sec"
fc=$root/usr/local/brevan/etc/srv/brevan.conf.FCconf
# The monitor's copy of the partner's file, merged onto this server's own (its disks and adapters).
conf srv "$root/usr/local/brevan/etc/srv/brevan.conf"
cat >"$root/usr/local/brevan/etc/sec/brevan.conf" <<XML
<?xml version="1.0"?>
<Tessel name="sec" version="1"><PhysicalResource><PhysicalDevSection>
<PhysicalDev guid="$TA" category="1" adapter="1" channel="0" id="0" lun="0"/>
<PhysicalDev guid="$TB" category="1" adapter="1" channel="0" id="1" lun="0"/>
</PhysicalDevSection></PhysicalResource></Tessel>
XML
run "$drv" merge "$fc" "$root/usr/local/brevan/etc/sec/brevan.conf" "$root/usr/local/brevan/etc/srv/brevan.conf"
has "rc 0"
echo '<?xml version="1.0"?><DynamicInfo name="srv"><SANResources/></DynamicInfo>' >"$(dirname "$fc")/brevan.dat"
run xmllint --noout --schema "$src/platform/qlnxml/tessel.xsd" "$fc"
run "$drv" primary "$fc"
has "rc 0"
view_has "$fc" $clients
grep '^vdev ' "$out_file" >"$first/tmp/view-partner"
notice_logged "addPrimary $fc 507935" || fail "no addPrimary notice"
run "$drv" quickremove "$fc" 1
has "rc 0"
run "$drv" view "$fc"
has "devices 0"
notice_logged "removePrimary $fc 0" || true  # the last of them; the whole list is checked below
out_file=$root/var/log/brevan/fake-mgtd.log
[ "$(grep -E "^removePrimary $fc " "$out_file" | tr '\n' ';')" = "removePrimary $fc 507935;removePrimary $fc 0;" ] ||
    fail "the failback's notices"

# A third root receives the partner's configuration as differences against an older copy of its
# own (two disks fewer, h2 without its devices): the rebuilt file pushed there shows what the partner
# showed.
kill "$server" "$mgtd"; wait "$server" "$mgtd" 2>/dev/null || true; server= mgtd=
second=$root
root=$(mktemp -d /tmp/$name-third.XXXXXX)
export BVROOT=$root
mkdir -p "$root/etc" "$root/tmp" "$root/var/log/brevan" "$root/var/run"
trap 'cleanup; rm -rf "$first" "$second"' EXIT
out_file=$root/tmp/out.txt trace=$root/var/log/brevan/tapecore.trace
san "$first/var/san" >"$root/etc/san.xml"
e2e_san_tree
e2e_start_server
third=$root/usr/local/brevan/etc/srv
mkdir -p "$third"
older=$root/tmp/older.conf
python3 - "$fc" "$older" <<'PY'
import sys, xml.etree.ElementTree as ET
tree = ET.parse(sys.argv[1])
for devs in tree.getroot().iter("VirtualDevs"):
    for v in [v for v in devs if v.get("id") in ("65", "66")]:
        devs.remove(v)
for c in tree.getroot().iter("SANClient"):
    if c.get("name") == "h2":
        for g in c.iter("ResourceGroup"):
            for a in list(g):
                g.remove(a)
tree.write(sys.argv[2], xml_declaration=True, encoding="UTF-8")
PY
cmp -s "$older" "$fc" && fail "the older copy is the same file"
run "$drv" rebuild "$older" "$fc" "$third/brevan.conf"
has "rc 0"
grep -qx "differences 0" "$out_file" && fail "no differences between the copies"
echo '<?xml version="1.0"?><DynamicInfo name="srv"><SANResources/></DynamicInfo>' >"$third/brevan.dat"
run "$drv" load "$third/brevan.conf" 0
has "rc 0"
run "$drv" view "$third/brevan.conf"
grep '^vdev ' "$out_file" >"$root/tmp/view-third"
diff "$first/tmp/view-partner" "$root/tmp/view-third" >"$out_file" || fail "the rebuilt configuration's devices differ"
echo "PASS"
