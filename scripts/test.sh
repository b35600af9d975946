#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (unit, process, database, real-client and
# browser tests), the sanitizer build (unit tests), the thread sanitizer build (the database thread's
# tests and a short fault campaign), a bounded run of every fuzz target, and the
# Windows build's programs under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

scripts/setup.sh --test

# The tests are on by name: a tree the run command configured for the tracker alone turns into a full one.
echo "== normal build"
scripts/build.sh build -DVOSSA_TESTS=ON -DVOSSA_GUI=ON
echo "== sanitizer build"
BUILD_TARGET=unit_tests scripts/build.sh build-asan -DVOSSA_SANITIZE=ON -DVOSSA_TESTS=ON -DVOSSA_GUI=OFF
echo "== thread sanitizer build (the database thread's tests and the tracker for the fault campaign)"
cmake -S "$top" -B "$top/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSSA_TSAN=ON -DVOSSA_TESTS=ON \
  -DVOSSA_GUI=OFF >/dev/null
cmake --build "$top/build-tsan" -j "$jobs" --target db_tests vossad
echo "== fuzz build"
CC=clang CXX=clang++ BUILD_TARGET=fuzzers scripts/build.sh build-fuzz -DVOSSA_FUZZ=ON -DVOSSA_TESTS=ON -DVOSSA_GUI=OFF
echo "== windows build"
windows_start=$(date +%s)
scripts/build-windows.sh
windows_built=$(date +%s)

status=0
echo "== tests (normal build)"
(cd build && ctest --output-on-failure -j "$jobs") || status=1
echo "== unit tests (sanitizer build)"
(cd build-asan && ctest --output-on-failure -j "$jobs" -L unit) || status=1
echo "== thread sanitizer: the database thread's unit tests and a short fault campaign on SQLite"
tsan="suppressions=$top/tests/support/tsan.supp halt_on_error=1"
TSAN_OPTIONS="$tsan" build-tsan/db/db_tests --gtest_brief=1 || status=1
TSAN_OPTIONS="$tsan" VOSSA_CAMPAIGN_PROGRAM="$top/build-tsan/vossad" VOSSA_CAMPAIGN_SECONDS=10 \
  VOSSA_BUILD_DIR="$top/build" VOSSA_SOURCE_DIR="$top" \
  python3 -u tests/fault_statistics_campaign_test.py -v StatisticsCampaignTest.test_sqlite || status=1
echo "== fuzz runs"
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
echo "== windows programs under Wine"
wine_start=$(date +%s)
(cd build-windows && ctest --output-on-failure -j "$jobs" -L wine) || status=1
echo "== the Windows part took $((windows_built - windows_start)) s to build and $(($(date +%s) - wine_start)) s to test"

if [ $status -ne 0 ]; then
  echo "SOME TESTS FAILED"
fi
exit $status
