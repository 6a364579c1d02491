#!/bin/sh
# Runs the tape streaming benchmark (not part of CI). Usage: bench/tle/tape_stream.sh [build dir]
# The private system roots go under $TMPDIR (default /tmp): they need about 7 GiB of real space.
set -e
build=${1:-build}
cmake --build "$build" -j4 --target tape_stream tape_stream_host >/dev/null
echo "build type: $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2), load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/tle/tape_stream"
"$build/bench/tle/tape_stream_host" --gtest_brief=1
