#!/usr/bin/env bash
# Saving and loading a conversation through the page, in the real program,
# against a plain save and read of the same bytes: a private Xvfb, then
# bench/stores/run.mjs.
#   bench/stores/run.sh [rounds]   (build folder: VEXAL_BUILD_DIR, default build/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$here/.." && pwd)"
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d /tmp/vexal-bench-stores.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/stores/run.mjs" "$@"
