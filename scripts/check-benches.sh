#!/usr/bin/env bash
# The benchmarks build (bench/): the native targets of the build folder, and
# every bench script parses. They are not run here (README, Benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target vexal-bench vexal-bench-read-native vexal-bench-stall-probe bench-bridge >/dev/null
git ls-files -co --exclude-standard -- 'bench/*.mjs' | while read -r f; do node --check "$f"; done
