#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang 14, ASan + UBSan) and runs each for a while.
#   scripts/fuzz.sh [seconds]   seconds per harness (default 60)
# New inputs go to a scratch folder; the seeds under tests/fuzz/corpus/ are only read. A crash
# stops the run with the harness's report and a non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/scripts/setup.sh" --fuzz

dir="$root/build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHARBORVAULT_BUILD_FUZZ=ON -DHARBORVAULT_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for harness in "$dir"/tests/fuzz/*_fuzz; do
  name=$(basename "$harness" _fuzz)
  mkdir -p "$scratch/$name"
  echo "fuzz: $name for ${seconds}s" >&2
  # -rss_limit_mb keeps a harness that starts to hoard memory from taking the machine with it.
  "$harness" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    "$scratch/$name" "$root/tests/fuzz/corpus/$name" 2>"$scratch/$name.log" || {
    cat "$scratch/$name.log" >&2
    echo "fuzz: $name FAILED" >&2
    exit 1
  }
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$name.log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$scratch/$name.log" | tail -n 1 | grep -o '[0-9]*' || true)
  echo "fuzz: $name ok: ${execs:-?} executions, coverage ${cov:-?} edges" >&2
done
