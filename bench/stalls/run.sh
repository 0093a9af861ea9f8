#!/usr/bin/env bash
# The longest stall of the page thread (web process) and of vexal-ide's main loop during start, sign-in and the first
# editor open, against one frame and a bare WebKitGTK window (bench/stalls/run.mjs).
#   bench/stalls/run.sh [runs]      (default 3; build folder: VEXAL_BUILD_DIR, default build/)
exec "$(dirname "$0")/../page-run.sh" stalls "$@"
