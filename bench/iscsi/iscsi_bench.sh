#!/usr/bin/env bash
# Sequential 256 KiB throughput over loopback: tapecore's iSCSI target serving a virtual disk, against
# Debian's tgtd serving the same backing file, in the same run. One libiscsi client (iscsi_seqperf)
# reads and writes on both targets, each in turn for ROUNDS rounds; prints MB/s and the ratio
# ours / tgtd per direction (the goal: at least 1 in both). iscsi-perf reads from tgtd once as a
# check on the client (it cannot read from the virtual disk, which has no READ CAPACITY(16)).
# Usage: bench/iscsi/iscsi_bench.sh BUILD_DIR [SECONDS_PER_RUN=8] [ROUNDS=3] [DISK_MIB=512]
# Installs tgt when it is missing (root); stops the tgtd it started.
set -euo pipefail
secs=${2:-8}
rounds=${3:-3}
mib=${4:-512}
depth=8
blocks=512   # 256 KiB requests

if ! command -v tgtd >/dev/null; then
    echo "installing tgt"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends tgt >/dev/null
fi
export ISCSI_ENV_MIB=$mib ISCSI_ENV_BENCH=1
. "$(dirname "$0")/../../tests/iscsi/iscsi_env.sh" "$1"
TT=iqn.2024-01.bench.tgtd:disk1
tgt_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ctl_port=$((20000 + RANDOM % 10000))
tgtd -f -C "$ctl_port" --iscsi portal=127.0.0.1:"$tgt_port" >"$root/tgtd.log" 2>&1 &
tgtd_pid=$!
cleanup_more() {
    tgtadm -C "$ctl_port" --op update --mode sys --name State -v offline 2>/dev/null || true
    tgtadm -C "$ctl_port" --lld iscsi --op delete --force --mode target --tid 1 2>/dev/null || true
    tgtadm -C "$ctl_port" --lld iscsi --op delete --mode system 2>/dev/null || true
    kill "$tgtd_pid" 2>/dev/null || true
}
for _ in $(seq 100); do
    tgtadm -C "$ctl_port" --lld iscsi --op show --mode target >/dev/null 2>&1 && break
    sleep 0.05
done
tgtadm -C "$ctl_port" --lld iscsi --op new --mode target --tid 1 -T $TT
tgtadm -C "$ctl_port" --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 -b "$backing"
tgtadm -C "$ctl_port" --lld iscsi --op bind --mode target --tid 1 -I ALL

ours=$url/$T/0
theirs=iscsi://127.0.0.1:$tgt_port/$TT/1

perf() { "$build/bench/iscsi/iscsi_seqperf" "$1" "$2" $A $blocks $depth "$secs"; }
# iscsi-perf runs until interrupted and reports a running average.
out=$(timeout -s INT "$secs" iscsi-perf -i $A -b $blocks -m $depth "$theirs" 2>&1 | tr '\r' '\n' || true)
check=$(grep -o 'iops average [0-9]* ([0-9]* MB/s)' <<<"$out" | tail -1 | sed 's/.*(\([0-9]*\) MB.*/\1/' || true)
echo "iscsi-perf reading from tgtd: ${check:-no figure} MB/s (the client's own reads follow)"

declare -A sum=([our_r]=0 [tgt_r]=0 [our_w]=0 [tgt_w]=0)
printf '%-6s %12s %12s %12s %12s\n' round "ours read" "tgtd read" "ours write" "tgtd write"
for r in $(seq "$rounds"); do
    a=$(perf read "$ours" || true)
    b=$(perf read "$theirs" || true)
    c=$(perf write "$ours" || true)
    d=$(perf write "$theirs" || true)
    [ -n "$a" ] && [ -n "$b" ] && [ -n "$c" ] && [ -n "$d" ] || {
        echo "a run gave no figure (ours read '$a', tgtd read '$b', ours write '$c', tgtd write '$d')"
        exit 1
    }
    printf '%-6s %12s %12s %12s %12s\n' "$r" "$a" "$b" "$c" "$d"
    sum[our_r]=$(python3 -c "print(${sum[our_r]} + $a)")
    sum[tgt_r]=$(python3 -c "print(${sum[tgt_r]} + $b)")
    sum[our_w]=$(python3 -c "print(${sum[our_w]} + $c)")
    sum[tgt_w]=$(python3 -c "print(${sum[tgt_w]} + $d)")
done
python3 - "${sum[our_r]}" "${sum[tgt_r]}" "${sum[our_w]}" "${sum[tgt_w]}" "$rounds" <<'PY'
import sys
our_r, tgt_r, our_w, tgt_w, n = (float(x) for x in sys.argv[1:])
print("mean MB/s: ours read %.0f, tgtd read %.0f, ours write %.0f, tgtd write %.0f" %
      (our_r / n, tgt_r / n, our_w / n, tgt_w / n))
print("ratio ours/tgtd: read %.2f, write %.2f" % (our_r / tgt_r, our_w / tgt_w))
PY
