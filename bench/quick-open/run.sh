#!/usr/bin/env bash
# Quick open's first Ctrl+P (the opening that walks) on 2,000 / 20,000 / 200,000 files in the real program
# against `rg --files | head -2000` on the same tree (bench/quick-open/run.mjs).
#   bench/quick-open/run.sh [rounds]   (default 5; build folder: VEXAL_BUILD_DIR, default build/)
exec "$(dirname "$0")/../page-run.sh" quick-open "$@"
