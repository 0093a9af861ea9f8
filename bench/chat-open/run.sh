#!/usr/bin/env bash
# Opening stored conversations in the real window: switching between two of
# 2 MB, the first opening after start against the next, and 0.1 / 1 / 10 MB
# against a raw read and the page's JSON.parse (bench/chat-open/run.mjs).
#   bench/chat-open/run.sh [rounds]   (default 5; build folder: VEXAL_BUILD_DIR)
# The backend it starts takes 127.0.0.1:8787, so the run gets a network namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$here/.." && pwd)"
if [ -z "${VEXAL_BENCH_NETNS:-}" ]; then
  exec env VEXAL_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d /tmp/vexal-bench-chat-open.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/chat-open/run.mjs" "$@"
