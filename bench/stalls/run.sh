#!/usr/bin/env bash
# The longest stall of the page thread (web process) and of vexal-ide's main loop during start, sign-in and the first
# editor open, against one frame and a bare WebKitGTK window (bench/stalls/run.mjs).
#   bench/stalls/run.sh [runs]      (default 3; build folder: VEXAL_BUILD_DIR, default build/)
# The backend it starts takes 127.0.0.1:8787, so the run gets a network namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$here/.." && pwd)"
if [ -z "${VEXAL_BENCH_NETNS:-}" ]; then
  exec env VEXAL_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d /tmp/vexal-bench-stalls.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/stalls/run.mjs" "$@"
