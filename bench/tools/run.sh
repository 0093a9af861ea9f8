#!/usr/bin/env bash
# The page's cost of one built-in tool call against the native command alone:
# a private Xvfb, then bench/tools/run.mjs in the real program.
#   bench/tools/run.sh [calls-per-round] [rounds]   (build folder: VEXAL_BUILD_DIR, default build/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$here/.." && pwd)"
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d /tmp/vexal-bench-tools.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/tools/run.mjs" "$@"
