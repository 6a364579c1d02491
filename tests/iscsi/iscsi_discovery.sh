#!/usr/bin/env bash
# SendTargets with 200 targets more than one Text Response holds: libiscsi's iscsi-ls and the raw
# initiator (which takes 512 bytes a PDU, so the answer comes in parts) see every name.
# Usage: iscsi_discovery.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/iscsi_env.sh" "$1"
for i in $(seq 200); do
    "$conf" target iqn.2024-01.test.many:t$i 7
    "$conf" allow $A iqn.2024-01.test.many:t$i 2
done
out=$(timeout 30 iscsi-ls -i $A "$url") || fail "iscsi-ls"
n=$(grep -c "^Target:" <<<"$out" || true)
[ "$n" = 201 ] || fail "iscsi-ls listed $n targets, want 201"
for i in 1 100 200; do
    grep -q "^Target:iqn.2024-01.test.many:t$i " <<<"$out" || fail "iscsi-ls did not list t$i"
done
ISCSI_RAW_TARGETS=201 timeout 60 python3 "$here/iscsi_raw.py" 127.0.0.1 "$port" $T $A send-targets ||
    fail "SendTargets in parts"
echo "PASS"
