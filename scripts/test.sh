#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, end-to-end, interop).
#   scripts/test.sh              the normal build (build-test/); then the Debian package made from it,
#                                unpacked and checked (tests/package/check_package.sh); then every
#                                fuzzing harness for 20 s (HV_FUZZ_SECONDS changes that; 0 skips them)
#   scripts/test.sh --sanitize   the same tests in an AddressSanitizer + UBSan build (build-asan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --interop --package

dir="$root/build-test"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-asan"
  flags=(-DCMAKE_BUILD_TYPE=Debug -DHARBORVAULT_SANITIZE=ON)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
if [ "${1:-}" != "--sanitize" ]; then
  deb=$("$root/scripts/package.sh" "$dir")
  "$root/tests/package/check_package.sh" "$deb" "$dir"
fi
# A short run of every harness: a change that crashes on the seeds, or near them, fails here.
if [ "${1:-}" != "--sanitize" ] && [ "${HV_FUZZ_SECONDS:-20}" != 0 ]; then
  "$root/scripts/fuzz.sh" "${HV_FUZZ_SECONDS:-20}"
fi
