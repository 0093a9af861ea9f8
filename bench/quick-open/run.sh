#!/usr/bin/env bash
# Quick open's first Ctrl+P on 2,000 / 20,000 / 200,000 files in the real program, at idle and the moment
# the workbench shows (the opening that walks), against `rg --files | head -2000` on the same tree
# (bench/quick-open/run.mjs).
#   bench/quick-open/run.sh [rounds]   (default 5; build folder: VEXAL_BUILD_DIR, default build/)
exec "$(dirname "$0")/../page-run.sh" quick-open "$@"
