#!/usr/bin/env bash
# The chat's Markdown rendering while an answer streams, against one rendering
# of the finished answer (see bench/README.md).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here/../../ui"
[ -d node_modules/vitest ] || npm ci --no-audit --no-fund --loglevel=error
exec npx vitest run --config "$here/vitest.config.mjs" "$@"
