#!/usr/bin/env bash
# tapecore on a private system root, a virtual disk assigned to an iSCSI target on 127.0.0.1, and
# libiscsi's tools as the initiator. Usage: iscsi_e2e.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/iscsi_env.sh" "$1"
"$conf" target Bad_Name 7 2>/dev/null && fail "an invalid target name was taken"

out=$(timeout 10 iscsi-ls -i $A "$url") || fail "iscsi-ls"
grep -q "Target:$T" <<<"$out" || fail "discovery did not show the target: $out"
out=$(iscsi-ls -i iqn.1994-05.test.host:other "$url") || fail "iscsi-ls other"
grep -q "Target:" <<<"$out" && fail "an unassigned initiator saw a target: $out"

out=$(iscsi-inq -i $A "$url/$T/0") || fail "iscsi-inq"
echo "$out" | grep -q "Vendor:ARRAYCO\|Vendor" || fail "no INQUIRY: $out"
iscsi-inq -i $A -e 1 -c 0x80 "$url/$T/0" >/dev/null || fail "VPD 80h"
iscsi-inq -i $A -e 1 -c 0x83 "$url/$T/0" >/dev/null || fail "VPD 83h"
iscsi-inq -i iqn.1994-05.test.host:other "$url/$T/0" >/dev/null 2>&1 && fail "an unassigned initiator logged in"
refused="login of iqn.1994-05.test.host:other from 127.0.0.1:[0-9]* to $T refused"
grep -q "iscsi: $refused: not authorized for the target" "$trace" || fail "the refused login is not in the trace"
# Failed logins of one initiator are traced at most once a second.
t0=$(date +%s%N)
for _ in 1 2 3 4 5 6; do iscsi-inq -i iqn.1994-05.test.host:other "$url/$T/0" >/dev/null 2>&1 || true; done
secs=$((($(date +%s%N) - t0) / 1000000000))
n=$(grep -c "iscsi: $refused" "$trace")
[ "$n" -ge 1 ] && [ "$n" -le $((secs + 2)) ] || fail "$n refused-login lines for 7 logins in $secs s"
# Writes in large pieces (immediate data, unsolicited Data-Out and R2Ts) and in small ones, then read
# back over iSCSI and straight from the backing file (the disk starts at block 2048 of the array).
head -c $((2048 * 512)) /dev/urandom >"$root/pat"
"$rw" "127.0.0.1:$port" $T $A 0 write 16 "$root/pat" 2048 || fail "large writes"
"$rw" "127.0.0.1:$port" $T $A 0 read 16 2048 2048 "$root/back" || fail "large read"
cmp "$root/pat" "$root/back" || fail "large pieces read back differ"
dd if="$root/var/san/arr0.img" of="$root/disk" bs=512 skip=$((2048 + 16)) count=2048 status=none
cmp "$root/pat" "$root/disk" || fail "the backing file differs from what was written"
head -c $((300 * 512)) /dev/urandom >"$root/pat2"
"$rw" "127.0.0.1:$port" $T $A 0 write 5000 "$root/pat2" 7 || fail "small writes"
"$rw" "127.0.0.1:$port" $T $A 0 write 6000 "$root/pat2" 300 r2t || fail "solicited writes"
"$rw" "127.0.0.1:$port" $T $A 0 read 5000 300 13 "$root/back2" || fail "small reads"
cmp "$root/pat2" "$root/back2" || fail "small pieces read back differ"
"$rw" "127.0.0.1:$port" $T $A 0 read 6000 300 300 "$root/back3" || fail "solicited read"
cmp "$root/pat2" "$root/back3" || fail "solicited writes read back differ"
dd if="$root/var/san/arr0.img" of="$root/disk2" bs=512 skip=$((2048 + 6000)) count=300 status=none
cmp "$root/pat2" "$root/disk2" || fail "the backing file differs after solicited writes"
out=$("$rw" "127.0.0.1:$port" $T $B 0 write-status 3000) || fail "write by the read-only initiator"
[ "$out" = "0x2 0x7 0x27" ] || fail "the read-only initiator's write got: $out (want CHECK CONDITION, DATA PROTECT, 27h)"
dd if="$root/var/san/arr0.img" bs=512 skip=$((2048 + 3000)) count=1 status=none | cmp -s - <(head -c 512 /dev/zero) ||
    fail "the refused write reached the disk"
"$rw" "127.0.0.1:$port" $T $A 0 reserve-conflict $B || fail "no reservation conflict between two initiators"
# The disk emulation has no READ CAPACITY(16): the target must carry the refusal back, not drop the link.
out=$("$rw" "127.0.0.1:$port" $T $A 0 readcapacity16) || fail "READ CAPACITY(16) got no answer"
[ "$out" = "0x2 0x5 0x20" ] || fail "READ CAPACITY(16) got: $out (want CHECK CONDITION, ILLEGAL REQUEST, 20h)"

