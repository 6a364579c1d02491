#!/usr/bin/env bash
# The emulation command client's cost against the raw command IPC (tleioctl_bench.cpp). Run by hand,
# not by CI: bench/tle/tleioctl_bench.sh [BUILD_DIR]  (default build; an optimised build, not Debug
# or a sanitizer build). tapecore on a private root (tests/tle/tle_server.py); tools/vtl-setup loads
# a device support file with two drive models (a library with drives of types 7 and 17).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [ "${1:-}" != --inside ]; then
    build=$(cd "${1:-$src/build}" && pwd)
    cmake --build "$build" -j4 --target tapecore tlecmd vdiskctl san-tree fake-mgtd tleioctl_bench >/dev/null
    echo "build type: $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2)," \
        "load:$(uptime | sed 's/.*load average://'), $(nproc) CPUs"
    exec python3 "$src/tests/tle/tle_server.py" "$build" --disk-mib 2048 -- "$0" --inside "$build"
fi

build=$2
bash "$src/tools/vtl-setup/vtl-setup" --build "$build" --drive 7 --drive 17 >/dev/null
"$build/bench/tle/tleioctl_bench"
