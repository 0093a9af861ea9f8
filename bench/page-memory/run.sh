#!/usr/bin/env bash
# The web process's memory: a 200-message conversation opened, against the
# process before it; and over a long stretch of chat (1,500 turns in 75
# conversations by default, about 30 minutes), against its size after warm-up
# (bench/page-memory/run.mjs).
#   bench/page-memory/run.sh [rounds] [turns] [conversations]   (default 3, 1500, 75; build folder: VEXAL_BUILD_DIR)
# The backend it starts takes 127.0.0.1:8787, so the run gets a network namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$here/.." && pwd)"
if [ -z "${VEXAL_BENCH_NETNS:-}" ]; then
  exec env VEXAL_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d /tmp/vexal-bench-page-memory.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/page-memory/run.mjs" "$@"
