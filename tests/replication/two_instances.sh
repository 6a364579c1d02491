#!/usr/bin/env bash
# Replication between two tapecore instances on one machine: server A (127.0.0.2) holds the primary P,
# server B (127.0.0.3) the replica R, each on its own system root with two file-backed back-end disks
# (data and control areas) and its own fake management daemon keeping the replica table; one fake
# identity manager on 127.0.0.1:11579 names A's machine (caller 7) with the replica record's secret.
# Hosts write P through vdiskctl; every run is started with code 61 (maps switched from B's stamp,
# live reads allowed) and code 26, and checked independently: A's event log (evlog_read.py), A's
# management log, cmp of the two data ranges, R's status block (repstatus_check.py) against A's new
# primary stamp (code 60), B's status changes.
#
# Usage: two_instances.sh BUILD_DIR [--keep] [--kill-replica | --capture] [--mib N]
#   default       a first run of N MiB (64), then 8 MiB more plain, compressed, enciphered, with microscan
#   --kill-replica  short time-outs on A; B killed (-9) during a second run; A ends the run with a
#                 failure event; B restarted on its root; a third run leaves the images equal
#   --capture     one compressed run of N MiB (8) through udp-lossy-proxy --capture on 127.0.0.4; every
#                 captured delta checked by deltas_check.py (libtirpc, python3-lzo, hashlib)
#   --keep        leaves both roots and prints the commands that compare the images
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift
keep=
kill_replica=
capture=
mib=
while [ $# -gt 0 ]; do
    case $1 in
        --keep) keep=1 ;;
        --kill-replica) kill_replica=1 ;;
        --capture) capture=1 ;;
        --mib) mib=$2; shift ;;
        *) echo "usage: two_instances.sh BUILD_DIR [--keep] [--kill-replica | --capture] [--mib N]" >&2; exit 2 ;;
    esac
    shift
done
[ -n "${KEEP:-}" ] && keep=1
room=40   # MiB of P beyond the first write, for the later ones
if [ -n "$capture" ]; then
    mib=${mib:-8}
    room=0
fi
mib=${mib:-64}
replica_addr=127.0.0.3
pyrec="python3 $src/tests/mgmt/mgt_records.py"
mgtcmd=$build/tools/mgtcmd/mgtcmd
vdiskctl=$build/tools/vdiskctl/vdiskctl
tapecore=$build/zavivu-user/server/tapecore
work=$(mktemp -d /tmp/rep-two.XXXXXX)
GD=6a0b1c2d3e4f50617283940a1b2c3d4e   # data disk
GC=7a0b1c2d3e4f50617283940a1b2c3d4e   # control disk
size=$(( (mib + room) * 2048 ))        # P and R
next_lba=$(( mib * 2048 ))
SECRET=$(python3 -c 'print(bytes((0x41 + i * 13) & 0xFF for i in range(48)).hex())')
NAME=primaryA
pids=()

fail() {
    echo "FAIL: $*"
    for n in A B; do
        echo "--- trace $n"; tail -30 "$work/$n/var/log/brevan/tapecore.trace" 2>/dev/null || true
    done
    exit 1
}
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -n "$keep" ]; then
        echo "roots kept: $work/A (server A, 127.0.0.2) and $work/B (server B, 127.0.0.3); compare the images with"
        echo "  cmp <(dd if=$work/A/var/san/data.img bs=512 skip=2048 count=$size status=none) \\"
        echo "      <(dd if=$work/B/var/san/data.img bs=512 skip=2048 count=$size status=none)"
        echo "  python3 $src/tests/replication/repstatus_check.py read $work/B/var/san/ctl.img 0"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# ---- the instances ----

declare -A addr=([A]=127.0.0.2 [B]=127.0.0.3) server=() mgtd=()

make_root() {  # NAME TICK_MS
    local r=$work/$1
    mkdir -p "$r/etc" "$r/tmp" "$r/var/log/brevan" "$r/var/run"
    cat >"$r/etc/san.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<san>
  <kernel timer_tick_ms="$2" fetch_wake_ms="100" workers="2"/>
  <disk name="data" backing="/var/san/data.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC000000$1" capacity="$((mib + 48))M" guid="$GD">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="ctl" backing="/var/san/ctl.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="AC000001$1" capacity="4M" guid="$GC">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
XML
    "$build/tools/san-tree/san-tree" --root "$r"
}

