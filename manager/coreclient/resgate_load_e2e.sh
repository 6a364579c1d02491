#!/usr/bin/env bash
# Whole configurations against a real tapecore on private roots with two file-backed disks: eight
# virtual disks (one mirrored, one with a cache device) and three SAN clients pushed with
# addIOResource are all in the core (code 11 and /proc/brevan/<vid>) with their clients, and the core
# records the loaded notice; removeIOResource leaves no device page and no client. On a second root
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
backing=$root/var/san
san() {
    cat <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>
  <disk name="a" backing="$1/a.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000021" capacity="64M" guid="$GA">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="b" backing="$1/b.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC0000022" capacity="64M" guid="$GB">
    <path adapter="1" channel="0" id="1" lun="0"/>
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
    echo "<SANClient name=\"$1\" id=\"$2\"><ResourceGroup>$a</ResourceGroup>${iscsi_client[$2]:-}</SANClient>"; }
initiator=iqn.1994-05.test.host:h1 target=iqn.2024-01.test.tapecore:load
declare -A iscsi_client=([3]="<ISCSIProperties initiatorType=\"2\" initiatorOption=\"0\"><ISCSIInitiator name=\"$initiator\"/></ISCSIProperties><ISCSITargetIDList><ISCSITargetID id=\"1\"/></ISCSITargetIDList>")
# conf SERVER_NAME FILE: 60..67 on A, 63 mirrored on B with both change maps, 64 with its cache device on B.
conf() {
    cat >"$2" <<XML
<?xml version="1.0"?>
<Tessel name="$1" version="1" iscsiEnabled="1" iscsiPort="$port" inquiryString="000005021F000000VDISKCO VIRTUAL DISK    0100"><PhysicalResource><PhysicalDevSection>
<PhysicalDev guid="$TA" category="1" adapter="1" channel="0" id="0" lun="0"/>
<PhysicalDev guid="$TB" category="1" adapter="1" channel="0" id="1" lun="0"/>
</PhysicalDevSection></PhysicalResource>
<VirtualDevs>
$(for v in 60 61 62 65 66 67; do disk $v "$(section $TA $(( v * 1500 )) $(( v * 1500 + 1023 )))"; done)
<VirtualDev id="63" type="1" guid="0a0b0c0d-0000-4000-8000-000000000063" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1"><UmapSegment guid="$TA" firstSector="112000" lastSector="116095"/>$(section $TA 110000 111023)</LocalDataSet>
<LocalDataSet kind="2"><UmapSegment guid="$TB" firstSector="112000" lastSector="116095"/>$(section $TB 110000 111023)</LocalDataSet></VirtualDev>
$(disk 64 "$(section $TA 120000 121023)" 'cacheEnabled="1"' '<CacheResource vid="2000064"/>')
<VirtualDev id="2000064" type="12" guid="0a0b0c0d-0000-4000-8000-000000000164" firstSector="0" lastSector="1023" blockSize="512">
<LocalDataSet kind="1">$(section $TB 70000 71023)</LocalDataSet></VirtualDev>
</VirtualDevs>
<NASDevs>$(disk 68 "$(section $TB 80000 81023)" '' '<NASFileSystem fsType="100"/>' 2)</NASDevs>
$(assign h1 3 60 61 62) $(assign h2 4 63 64) $(assign h3 5 65 66 67 68)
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

run "$drv" load "$own" 0
has "rc 0"
view_has "$own" $clients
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
for v in $disks 2000064; do [ -e "$root/proc/brevan/$v" ] && fail "/proc/brevan/$v stays after the removal"; done
ls_target
grep -q "Target:$target" "$out_file" && fail "the iSCSI target stays after the removal"

# The NAS option on: the NAS device and its client come and go on their own.
sed -i 's/<Tessel name="srv"/<Tessel name="srv" nasEnabled="1"/' "$own"
run "$drv" nas-add "$own"
has "rc 0"
view_has "$own" 68:5
run "$drv" nas-remove "$own" 0
run "$drv" view "$own"
has "devices 0"
sed -i 's/ nasEnabled="1"//' "$own"
grep -qx "addPrimary $own 480" "$root/var/log/brevan/fake-mgtd.log" || fail "no NAS load notice"
grep -qx "removePrimary $own 480" "$root/var/log/brevan/fake-mgtd.log" || fail "no NAS unload notice"

# The partner: a second root on the same backing files, whose monitor keeps the first server's
# configuration as brevan.conf.FCconf (the merge's output, checked against the schema first).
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
mkdir -p "$root/usr/local/brevan/etc/srv"
fc=$root/usr/local/brevan/etc/srv/brevan.conf.FCconf
conf srv "$fc"
echo '<?xml version="1.0"?><DynamicInfo name="srv"><SANResources/></DynamicInfo>' >"$(dirname "$fc")/brevan.dat"
run xmllint --noout --schema "$src/platform/qlnxml/tessel.xsd" "$fc"
run "$drv" primary "$fc"
has "rc 0"
view_has "$fc" $clients
grep -qx "addPrimary $fc 507935" "$root/var/log/brevan/fake-mgtd.log" || fail "no addPrimary notice"
run "$drv" quickremove "$fc" 1
has "rc 0"
run "$drv" view "$fc"
has "devices 0"
out_file=$root/var/log/brevan/fake-mgtd.log
[ "$(grep -E "^removePrimary $fc " "$out_file" | tr '\n' ';')" = "removePrimary $fc 507935;removePrimary $fc 0;" ] ||
    fail "the failback's notices"
echo "PASS"
