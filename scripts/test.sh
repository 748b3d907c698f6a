#!/usr/bin/env bash
# Builds the test configuration (Debug, AddressSanitizer + UndefinedBehaviorSanitizer,
# warnings as errors)
# and runs every test: CTest, the fuzz targets for 20 s each, then the page's unit
# tests (Vitest) and its browser journeys (Playwright in Debian's Chromium). A failing runner fails the script,
# but the later runners still run. Ends with CTest's summary line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
jobs="$(nproc)"
build="${QM_TEST_BUILD_DIR:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
# The page's runners below build and serve the page where the native build put it.
export QM_DIST_DIR="$(cd "$build" && pwd)/dist"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
strip_colours() { sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g'; }

# The page's unit tests run once, below, with their own summary; CTest skips its
# registration of them.
set +e
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 -E '^web_unit_tests$' 2>&1 | tee "$logs/ctest"
ctest_rc=${PIPESTATUS[0]}

echo "== fuzz targets (libFuzzer, 20 s each) =="
bash scripts/fuzz.sh 20 2>&1 | tee "$logs/fuzz"
fuzz_rc=${PIPESTATUS[0]}

echo "== page unit tests (Vitest) =="
(cd web && NO_COLOR=1 npm test --silent) 2>&1 | tee "$logs/unit"
unit_rc=${PIPESTATUS[0]}

echo "== page browser journeys (Playwright, Chromium) =="
(cd web && NO_COLOR=1 npm run test:e2e --silent) 2>&1 | tee "$logs/e2e"
e2e_rc=${PIPESTATUS[0]}
set -e

# One summary line per runner (Vitest: its "Tests" line), CTest's last.
vitest_summary() {
  local line
  line="$(strip_colours <"$1" | grep -E '^\s*Tests\s+[0-9]' | tail -n 1 | sed -e 's/^\s*//' -e 's/\s\s*/ /g')"
  echo "${line:-no summary (exit code $2)}"
}
ctest_line="$(strip_colours <"$logs/ctest" | grep -E '^[0-9]+% tests passed' | tail -n 1 || true)"

echo "== summary =="
echo "vitest unit: $(vitest_summary "$logs/unit" "$unit_rc")"
echo "playwright journeys: $(vitest_summary "$logs/e2e" "$e2e_rc")"
echo "fuzz targets: $(grep -c ': ok,' "$logs/fuzz" || true) ok, $(grep -c ': FAILED' "$logs/fuzz" || true) failed"
echo "ctest exit code $ctest_rc, fuzz exit code $fuzz_rc, vitest unit exit code $unit_rc, playwright journeys exit code $e2e_rc"
echo "${ctest_line:-ctest printed no summary (exit code $ctest_rc)}"

[ "$ctest_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ] && [ "$unit_rc" -eq 0 ] && [ "$e2e_rc" -eq 0 ]
