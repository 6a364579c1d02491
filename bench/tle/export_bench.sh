#!/bin/sh
# Export benchmark (not part of CI): a 1 GiB vault tape exported to a simulated stand-alone drive
# (code 41) against dd of the same bytes. Usage: bench/tle/export_bench.sh [build dir]
# The build must be optimized (RelWithDebInfo or Release). The private system root goes under $TMPDIR
# (default /tmp): it needs about 5 GiB of real space.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
type=$(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2)
case $type in
RelWithDebInfo | Release) ;;
*) echo "export_bench: build type '$type' is not optimized" >&2; exit 2 ;;
esac
cmake --build "$build" -j4 --target tapecore fake-mgtd tlecmd vdiskctl san-tree san-tape sgbridge >/dev/null
echo "build type: $type, load: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
exec python3 "$here/export_bench.py" "$build"
