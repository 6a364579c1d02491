#!/usr/bin/env bash
# The push of a stored configuration into a fresh tapecore against its anchor, in one run on private
# roots with 8 sparse back-end disks: (a) the management records the push needs, sent with a plain
# exec_mgtcmd loop (push-records, which takes them from the push itself against the recording core);
# (b) addIOResource of the file; (c) removeIOResource. Prints the three times, the ratio (b)/(a),
# the devices and assignments the server holds after (b) (against (a)'s codes 2 and 4), the loader's
# and the server's peak RSS, and the server's threads and descriptors before the push, after it and
# after the removal. No speed is asserted.
# Usage: [PUSH_PERF=FILE] push_bench.sh BUILD_DIR [DEVICES [CLIENTS [PER_CLIENT]]]   (default 2000 100 20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
devices=${2:-2000} clients=${3:-100} per=${4:-20}
disks=8 sectors=2048
name=push-bench addr_slot=62
. "$src/tests/stordev/e2e_env.sh"
rec=$build/bench/mgmt/push-records
drv=$build/manager/coreclient/resgate-load-e2e
out_file=$root/tmp/out.txt
per_disk=$(( (devices + disks - 1) / disks ))
capacity=$(( (per_disk * sectors / 2048 + 2) ))M

guid() { printf '%08x-0000-4000-8000-%012x' "$1" "$2"; }
{
    echo '<?xml version="1.0" encoding="UTF-8"?><san><kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>'
    for d in $(seq 0 $(( disks - 1 ))); do
        echo "<disk name=\"d$d\" backing=\"/var/san/d$d.img\" vendor=\"ARRAYCO\" product=\"RAID LUN\" revision=\"0100\""
        echo "      serial=\"PB$d\" capacity=\"$capacity\" guid=\"$(guid $(( 0x5a000000 + d )) $d | tr -d -)\">"
        echo "<path adapter=\"1\" channel=\"0\" id=\"$d\" lun=\"0\"/></disk>"
    done
    echo '</san>'
} >"$root/etc/san.xml"
etc=$root/usr/local/brevan/etc/srv
mkdir -p "$etc"
conf=$etc/brevan.conf
python3 - "$conf" "$devices" "$clients" "$per" "$disks" "$sectors" <<'PY'
import sys
conf, devices, clients, per, disks, sectors = sys.argv[1], *map(int, sys.argv[2:])
g = lambda a, b: "%08x-0000-4000-8000-%012x" % (a, b)
out = ['<?xml version="1.0"?>',
       '<Tessel name="srv" version="1" mirrorSyncCmdsOut="2" mirrorSyncBlockSize="64" '
       'inquiryString="000005021F000000VDISKCO VIRTUAL DISK    0100"><PhysicalResource><PhysicalDevSection>']
for d in range(disks):
    out.append('<PhysicalDev guid="%s" category="1" adapter="1" channel="0" id="%d" lun="0"/>' % (g(0x5a000000 + d, d), d))
out.append('</PhysicalDevSection></PhysicalResource><VirtualDevs>')
per_disk = (devices + disks - 1) // disks
for i in range(devices):
    vid, d, first = 1000 + i, i // per_disk, (i % per_disk) * sectors
    out.append('<VirtualDev id="%d" type="1" guid="%s" firstSector="0" lastSector="%d" blockSize="512">'
               '<LocalDataSet kind="1"><PDevSection guid="%s" firstSector="%d" lastSector="%d" seqNo="1" isLast="1"/>'
               '</LocalDataSet></VirtualDev>' % (vid, g(0x0a0b0c0d, vid), sectors - 1, g(0x5a000000 + d, d), first,
                                                first + sectors - 1))
out.append('</VirtualDevs>')
for c in range(clients):
    a = ''.join('<ResourceAssignment vid="%d" access="2"/>' % (1000 + (c * per + k) % devices) for k in range(per))
    out.append('<SANClient name="host%d" id="%d"><ResourceGroup>%s</ResourceGroup></SANClient>' % (c, 10 + c, a))
