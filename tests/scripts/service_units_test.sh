#!/usr/bin/env bash
# The service units of packaging/systemd pass systemd-analyze verify without a word, on copies whose
# ExecStart names the built programs (verify needs the file to exist); the originals name the product
# home's bin/, where an install puts the programs.
# Usage: service_units_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/service-units-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
for entry in tapecore:zavivu-user/server/tapecore trapsentry:trapsentry/trapsentry; do
    unit=${entry%%:*} program=$build/${entry#*:}
    grep -q "^ExecStart=/usr/local/brevan/bin/$unit\( \|$\)" "$src/packaging/systemd/$unit.service" ||
        { echo "FAIL: $unit.service does not start /usr/local/brevan/bin/$unit"; failures=$((failures + 1)); }
    sed "s|/usr/local/brevan/bin/$unit|$program|" "$src/packaging/systemd/$unit.service" >"$work/$unit.service"
    out=$(systemd-analyze verify "$work/$unit.service" 2>&1)
    status=$?
    if [ "$status" -ne 0 ] || [ -n "$out" ]; then
        echo "FAIL: systemd-analyze verify $unit.service: status $status"
        echo "$out"
        failures=$((failures + 1))
    fi
done
grep -q '^Type=notify$' "$src/packaging/systemd/tapecore.service" || { echo "FAIL: tapecore is not Type=notify"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "service units: verified"
exit $((failures != 0))
