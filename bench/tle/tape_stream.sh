#!/bin/sh
# Runs the tape streaming benchmark (not part of CI). Usage: bench/tle/tape_stream.sh [build dir]
# The private system root goes under $TMPDIR (default /tmp): it needs about 6.5 GiB of real space.
set -e
build=${1:-build}
cmake --build "$build" -j4 --target tape_stream >/dev/null
echo "build type: $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2), load: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/tle/tape_stream" --gtest_brief=1
