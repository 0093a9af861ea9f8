#!/usr/bin/env bash
# Runs one page bench, bench/<name>/run.mjs, in the real window: in a network namespace of its
# own (the backend it starts takes 127.0.0.1:8787), on a display and in a scratch home of its
# own, both gone at the end.
#   bench/page-run.sh <name> [arguments of run.mjs]   (build folder: VEXAL_BUILD_DIR, default build/)
set -euo pipefail
if [ -z "${VEXAL_BENCH_NETNS:-}" ]; then
  exec env VEXAL_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
name="$1"
shift
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"
scratch="$(mktemp -d "/tmp/vexal-bench-$name.XXXXXX")"
cleanup() { stop_display; rm -rf "$scratch"; }
trap cleanup EXIT
. "$here/display.sh"
node "$here/$name/run.mjs" "$@"
