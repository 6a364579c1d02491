#!/usr/bin/env bash
# The README's first command without its install and build: the virtual disk, the tape library over
# iSCSI and the backup host's load, files and unload, in its output; and, every command of the run
# having succeeded (compressed writes among them), no error-level line in the server's trace and no
# log file left unopened.
# Usage: demo_run_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
root=$(mktemp -d /tmp/demo-run-test.XXXXXX)
trap 'rm -rf "$root"' EXIT
out=$(DEMO_NO_BUILD=1 BUILD_DIR=$build DEMO_ROOT=$root "$src/scripts/run" 2>&1)
status=$?
failures=0
want() {  # COUNT TEXT: TEXT on at least COUNT lines of the output
    local n
    n=$(grep -cF -- "$2" <<<"$out")
    if [ "$n" -lt "$1" ]; then
        echo "FAIL: wanted $1 line(s) with \"$2\", found $n"
        failures=$((failures + 1))
    fi
}
want 1 "back-end disk arr0 blocks 2048..2303 hold the pattern"
want 1 "Lun:0    Type:MEDIA_CHANGER"
want 1 "Lun:1    Type:SEQUENTIAL_ACCESS"
want 1 "Lun:2    Type:SEQUENTIAL_ACCESS"
# mtx status before the load and after the unload: the same three tapes in their slots.
want 2 "Storage Element 1:Full :VolumeTag=DEMO01"
want 2 "Storage Element 3:Full :VolumeTag=DEMO03"
want 2 "Data Transfer Element 0:Empty"
want 1 "file 1: 1049810 bytes written, read back identical"
want 1 "file 2: 300000 bytes written, read back identical"
want 1 "tapecore stopped with exit status 0"
trace=$root/var/log/brevan/tapecore.trace
if grep -E '^[0-9-]+ [0-9:.]+ \[[^]]*\] ERR ' "$trace"; then
    echo "FAIL: error-level lines in the trace of a run that succeeded (above)"
    failures=$((failures + 1))
fi
if grep -F 'fd=-1' "$trace"; then
    echo "FAIL: a log file the run's root provides was not opened (above)"
    failures=$((failures + 1))
fi
for f in "$root/usr/local/marlow/log/tlemsgs.log" "$root/tmp/.tledebug.log"; do
    [ -f "$f" ] || { echo "FAIL: no $f"; failures=$((failures + 1)); }
done
if [ "$status" -ne 0 ] || [ "$failures" -ne 0 ]; then
    echo "scripts/run ended with status $status; its output:"
    echo "$out"
    exit 1
fi
echo "demo_run: scripts/run passed its checks"