start_mgtd() {  # NAME
    local r=$work/$1
    touch "$r/var/log/brevan/fake-mgtd.log"
    BVROOT=$r "$build/tools/fake-mgtd/fake-mgtd" --log "$r/var/log/brevan/fake-mgtd.log" \
        --rep-table "$r/tmp/rep.table" </dev/null &
    mgtd[$1]=$!
    pids+=($!)
}

start_server() {  # NAME
    local r=$work/$1
    : >"$r/var/log/brevan/tapecore.trace"
    BVROOT=$r BVBINDADDR=${addr[$1]} "$tapecore" &
    server[$1]=$!
    pids+=($!)
    for _ in $(seq 400); do
        grep -q "Completed Initialize TLE, ZAVivu Modules" "$r/var/log/brevan/tapecore.trace" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "server $1 did not start"
}

on() {  # NAME COMMAND...: a tool under the instance's root
    local n=$1
    shift
    BVROOT=$work/$n "$@"
}
mgt() {  # NAME CODE HEX: the management code; fails on a non-zero result
    on "$1" "$mgtcmd" "$2" "$3" >"$work/mgt.out" || fail "code $2 on $1: $(cat "$work/mgt.out")"
}

start_idmgr() {
    local t=$work/idmgr.table
    (umask 077; echo "$NAME 7 $SECRET" >"$t")
    for _ in $(seq 240); do
        "$build/tools/fake-idmgr/fake-idmgr" --table "$t" --time-limit 900 >"$work/idmgr.out" 2>&1 &
        local p=$!
        for _ in $(seq 200); do
            grep -q listening "$work/idmgr.out" && { pids+=($p); return 0; }
            kill -0 $p 2>/dev/null || break
            sleep 0.05
        done
        kill -0 $p 2>/dev/null && { pids+=($p); return 0; }
        sleep 0.5   # the port is the machine's: another run holds it
    done
    fail "fake-idmgr did not start: $(cat "$work/idmgr.out")"
}

make_replica() {  # B's R: device 1 on the data disk, its control area, client 7, a replica
    local init=$1
    on B "$vdiskctl" add-vdisk 1 $GD 2048 $((2048 + size - 1)) >/dev/null || fail "R"
    on B "$vdiskctl" add-umap 1 $GC 0 4095 >/dev/null || fail "R's control area"
    on B "$vdiskctl" add-client 1 7 0x402 >/dev/null || fail "R's client"
    mgt B 20 "$($pyrec to_replica 1 "$init")"
}

# ---- runs and checks ----

stamp=$(date +%s)
fin_count() { grep -c "^replica_fin 1 " "$work/A/var/log/brevan/fake-mgtd.log" || true; }
b_stamp() { awk '$1 == 1 { print $7, $8 }' "$work/B/tmp/rep.table"; }
b_state() { awk '$1 == 1 { print $2 }' "$work/B/tmp/rep.table"; }

