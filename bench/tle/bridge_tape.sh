#!/bin/sh
# Runs the SG_IO bridge's tape streaming benchmark (not part of CI). Usage: bench/tle/bridge_tape.sh [build dir]
# The build must be optimized (RelWithDebInfo, the project's default, or Release). The private system
# root goes under $TMPDIR (default /tmp): it needs about 6.5 GiB of real space.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
type=$(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2)
case $type in
RelWithDebInfo | Release) ;;
*) echo "bridge_tape: build type '$type' is not optimized" >&2; exit 2 ;;
esac
cmake --build "$build" -j4 --target tapecore fake-mgtd tlecmd iscsi-conf vdiskctl san-tree sgbridge \
    bridge_tape_io >/dev/null
echo "build type: $type, load: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
exec python3 "$here/bridge_tape.py" "$build"
