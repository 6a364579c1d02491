#!/usr/bin/env bash
# Bad input and dropped connections against tapecore's iSCSI target: a raw initiator (iscsi_raw.py)
# feeds malformed and out-of-place PDUs, drops connections mid-command and counts the answers of task
# management, while a session held open must still be served; then the checks that change the
# configuration (devices taken away and added, LUN rights, aborts of commands held in the server, the
# session's buffer bound); afterwards the target and the kernel stand-in hold no command.
# Usage: iscsi_faults.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/iscsi_env.sh" "$1"
for _ in $(seq 100); do
    [ -p "$root/tmp/.zavivucntl" ] && break
    sleep 0.05
done
echo "debug=1" >"$root/tmp/.zavivucntl"   # the session-end lines
for _ in $(seq 100); do
    grep -q "Rcv'd cmd 'debug=1'" "$trace" && break
    sleep 0.05
done
# A mobile client (9) whose user carol authenticates with CHAP.
"$ctl" add-client 1 9 0x402 >/dev/null
"$conf" initiator 9 1 - "carol"
"$conf" allow "carol" $T 1
export ISCSI_RAW_USER=carol ISCSI_RAW_SECRET="carol's secret 77" ISCSI_CONF=$conf
printf '%s\n' "$ISCSI_RAW_SECRET" | "$conf" secret carol
timeout 120 python3 "$here/iscsi_raw.py" 127.0.0.1 "$port" $T $A || fail "raw initiator checks"
# For the checks that change the configuration: LUN 1, read-only (device 2); device 3 for an
# exclusive LUN; device 5 is added by a check. Client 7 writes, client 8 (initiator B) reads.
lun1=34816 lun3=35328 lun5=35840
"$ctl" add-vdisk 2 $G0 $lun1 $((lun1 + 511)) >/dev/null
"$ctl" add-vdisk 3 $G0 $lun3 $((lun3 + 511)) >/dev/null
for v in 2 3; do
    "$ctl" add-client $v 7 0x402 >/dev/null
    "$ctl" add-client $v 8 0 >/dev/null
done
"$conf" assign-dev $T 2 1 0
export ISCSI_CTL=$ctl ISCSI_RAW_GUID=$G0 ISCSI_RAW_OTHER=$B ISCSI_RAW_BACKING=$backing
export ISCSI_RAW_LUN1_BLOCK=$lun1 ISCSI_RAW_LUN5_BLOCK=$lun5
resets=$(grep -c "USER: brevan_vdev_reset" "$trace")
timeout 120 python3 "$here/iscsi_raw.py" 127.0.0.1 "$port" $T $A access-revoked lun-rights lun-appears abort-held \
    buffer-bound ||
    fail "raw initiator checks that change the configuration"
[ "$(grep -c "USER: brevan_vdev_reset" "$trace")" = "$resets" ] || fail "an abort reset a device"
grep -q "USER: brevan_vdev_reset" "$trace" || fail "task management sent no reset upcall"
grep -q "invalid handle" "$trace" && fail "a session's detach was answered twice"
# Every connection has ended: the last session-end line shows nothing left.
want="0 sessions, 0 commands open, 0 host commands in the module"
for _ in $(seq 200); do
    [ "$(grep "session ended" "$trace" | tail -1 | grep -c "$want")" = 1 ] && break
    sleep 0.05
done
last=$(grep "session ended" "$trace" | tail -1)
grep -q "$want" <<<"$last" || fail "commands left behind: $last"
echo "PASS"
