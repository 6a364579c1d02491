# Shared set-up of the discovery scripts, sourced after BUILD_DIR is known: a private root and bind
# address, the simulated SAN built from $root/etc/san.xml (e2e_san_tree), tapecore with the fake
# management daemon (e2e_start_server), and the clean-up at exit. `fail` shows the file in $out_file.
# Usage: build=... name=... addr_slot=N; . e2e_env.sh
stordev=$build/tools/stordev/stordev
root=$(mktemp -d "/tmp/$name.XXXXXX")
export BVROOT=$root
bind=$(( 0x7F400000 | ($$ & 0xFFFF) << 6 | addr_slot ))
export BVBINDADDR=$(( bind >> 24 )).$(( bind >> 16 & 255 )).$(( bind >> 8 & 255 )).$(( bind & 255 ))
mkdir -p "$root/etc" "$root/tmp" "$root/var/log/brevan" "$root/var/run"
server=
mgtd=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    [ -n "$mgtd" ] && kill "$mgtd" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
trace=$root/var/log/brevan/tapecore.trace
fail() { echo "FAIL: $*"; echo "--- $(basename "$out_file")"; cat "$out_file" 2>/dev/null || true; echo "--- trace"; tail -40 "$trace" 2>/dev/null || true; exit 1; }
# A step that must succeed, its output kept for has() and fail().
run() { "$@" >"$out_file" 2>&1 || fail "$*"; }
has() { grep -qx "$1" "$out_file" || fail "expected '$1'"; }

e2e_san_tree() { "$build/tools/san-tree/san-tree" --root "$root"; }

e2e_start_server() {
    : >"$root/var/log/brevan/fake-mgtd.log"
    # mgtd_rules: extra answers of the fake daemon, one "--rule TEXT" pair each.
    "$build/tools/fake-mgtd/fake-mgtd" --log "$root/var/log/brevan/fake-mgtd.log" ${mgtd_rules[@]+"${mgtd_rules[@]}"} </dev/null &
    mgtd=$!
    "$build/zavivu-user/server/tapecore" &
    server=$!
    for _ in $(seq 200); do
        grep -q "Completed Initialize TLE, ZAVivu Modules" "$trace" 2>/dev/null && break
        sleep 0.05
    done
    grep -q "Completed Initialize TLE, ZAVivu Modules" "$trace" || fail "tapecore did not start"
}
