#!/usr/bin/env bash
# The chat panel's agent loop with the page's real chat store: a 1,000-chunk
# answer into a 2 MB conversation against an empty one (main-thread time,
# native writes, bytes written), and the loop's cost per tool step against the
# tool's run time (see bench/README.md).
#   bench/chat-loop/run.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../../ui"
[ -d node_modules/vitest ] || npm ci --no-audit --no-fund --loglevel=error
exec npx vitest run --config "$here/vitest.config.mjs"
