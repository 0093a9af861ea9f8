#!/usr/bin/env bash
# A streamed answer in the real window against the engine's floor: the same
# text at the same pace appended to a plain block in the same window
# (bench/chat-render/run.mjs).
#   bench/chat-render/run.sh [runs] [sizes]   (default 3 runs; sizes "10000,100000"; build folder: VEXAL_BUILD_DIR)
# The backend it starts takes 127.0.0.1:8787, so the run gets a network namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$here/.." && pwd)"
if [ -z "${VEXAL_BENCH_NETNS:-}" ]; then
  exec env VEXAL_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d /tmp/vexal-bench-chat-render.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/chat-render/run.mjs" "$@"
