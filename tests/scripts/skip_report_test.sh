#!/usr/bin/env bash
# scripts/ctest-skips against the JUnit file of a real ctest run of a small project: a test that
# exits 77, one that GoogleTest marks skipped, one disabled and one that passes. Every test that did not
# run is listed with its own reason; with --ci any that is not allowed fails the run.
# Usage: skip_report_test.sh SOURCE_DIR CMAKE CTEST
set -euo pipefail
src=$1 cmake=$2 ctest=$3
dir=$(mktemp -d /tmp/skip-report.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; echo "--- report"; cat "$dir/out" 2>/dev/null; exit 1; }
cat >"$dir/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.21)
project(skips NONE)
enable_testing()
add_test(NAME exits_77 COMMAND sh -c "echo starting; echo 'no network namespace can be made here'; exit 77")
set_tests_properties(exits_77 PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME gtest_skip COMMAND sh -c "printf '%s\n' '[ RUN      ] a.b' 'a_test.cpp:5: Skipped' 'needs root to run a client' '[  SKIPPED ] a.b (0 ms)'")
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME switched_off COMMAND true)
set_tests_properties(switched_off PROPERTIES DISABLED TRUE)
add_test(NAME passes COMMAND sh -c "echo fine")
CM
"$cmake" -S "$dir" -B "$dir/b" >/dev/null
(cd "$dir/b" && "$ctest" --output-junit "$dir/r.xml" >/dev/null) || fail "ctest failed"
report=$src/scripts/ctest-skips

"$report" "$dir/r.xml" >"$dir/out" || fail "outside CI the report does not fail the run"
grep -qx "Tests that did not run (3):" "$dir/out" || fail "not three tests listed"
grep -qx "  exits_77: no network namespace can be made here" "$dir/out" || fail "exit 77 reason"
grep -qx "  gtest_skip: needs root to run a client" "$dir/out" || fail "GoogleTest reason"
grep -qx "  switched_off: disabled" "$dir/out" || fail "disabled test"
grep -q "passes" "$dir/out" && fail "a test that ran is listed"

st=0
"$report" "$dir/r.xml" --ci --allow "exits_77=the CI container cannot make namespaces" >"$dir/out" || st=$?
[ "$st" = 1 ] || fail "CI run with unlisted skips ended with $st"
grep -q "exits_77: no network namespace can be made here  \[may skip in CI: the CI container cannot make namespaces\]" \
    "$dir/out" || fail "the allowed test's line"
grep -qx "CI: 2 of them may not skip here (scripts/test lists those that may, with why)" "$dir/out" ||
    fail "the CI verdict"

"$report" "$dir/r.xml" --ci --allow exits_77=a --allow gtest_skip=b --allow switched_off=c >"$dir/out" ||
    fail "CI run with every skip allowed failed"
echo PASS