out.append('</Tessel>')
open(conf, 'w').write('\n'.join(out) + '\n')
PY
# The dynamic file as a server that loaded the configuration before keeps it: an entry per device.
dyn() {
    python3 -c 'import sys
print("<?xml version=\"1.0\"?><DynamicInfo name=\"srv\"><SANResources>" +
      "".join("<VirtualDev id=\"%d\"/>" % (1000 + i) for i in range(int(sys.argv[1]))) + "</SANResources></DynamicInfo>")' \
        "$devices" >"$etc/brevan.dat"
}
dyn
e2e_san_tree

# (a) The records, captured before any server runs on this root, then sent into a fresh server.
records=$root/tmp/records.txt
run "$rec" capture "$conf" "$records"
dyn
e2e_start_server
run "$rec" replay "$records"
a_ms=$(sed -n 's/^ms //p' "$out_file")
a2=$(sed -n 's/^code2 //p' "$out_file") a4=$(sed -n 's/^code4 //p' "$out_file")
a_failed=$(sed -n 's/^failed //p' "$out_file") a_sent=$(sed -n 's/^sent //p' "$out_file")
kill "$server" "$mgtd"; wait "$server" "$mgtd" 2>/dev/null || true; server= mgtd=

# (b) and (c) into another fresh server on this root.
rm -rf "$root/proc/brevan" "$root/var/lib/fake-core"
e2e_san_tree
dyn
e2e_start_server
proc() { echo "$(awk '/^Threads/ {print $2}' /proc/$server/status) $(ls /proc/$server/fd | wc -l)"; }
# The server starts its workers after it reports ready: wait for them to settle.
before=$(proc)
for _ in $(seq 40); do sleep 0.25; now=$(proc); [ "$now" = "$before" ] && break; before=$now; done
# PUSH_PERF=FILE records a profile of the push with perf into FILE.
/usr/bin/time -f "maxrss_kb %M" -o "$root/tmp/rss" ${PUSH_PERF:+perf record -g -o "$PUSH_PERF" --} "$drv" load "$conf" 0 \
    >"$out_file" 2>&1 || fail "the push"
has "rc 0"
b_ms=$(sed -n 's/^ms //p' "$out_file")
loader_rss=$(sed -n 's/^maxrss_kb //p' "$root/tmp/rss")
pushed=$(proc)
run "$drv" view "$conf"
b_dev=$(sed -n 's/^devices //p' "$out_file") b_asg=$(sed -n 's/^assignments //p' "$out_file")
run "$drv" remove "$conf" 0
has "rc 0"
c_ms=$(sed -n 's/^ms //p' "$out_file")
removed=$(proc)
run "$drv" view "$conf"
left=$(sed -n 's/^devices //p' "$out_file")
server_rss=$(awk '/^VmHWM/ {print $2}' /proc/$server/status)

echo "push_bench: $devices devices of $sectors sectors on $disks disks, $clients clients of $per devices"
echo "  (a) records through exec_mgtcmd: ${a_ms} ms ($a_sent records, $a_failed refused; code 2: $a2, code 4: $a4)"
echo "  (b) addIOResource:               ${b_ms} ms (server holds $b_dev devices, $b_asg assignments)"
echo "  (c) removeIOResource:            ${c_ms} ms ($left devices left)"
awk -v a="$a_ms" -v b="$b_ms" 'BEGIN { if (a > 0) printf "  ratio (b)/(a): %.2f (target at most 3)\n", b / a; else print "  ratio (b)/(a): (a) under 1 ms" }'
echo "  peak RSS: loader ${loader_rss} kB, tapecore ${server_rss} kB"
echo "  tapecore threads/fds: before $before, after the push $pushed, after the removal $removed"
[ "$b_dev" = "$a2" ] && [ "$b_asg" = "$a4" ] || fail "the server holds other devices or assignments than the records"
[ "$left" = 0 ] || fail "devices left after the removal"
# Threads and descriptors the push starts stay for the server's life; none may grow with the devices.
[ "$pushed" = "$removed" ] || fail "threads or descriptors not back after the removal"
