#!/usr/bin/env bash
# Builds everything and runs every suite: format and lint (clang-format, clang-tidy, biome), C++ (CTest), the MCP conformance suite against the bridge, fuzz targets, page (vitest), end to end.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh || { echo "build failed"; exit 1; }

failed=()
echo "[test] C++ format (.clang-format)"
bash scripts/check-format.sh || failed+=(format)
echo "[test] C++ lint (clang-tidy, .clang-tidy)"
bash scripts/check-tidy.sh || failed+=(tidy)
echo "[test] format and lint of the page and the end-to-end suite (biome)"
ui/node_modules/.bin/biome ci --colors=off --error-on-warnings || failed+=(lint)
echo "[test] C++ (ctest)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300 || failed+=(ctest)
echo "[test] MCP conformance suite, client scenarios, against the bridge (bridge/tests/conformance)"
bash bridge/tests/conformance/run.sh || failed+=(conformance)
echo "[test] fuzz targets, a few seconds each (scripts/fuzz.sh)"
bash scripts/fuzz.sh "${VEXAL_FUZZ_SECONDS:-5}" || failed+=(fuzz)
echo "[test] page (vitest)"
(cd ui && npx vitest run) || failed+=(vitest)
if [ -x tests/e2e/run.sh ]; then
  echo "[test] end to end"
  tests/e2e/run.sh || failed+=(e2e)
fi
if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