# Code 61 from B's stamp (live reads allowed), then code 26 to B; START_ONLY=1 returns at once.
start_run() {
    local last
    last=$(b_stamp)
    stamp=$((stamp + 1))
    mgt A 61 "$($pyrec new_primary 0x401a 1 $stamp 0 ${last:-0 0})"
    runs_before=$(fin_count)
    mgt A 26 "$($pyrec replication 1 $replica_addr 11577 $NAME "$SECRET" 1)"
}
wait_run() {  # SECONDS: A's management side hears the run's end
    for _ in $(seq $(( $1 * 20 ))); do
        [ "$(fin_count)" -gt "$runs_before" ] && return 0
        sleep 0.05
    done
    fail "the run did not end"
}
events_of() {  # ID: A's events of that id
    python3 "$src/tests/evlog/evlog_read.py" "$work/A/var/log/brevan/events.log" | awk -F'|' -v id="$1" '$4 == id'
}
images_equal() {
    cmp <(dd if="$work/A/var/san/data.img" bs=512 skip=2048 count=$size status=none) \
        <(dd if="$work/B/var/san/data.img" bs=512 skip=2048 count=$size status=none) >/dev/null
}
check_run() {  # WHAT: a complete run and everything it must leave
    local n1058 prim
    local last
    last=$(grep "^replica_fin 1 " "$work/A/var/log/brevan/fake-mgtd.log" | tail -1)
    [ "$last" = "replica_fin 1 0" ] || fail "$1: the run ended with \"$last\""
    n1058=$(events_of 1058 | wc -l)
    [ "$n1058" = "$runs_done" ] || fail "$1: $n1058 events 1058 after $runs_done runs"
    images_equal || fail "$1: the images differ"
    on A "$mgtcmd" 60 "$($pyrec query_umap 1)" >"$work/q.out" || fail "code 60"
    prim=$($pyrec query_umap_answer "$(awk '/^record/ { print $2 }' "$work/q.out")" | awk -F= '$1 == "prim_sec" { print $2 }')
    python3 "$src/tests/replication/repstatus_check.py" read "$work/B/var/san/ctl.img" 0 >"$work/st.out"
    grep -q "\"state\": 1, \"tv_sec\": $prim," "$work/st.out" || fail "$1: R's status block $(cat "$work/st.out"), A's stamp $prim"
    [ "$(b_state)" = 1 ] || fail "$1: B's table: $(cat "$work/B/tmp/rep.table")"
    # A's primary map on disk (the finish flushes it) starts at R's stamp.
    local maps_ok=
    for _ in $(seq 100); do
        python3 "$src/tests/umap/umap_check.py" dump "$work/A/var/san/ctl.img" 0 >"$work/umap.json"
        if python3 -c 'import json, sys; p = json.load(open(sys.argv[1]))["primary"]
sys.exit(0 if p["crc_ok"] and p["from_tv_sec"] == int(sys.argv[2]) else 1)' "$work/umap.json" "$prim"; then
            maps_ok=1
            break
        fi
        sleep 0.05
    done
    [ -n "$maps_ok" ] || fail "$1: A's primary map on disk: $(cat "$work/umap.json")"
    grep -Eq "^rep_set_status [0-9]+ 1 [0-9]+ 0 " "$work/B/var/log/brevan/fake-mgtd.log" || fail "$1: no state 0 on B"
    grep -Eq "^rep_set_status [0-9]+ 1 [0-9]+ 1 $prim 0 " "$work/B/var/log/brevan/fake-mgtd.log" ||
        fail "$1: no state 1 with stamp $prim on B"
    echo "ok: $1"
}
runs_done=0
run_and_check() {  # WHAT
    start_run
    wait_run 300
    runs_done=$((runs_done + 1))
    check_run "$1"
}
host_write() {  # MIB SEED: written by a host at the next free block of P
    python3 "$here/rep_pattern.py" "$work/pat.bin" "$1" "$2"
    on A "$vdiskctl" write-read 1 8 $next_lba "$work/pat.bin" >/dev/null || fail "host write at $next_lba"
    next_lba=$((next_lba + $1 * 2048))
}

# ---- the setting ----

tick_a=100
[ -n "$kill_replica" ] && tick_a=20
make_root A $tick_a
make_root B 100
start_idmgr
start_mgtd A
start_mgtd B
start_server A
start_server B
make_replica 1
on A "$vdiskctl" add-vdisk 1 $GD 2048 $((2048 + size - 1)) >/dev/null || fail "P"
on A "$vdiskctl" add-umap 1 $GC 0 4095 >/dev/null || fail "P's control area"
on A "$vdiskctl" add-client 1 8 0x402 >/dev/null || fail "P's host"
mgt A 22 "$($pyrec add_replica 1 1 replica-b)"
mgt A 24 "$($pyrec compress 1 0 0)"
if [ -z "$capture" ]; then
    python3 "$here/rep_pattern.py" "$work/pat.bin" "$mib" 1
    on A "$vdiskctl" write-read 1 8 0 "$work/pat.bin" >/dev/null || fail "the host's first write"
    run_and_check "first run of $mib MiB"
fi

