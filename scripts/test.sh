#!/usr/bin/env bash
# Builds everything and runs every suite: format and lint (clang-format, clang-tidy, biome), C++ (CTest), the MCP conformance suite against the bridge, fuzz targets, page (vitest), end to end.
# Ends with the time each part took and the machine's load when it ended.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/timed.sh
VEXAL_TIMES=$(mktemp /tmp/vexal-test-times.XXXXXX)
export VEXAL_TIMES
trap 'rm -f "$VEXAL_TIMES"' EXIT
started=$SECONDS

print_times() {
  echo "[test] time by part: wall seconds, processor seconds, the 1-minute load average when it ended ($(nproc) processors)"
  awk -F'\t' '{ printf "  %-12s %6d s %7d s cpu   load %s\n", $1, $2, $3, $4 }' "$VEXAL_TIMES"
  echo "  total        $(printf '%6d' $((SECONDS - started))) s"
}

bash scripts/build.sh || { echo "build failed"; print_times; exit 1; }

failed=()
echo "[test] C++ format (.clang-format)"
timed format bash scripts/check-format.sh || failed+=(format)
echo "[test] C++ lint (clang-tidy, .clang-tidy)"
timed tidy bash scripts/check-tidy.sh || failed+=(tidy)
echo "[test] format and lint of the page and the end-to-end suite (biome)"
timed biome ui/node_modules/.bin/biome ci --colors=off --error-on-warnings || failed+=(lint)
echo "[test] benchmarks build (bench/: the native targets; each script parses)"
timed bench bash scripts/check-benches.sh || failed+=(bench)
echo "[test] C++ (ctest)"
timed ctest ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300 || failed+=(ctest)
echo "[test] MCP conformance suite, client scenarios, against the bridge (bridge/tests/conformance)"
timed conformance bash bridge/tests/conformance/run.sh || failed+=(conformance)
echo "[test] fuzz targets, a few seconds each (scripts/fuzz.sh)"
bash scripts/fuzz.sh "${VEXAL_FUZZ_SECONDS:-5}" || failed+=(fuzz)
echo "[test] page (vitest)"
timed vitest bash -c 'cd ui && npx vitest run' || failed+=(vitest)
if [ -x tests/e2e/run.sh ]; then
  echo "[test] end to end"
  timed e2e tests/e2e/run.sh || failed+=(e2e)
fi
print_times
if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
