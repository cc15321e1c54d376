#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang 19 and runs each for a bounded time.
#
#   scripts/fuzz.sh                       every target fuzz/CMakeLists.txt declares,
#                                         FUZZ_SECONDS (default 20) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh multipart token
#
# Each target starts from its seed corpus (fuzz/corpus/<target>, which also holds every
# input that once crashed it) plus what earlier runs found (build/fuzz/work/<target>); new
# finds go to the latter only. FUZZ_JOBS targets run at a time (default: the core count).
# Exits non-zero when a target crashes, leaks, trips a sanitizer, times out on one input
# or runs out of memory; the input that did it is left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-build/fuzz}
cxx=${FUZZ_CXX:-clang++-19}

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
# The configure step writes the names of the targets it declares.
targets=("$@")
[ ${#targets[@]} -eq 0 ] && mapfile -t targets <"$build/fuzzers.txt"
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/logs" "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run_one() {
  local t=$1
  mkdir -p "$build/work/$t"
  local rc=0
  # One input may take 25 s before it counts as a hang: a busy machine starves a run for
  # seconds at a time, and no input here legitimately takes more than a fraction of one.
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$build/work/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.rc"
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$build/logs/$t.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $t: ok, ${runs:-?} inputs in ${seconds}s"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED (exit $rc); log $build/logs/$t.log"
    tail -n 60 "$build/logs/$t.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
