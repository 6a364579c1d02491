# Sourced by the iSCSI tests and the benchmark: tapecore on a private system root with a virtual disk
# (vid 1, from block 2048 of the array arr0, whose backing file is $backing) and the target T on
# 127.0.0.1 and a free port. Sets root, trace, port, url, ctl, conf, rw, T, A (client 7, read-write),
# B (client 8, read-only) and fail(). ISCSI_ENV_MIB sizes the disk (16 MiB); ISCSI_ENV_BENCH=1 keeps
# the kernel stand-in's default settings (or the <kernel> element ISCSI_ENV_KERNEL gives) and writes the
# backing file out in full (no holes).
# Usage: . iscsi_env.sh BUILD_DIR
build=$(cd "$1" && pwd)
mib=${ISCSI_ENV_MIB:-16}
kernel='<kernel timer_tick_ms="500" fetch_wake_ms="1000" workers="2"/>'
[ -n "${ISCSI_ENV_BENCH:-}" ] && kernel=${ISCSI_ENV_KERNEL:-}
root=$(mktemp -d /tmp/iscsi-test.XXXXXX)
export BVROOT=$root
# The server's own loopback address of 127.64.0.0/10 (from the process id, as the test roots make
# them), so that its UDP port 11577 never meets another instance's.
bind=$(( 0x7F400000 | ($$ & 0xFFFF) << 6 | 62 ))
export BVBINDADDR=$(( bind >> 24 )).$(( bind >> 16 & 255 )).$(( bind >> 8 & 255 )).$(( bind & 255 ))
mkdir -p "$root/etc" "$root/tmp" "$root/var/log/brevan" "$root/var/run"
G0=6a0b1c2d3e4f50617283940a1b2c3d4e
cat >"$root/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  $kernel
  <adapter host="1" driver="fc"><line>FC</line></adapter>
  <disk name="arr0" backing="/var/san/arr0.img" vendor="ARRAYCO" product="LUN" revision="0100"
        serial="AC0000001" capacity="$((mib + 2))M" guid="$G0">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
XML
"$build/tools/san-tree/san-tree" --root "$root"
backing=$root/var/san/arr0.img
[ -n "${ISCSI_ENV_BENCH:-}" ] && dd if=/dev/zero of="$backing" bs=1M count=$((mib + 2)) conv=notrunc status=none
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
: >"$root/var/log/brevan/fake-mgtd.log"
"$build/tools/fake-mgtd/fake-mgtd" --log "$root/var/log/brevan/fake-mgtd.log" </dev/null &
mgtd=$!
"$build/zavivu-user/server/tapecore" &
server=$!
cleanup() {
    [ "$(type -t cleanup_more)" = function ] && cleanup_more
    kill "$server" "$mgtd" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
trace=$root/var/log/brevan/tapecore.trace
for _ in $(seq 200); do
    grep -q "Completed Initialize TLE, ZAVivu Modules" "$trace" 2>/dev/null && break
    sleep 0.05
done
fail() { echo "FAIL: $*"; echo "--- trace"; tail -40 "$trace"; exit 1; }

ctl=$build/tools/vdiskctl/vdiskctl
conf=$build/tools/iscsi-conf/iscsi-conf
T=iqn.2024-01.test.tapecore:disk1
A=iqn.1994-05.test.host:a
B=iqn.1994-05.test.host:b
"$ctl" add-vdisk 1 $G0 2048 $((2048 + mib * 2048 - 1)) >/dev/null
"$ctl" add-client 1 7 0x402 >/dev/null   # client 7: read and write
"$ctl" add-client 1 8 0 >/dev/null       # client 8: read only
"$conf" portal 127.0.0.1 "$port"
"$conf" target $T 7
"$conf" initiator 7 2 $A -
"$conf" initiator 8 2 $B -
"$conf" assign-dev $T 1 0 2   # shared: sessions of several hosts at once
"$conf" allow $A $T 2
"$conf" allow $B $T 2
for _ in $(seq 100); do
    grep -q "iscsi: listening on 127.0.0.1:$port" "$trace" && break
    sleep 0.05
done
url=iscsi://127.0.0.1:$port
rw=$build/tests/iscsi/iscsi_rw
