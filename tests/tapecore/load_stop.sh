#!/usr/bin/env bash
# tapecore under host load on both roads (iSCSI sessions and the host channel, with reservations and
# statistics between them), then stopped with "exit" on its control FIFO: every write reads back, the
# server ends with status 0, and a sanitizer build of it reports nothing (ThreadSanitizer writes its
# reports to files here and ends with status 66). Usage: load_stop.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
reports=$(mktemp -d /tmp/tapecore-load.XXXXXX)
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 log_path=$reports/tsan ${TSAN_OPTIONS:-}"
cleanup_more() { rm -rf "$reports"; }
. "$here/../iscsi/iscsi_env.sh" "$1"
[ -p "$root/tmp/.zavivucntl" ] || fail "tapecore did not start"
# A second disk behind a target of its own (the array's last MiB) for the reservations, which would
# otherwise keep the writers out.
T2=iqn.2024-01.test.tapecore:disk2
"$ctl" add-vdisk 2 $G0 $((2048 + mib * 2048)) $((4095 + mib * 2048)) >/dev/null
"$ctl" add-client 2 7 0x402 >/dev/null
"$ctl" add-client 2 8 0 >/dev/null
"$conf" target $T2 7
"$conf" assign-dev $T2 2 0 2   # shared, as the first disk
"$conf" allow $A $T2 2
"$conf" allow $B $T2 2

head -c $((64 * 512)) /dev/urandom >"$root/pat"
pids=()
# Three sessions of the read-write client, each writing its own range and reading it back, twice.
for s in 0 1 2; do
    (for r in 0 1; do
        lba=$((s * 1000 + r * 100))
        "$rw" "127.0.0.1:$port" $T $A 0 write $lba "$root/pat" 16 >/dev/null &&
            "$rw" "127.0.0.1:$port" $T $A 0 read $lba 64 16 "$root/back.$s.$r" >/dev/null &&
            cmp -s "$root/pat" "$root/back.$s.$r" || exit 1
    done) &
    pids+=($!)
done
# Reservations taken and dropped by two initiators, their sessions coming and going.
(for r in 0 1; do "$rw" "127.0.0.1:$port" $T2 $A 0 reserve-conflict $B >/dev/null || exit 1; done) &
pids+=($!)
# Host-channel clients writing and reading back, with the device's statistics between their commands.
for c in 0 1; do
    (for r in 0 1; do
        "$ctl" write-read 1 7 $((8000 + c * 200 + r * 64)) "$root/pat" >/dev/null || exit 1
        "$ctl" stats 1 >/dev/null || exit 1
    done) &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a host's work failed (writer $p)"; done

printf 'exit\n' >"$root/tmp/.zavivucntl"
for _ in $(seq 600); do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
done
kill -0 "$server" 2>/dev/null && fail "tapecore did not stop"
status=0
wait "$server" || status=$?
if ls "$reports"/tsan* >/dev/null 2>&1; then
    cat "$reports"/tsan*
    fail "the sanitizer reported the above"
fi
[ "$status" = 0 ] || fail "tapecore ended with status $status"
grep -q "<<<<< Exiting Cleanup >>>>>" "$trace" || fail "the stop did not run to its end"
echo "PASS"