# Task management through libiscsi: each function answered "function complete" (ABORT TASK may find
# the read already done), the reset upcall reaches the server, and the session goes on.
out=$("$rw" "127.0.0.1:$port" $T $A 0 tmf) || fail "task management"
[[ "$out" =~ ^[01]\ 0\ 0$ ]] || fail "task management responses: $out (want 0|1 0 0)"
grep -q "USER: brevan_vdev_reset: args: is_client=0 num_items=1" "$trace" || fail "no reset upcall"

# CRC32C header digests, with data compared.
ISCSI_RW_DIGEST=crc32c "$rw" "127.0.0.1:$port" $T $A 0 write 9000 "$root/pat2" 64 || fail "writes with digests"
ISCSI_RW_DIGEST=crc32c "$rw" "127.0.0.1:$port" $T $A 0 read 9000 300 100 "$root/back4" || fail "reads with digests"
cmp "$root/pat2" "$root/back4" || fail "data moved with digests differs"
grep -q "$A logged in to $T as client 7 (header digest CRC32C, data digest None)" "$trace" ||
    fail "header digests were not negotiated"

# A mobile client (9) whose users authenticate with CHAP against the secrets file.
secret="bob's secret 42"
"$ctl" add-client 1 9 0x402 >/dev/null
"$conf" initiator 9 1 - "alice,bob"
"$conf" allow "alice,bob" $T 1
printf '%s\n' "$secret" | "$conf" secret bob
[ "$(stat -c %a "$root/var/lib/kbv/iscsi/chap.secrets")" = 600 ] || fail "the secrets file is not 0600"
M=iqn.1994-05.test.host:mobile
ISCSI_RW_USER=bob ISCSI_RW_SECRET=$secret "$rw" "127.0.0.1:$port" $T $M 0 write 12000 "$root/pat2" 300 ||
    fail "CHAP login with the right secret"
ISCSI_RW_USER=bob ISCSI_RW_SECRET=$secret "$rw" "127.0.0.1:$port" $T $M 0 read 12000 300 300 "$root/back5" ||
    fail "CHAP read"
cmp "$root/pat2" "$root/back5" || fail "data written over the CHAP session differs"
grep -q "$M logged in to $T as client 9, user bob" "$trace" || fail "the CHAP session is not client 9"
ISCSI_RW_USER=bob ISCSI_RW_SECRET="not the secret" "$rw" "127.0.0.1:$port" $T $M 0 read 0 1 1 /dev/null 2>/dev/null &&
    fail "a wrong secret was taken"
ISCSI_RW_USER=alice ISCSI_RW_SECRET=$secret "$rw" "127.0.0.1:$port" $T $M 0 read 0 1 1 /dev/null 2>/dev/null &&
    fail "a user without a secret logged in"
"$rw" "127.0.0.1:$port" $T $M 0 read 0 1 1 /dev/null 2>/dev/null && fail "a mobile login without CHAP was taken"
out=$(LIBISCSI_CHAP_USERNAME=bob LIBISCSI_CHAP_PASSWORD=$secret iscsi-ls -i $M "$url") || fail "iscsi-ls with CHAP"
grep -q "Target:$T" <<<"$out" || fail "discovery with CHAP did not show the target: $out"
grep -q "iscsi: login of $M from 127.0.0.1:[0-9]* to $T refused: authentication failed" "$trace" ||
    fail "the failed CHAP login is not in the trace"
grep -qF "$secret" "$trace" && fail "the secret is in the trace"
grep -q "CHAP_R\|0b[A-Za-z0-9+/]\{20\}" "$trace" && fail "a CHAP response is in the trace"

# Residuals as libiscsi's own conformance tests check them (READ(10) and WRITE(10); data written
# to the first blocks).
for t in Read10Residuals Read10Invalid Write10Residuals; do
    out=$(timeout 60 iscsi-test-cu --dataloss -i $A -t iSCSI.iSCSIResiduals.$t "$url/$T/0" 2>&1) ||
        fail "iscsi-test-cu $t did not run: $out"
    sums=$(awk '$1 == "tests" || $1 == "asserts" { print $1, $3, $5 }' <<<"$out" | tr '\n' ' ')
    [[ "$sums" =~ ^tests\ 1\ 0\ asserts\ [1-9][0-9]*\ 0\ $ ]] || fail "iscsi-test-cu $t: $sums"$'\n'"$out"
done
echo "PASS"