if [ -n "$capture" ]; then
    # The wire between A and B through the capturing proxy: compressed, not enciphered.
    cap=$work/rep.cap
    "$build/tools/udp-lossy-proxy/udp-lossy-proxy" --listen 127.0.0.4:11577 --target 127.0.0.3:11577 \
        --capture "$cap" --time-limit 600 >"$work/proxy.out" 2>&1 &
    proxy=$!
    pids+=($proxy)
    for _ in $(seq 200); do
        grep -q "proxy listening" "$work/proxy.out" && break
        sleep 0.05
    done
    grep -q "proxy listening" "$work/proxy.out" || fail "the proxy did not start: $(cat "$work/proxy.out")"
    replica_addr=127.0.0.4
    mgt A 24 "$($pyrec compress 1 1 0)"
    python3 "$here/rep_pattern.py" "$work/pat.bin" "$mib" 7
    on A "$vdiskctl" write-read 1 8 0 "$work/pat.bin" >/dev/null || fail "the host's write"
    run_and_check "compressed run through the proxy"
    kill $proxy
    wait $proxy 2>/dev/null || true
    # python3-lzo is the system's.
    py=python3
    [ -x /usr/bin/python3 ] && py=/usr/bin/python3
    $py "$here/deltas_check.py" "$cap" "$src/tests/sanrpc" "$build/tests/sanrpc/tirpc_decode" \
        "$work/A/var/san/data.img" 2048 >"$work/deltas.out" 2>&1 || fail "deltas: $(cat "$work/deltas.out")"
    grep -Eq "^announced $size sectors, [0-9]+ calls, [1-9][0-9]* compressed, all equal$" "$work/deltas.out" ||
        fail "deltas: $(cat "$work/deltas.out")"
    echo "ok: $(cat "$work/deltas.out")"
    echo "PASS"
    exit 0
fi

if [ -z "$kill_replica" ]; then
    host_write 8 2
    run_and_check "8 MiB more"
    mgt A 1 02000000   # trace level 2: each block's compression is traced
    mgt A 24 "$($pyrec compress 1 1 0)"
    host_write 8 3
    run_and_check "compressed"
    grep -Eq "compress_deltas: original_len=65536, compressed_len=[1-9]" "$work/A/var/log/brevan/tapecore.trace" ||
        fail "nothing went compressed"
    mgt A 24 "$($pyrec compress 1 0 1)"
    host_write 8 4
    run_and_check "enciphered"
    mgt A 24 "$($pyrec compress 1 0 0)"
    printf 'replication-microscan 1\n' >"$work/A/tmp/.zavivucntl"
    host_write 8 5
    run_and_check "microscan"
    grep -q "microscan kept" "$work/A/var/log/brevan/tapecore.trace" || fail "no microscan"
    echo "PASS"
    exit 0
fi

# ---- the replica killed during a run ----

printf 'transport-timeout 5\n' >"$work/A/tmp/.zavivucntl"
first_new=$next_lba
host_write 32 6
# Writes have begun once the new region's first block has reached R (blocks go in order).
begun() {
    cmp -s <(dd if="$work/A/var/san/data.img" bs=512 skip=$((2048 + first_new)) count=128 status=none) \
        <(dd if="$work/B/var/san/data.img" bs=512 skip=$((2048 + first_new)) count=128 status=none)
}
start_run
for _ in $(seq 3000); do
    [ "$(b_state)" = 0 ] && begun && break
    sleep 0.01
done
[ "$(b_state)" = 0 ] && begun || fail "the second run did not begin writing"
kill -9 "${server[B]}"
wait "${server[B]}" 2>/dev/null || true
wait_run 60
grep "^replica_fin 1 " "$work/A/var/log/brevan/fake-mgtd.log" | tail -1 | grep -vq "^replica_fin 1 0$" ||
    fail "the run with the replica gone ended as a success"
[ "$(events_of 1034 | wc -l)" -ge 1 ] || [ "$(events_of 1039 | wc -l)" -ge 1 ] || fail "no failure event"
echo "ok: the run failed once the replica was gone"
start_server B
mgt B 1 01000000   # trace level 1: the status block's discovery is traced
make_replica 0
grep -q "found LSB version" "$work/B/var/log/brevan/tapecore.trace" || fail "R's status block was not found"
[ "$(b_state)" = 0 ] || fail "R's state after the restart: $(b_state)"
start_run
wait_run 300
runs_done=$((runs_done + 1))
check_run "third run after the restart"
echo "PASS"
