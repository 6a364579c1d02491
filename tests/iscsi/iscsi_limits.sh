#!/usr/bin/env bash
# tapecore's iSCSI target under a flood of idle connections, with the server's descriptors lowered
# to 300 by prlimit and a login time-out of 3 s (iscsi_raw.py's "flood" check), then with accept
# failing for want of descriptors. Usage: iscsi_limits.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/iscsi_env.sh" "$1"
connections=128
"$conf" limits 64 $connections 3
for _ in $(seq 100); do
    grep -q "Rcv'd\|listening" "$trace" && break
    sleep 0.05
done
prlimit --pid "$server" --nofile=300:
export ISCSI_CONF=$conf ISCSI_CTL=$ctl ISCSI_RAW_SERVER_PID=$server ISCSI_RAW_TRACE=$trace
export ISCSI_RAW_CONNECTIONS=$connections ISCSI_RAW_LOGIN_S=3
timeout 120 python3 "$here/iscsi_raw.py" 127.0.0.1 "$port" $T $A flood || fail "the flood"
grep -q "closed before its login ended" "$trace" || fail "connections given way are not in the trace"
grep -q "login not completed within 3 s; closed" "$trace" || fail "timed-out logins are not in the trace"
echo "PASS"
