#!/usr/bin/env bash
# An emulated library with a drive and a stand-alone drive holding a tape (tools/vtl-setup on a
# tapecore of its own, tests/tle/tle_server.py), served by the iSCSI target as LUNs 0 to 2: each LUN's
# INQUIRY comes from its device (libiscsi's iscsi-inq), and the libiscsi client iscsi_tape on the
# stand-alone drive queues a READ POSITION behind a write still waiting for its data, reads a short
# block back (data, sense and residual) and the largest block WRITE(6) can ask for.
# Usage: iscsi_vtl.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
if [ -z "${TLE_DISK:-}" ]; then
    exec timeout 240 python3 "$here/../tle/tle_server.py" "$build" --disk-mib 2048 -- "$0" "$build"
fi
trace=$BVROOT/var/log/brevan/tapecore.trace
fail() { echo "FAIL: $*"; echo "--- trace"; tail -40 "$trace"; exit 1; }

# Tapes of 400 MiB: the least a tape can be leaves no room for a MiB of data before early warning.
out=$("$here/../../tools/vtl-setup/vtl-setup" --build "$build" --host 7,3 --slots 4 --ie 1 --drive 7 \
    --tape ORD001 --tape-bytes 419430400 --standalone 7,150,250,ORD002) || fail "vtl-setup: $out"
conf=$build/tools/iscsi-conf/iscsi-conf
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
T=iqn.2024-01.test.tapecore:vtl A=iqn.1994-05.test.host:vtl
"$conf" portal 127.0.0.1 "$port"
"$conf" target $T 7
"$conf" initiator 7 2 $A -
"$conf" assign-dev $T 100 0 2   # the library
"$conf" assign-dev $T 101 1 2   # its drive
"$conf" assign-dev $T 150 2 2   # the stand-alone drive
"$conf" allow $A $T 2
for _ in $(seq 100); do
    grep -q "iscsi: listening on 127.0.0.1:$port" "$trace" && break
    sleep 0.05
done
url=iscsi://127.0.0.1:$port/$T
for lun_type in 0:MEDIA_CHANGER 1:SEQUENTIAL_ACCESS 2:SEQUENTIAL_ACCESS; do
    lun=${lun_type%%:*}
    out=$(timeout 30 iscsi-inq -i $A "$url/$lun") || fail "iscsi-inq LUN $lun: $out"
    grep -q "^Peripheral Device Type:${lun_type#*:}$" <<<"$out" || fail "LUN $lun is not ${lun_type#*:}: $out"
done
# Each run logs in anew; the first finds the tape at its beginning.
for run in "order:position 0, after the write 1" "short-read:ili 1000 3096" "largest:16777215 bytes read back"; do
    mode=${run%%:*}
    out=$(timeout 60 "$build/tests/iscsi/iscsi_tape" "127.0.0.1:$port" $T $A 2 "$mode" 2>&1) || fail "$mode: $out"
    [ "$out" = "${run#*:}" ] || fail "$mode printed: $out"
done
echo "PASS"
