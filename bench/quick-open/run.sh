#!/usr/bin/env bash
# Quick open's first Ctrl+P (the opening that walks) on 2,000 / 20,000 / 200,000 files in the real program
# against `rg --files | head -2000` on the same tree (bench/quick-open/run.mjs).
#   bench/quick-open/run.sh [rounds]   (default 5; build folder: VEXAL_BUILD_DIR, default build/)
# The backend it starts takes 127.0.0.1:8787, so the run gets a network namespace of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$here/.." && pwd)"
if [ -z "${VEXAL_BENCH_NETNS:-}" ]; then
  exec env VEXAL_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d /tmp/vexal-bench-quick-open.XXXXXX)"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/quick-open/run.mjs" "$@"
