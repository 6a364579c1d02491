#!/usr/bin/env bash
# tapecore's iSCSI target serving a virtual disk against Debian's tgtd serving the same backing file,
# over loopback, in one run and with the same settings: both write through (tapecore's kernel
# stand-in syncs every write, its default; tgtd opens the file O_SYNC) and both read through the page
# cache. One libiscsi client (iscsi_seqperf) runs three cases on each target: sequential 256 KiB reads
# and writes at queue depth 8, and 4 KiB random reads at queue depth 32. Each round runs every case
# on both targets, the first target alternating from round to round; the table gives each round's
# MB/s and, per case, the median of the rounds and the ratio ours / tgtd (the goal: at least 1.2).
# iscsi-perf reads from tgtd once as a check on the client (it cannot size the virtual disk, which
# has no READ CAPACITY(16)).
# SYNC=buffered runs the same cases with neither side syncing: the kernel stand-in's
# honour_write_through off, tgtd's default flags (writes through the page cache).
# Usage: [SYNC=through|buffered] bench/iscsi/iscsi_bench.sh BUILD_DIR [SECONDS_PER_RUN=8] [ROUNDS=3] [DISK_MIB=512]
# Installs tgt when it is missing (root); stops the tgtd it started.
set -euo pipefail
secs=${2:-8}
rounds=${3:-3}
mib=${4:-512}
sync=${SYNC:-through}
[ "$rounds" -ge 3 ] || { echo "at least three rounds"; exit 2; }
case $sync in
    through) bsoflags=(--bsoflags sync) ;;
    buffered) bsoflags=() ; export ISCSI_ENV_KERNEL='<kernel honour_write_through="false"/>' ;;
    *) echo "SYNC is through or buffered"; exit 2 ;;
esac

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
tgtadm -C "$ctl_port" --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 -b "$backing" ${bsoflags[@]+"${bsoflags[@]}"}
tgtadm -C "$ctl_port" --lld iscsi --op bind --mode target --tid 1 -I ALL

ours=$url/$T/0
theirs=iscsi://127.0.0.1:$tgt_port/$TT/1

echo "file system of the backing file: $(stat -f -c %T "$backing") ($backing, $mib MiB, written out in full)"
if [ "$sync" = through ]; then
    echo "sync semantics: write-through on both sides"
    echo "ours: the kernel stand-in has every write on stable storage before it completes (honour_write_through,"
    echo "      its default; writes in flight share a flush); reads through the page cache"
else
    echo "sync semantics: buffered on both sides"
    echo "ours: the kernel stand-in's honour_write_through off (writes through the page cache); reads too"
fi
show=$(tgtadm -C "$ctl_port" --lld iscsi --op show --mode target | sed -n '/LUN: 1/,$p')
echo "tgtd: backing store $(sed -n 's/^ *Backing store type: //p' <<<"$show" | head -1)," \
    "flags '$(sed -n 's/^ *Backing store flags: *//p' <<<"$show" | head -1)'" \
    "$([ "$sync" = through ] && echo "(O_SYNC: every write synced)" || echo "(default: no sync)"); reads through the page cache"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) CPUs; $secs s a run"

# iscsi-perf runs until interrupted and reports a running average.
out=$(timeout -s INT "$secs" iscsi-perf -i $A -b 512 -m 8 "$theirs" 2>&1 | tr '\r' '\n' || true)
check=$(grep -o 'iops average [0-9]* ([0-9]* MB/s)' <<<"$out" | tail -1 | sed 's/.*(\([0-9]*\) MB.*/\1/' || true)
echo "iscsi-perf reading 256 KiB at depth 8 from tgtd: ${check:-no figure} MB/s (the client's own figures follow)"

cases=(seqread seqwrite randread)
declare -A how=([seqread]="read 512 8" [seqwrite]="write 512 8" [randread]="randread 8 32")
declare -A name=([seqread]="sequential read 256 KiB, depth 8" [seqwrite]="sequential write 256 KiB, depth 8"
    [randread]="random read 4 KiB, depth 32")
declare -A runs
perf() {  # case target-url
    local mode blocks depth
    read -r mode blocks depth <<<"${how[$1]}"
    "$build/bench/iscsi/iscsi_seqperf" "$mode" "$2" $A "$blocks" "$depth" "$secs"
}
printf '%-6s %-6s %-36s %10s %10s\n' round first case "ours MB/s" "tgtd MB/s"
for r in $(seq "$rounds"); do
    first=ours
    [ $((r % 2)) = 0 ] && first=tgtd
    for c in "${cases[@]}"; do
        if [ $first = ours ]; then
            a=$(perf $c "$ours" || true)
            b=$(perf $c "$theirs" || true)
        else
            b=$(perf $c "$theirs" || true)
            a=$(perf $c "$ours" || true)
        fi
        [ -n "$a" ] && [ -n "$b" ] || { echo "a run gave no figure ($c: ours '$a', tgtd '$b')"; exit 1; }
        printf '%-6s %-6s %-36s %10s %10s\n' "$r" $first "${name[$c]}" "$a" "$b"
        runs[$c.ours]="${runs[$c.ours]:-} $a"
        runs[$c.tgtd]="${runs[$c.tgtd]:-} $b"
    done
done
echo
printf '%-36s %16s %16s %10s\n' "case (median of $rounds rounds)" "ours MB/s" "tgtd MB/s" "ours/tgtd"
for c in "${cases[@]}"; do
    python3 - "${name[$c]}" "${runs[$c.ours]}" "${runs[$c.tgtd]}" <<'PY'
import statistics, sys
what, ours, theirs = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
a, b = statistics.median(ours), statistics.median(theirs)
print("%-36s %16.1f %16.1f %10.2f" % (what, a, b, a / b))
PY
done
