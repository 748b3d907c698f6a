#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang-19, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a fixed time:
#   scripts/fuzz.sh [seconds per target, default 20] [target ...]
# QM_FUZZ_JOBS targets run at once (default: all). Each starts from its
# committed corpus (seeds and kept regression inputs) and adds what it finds
# to a scratch corpus in the build folder; crashes, leaks and time-outs land
# in <build>/fuzz-artifacts/<target>/. Guardrail inputs that scan slower than
# 10 MB/s (45 times the cost of ordinary text) are reported; in runs of two minutes or more (or with
# QM_FUZZ_SLOW=abort) they fail the target and are kept like crashes, while
# short runs on a busy machine only print them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-20}"
shift || true
build="${QM_FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON \
  -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF "-DQM_MODULES=base;protocol;guardrail;p2p;webview" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
# Only the targets and the libraries they link.
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
jobs="${QM_FUZZ_JOBS:-${#targets[@]}}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ "$seconds" -ge 120 ]; then export QM_FUZZ_SLOW="${QM_FUZZ_SLOW:-abort}"; fi

run_one() {
  local t="$1" scratch="$build/fuzz-corpus/$1" art="$build/fuzz-artifacts/$1"
  mkdir -p "$scratch" "$art"
  local len=4096
  case "$t" in fuzz_guardrail_*) len=65536 ;; esac
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len="$len" \
      -print_final_stats=1 -artifact_prefix="$art/" "$scratch" "fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1; then
    echo "fuzz $t: ok, $(grep -a -m1 -o 'Done [0-9]* runs' "$build/fuzz-$t.log" || echo '? runs') in ${seconds}s"
    grep -a -m3 '^SLOW' "$build/fuzz-$t.log" || true
  else
    echo "fuzz $t: FAILED (log $build/fuzz-$t.log, inputs in $art)"
    grep -a -E 'ERROR|SUMMARY|SLOW|Test unit written' "$build/fuzz-$t.log" | head -5
    return 1
  fi
}

rc=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || rc=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || rc=1; done
exit $rc
