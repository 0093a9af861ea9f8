#!/usr/bin/env bash
# The official MCP conformance suite's client scenarios against the real bridge, through
# adapter.mjs, on the Node 22 pinned beside it (package.json here, installed by scripts/setup.sh
# and used for this run only: the suite needs Node 22 or later).
#   run.sh [bridge binary]    default: build/bin/vexal-mcp-bridge
# The auth scenarios and elicitation are not run: a server record holds no credentials, and the
# product offers no elicitation.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../../../build/bin/vexal-mcp-bridge}")
if [ ! -x "$here/node_modules/node/bin/node" ] || [ ! -x "$here/node_modules/.bin/conformance" ]; then
  echo "conformance: the suite is not installed: run npm ci in $here (scripts/setup.sh does)"
  exit 1
fi
export PATH="$here/node_modules/node/bin:$PATH" VEXAL_BRIDGE_BIN="$bin"
cd "$here" || exit 1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
passed=0 failed=0
for scenario in initialize tools_call sse-retry; do
  # The suite splits the command at spaces: it is given relative to this folder.
  node_modules/.bin/conformance client --command "node adapter.mjs" --scenario "$scenario" >"$out" 2>&1
  rc=$?
  sed -i 's/\x1b\[[0-9;]*m//g' "$out"
  if [ "$rc" -eq 0 ] && grep -q "OVERALL: PASSED" "$out"; then
    passed=$((passed + 1))
    echo "conformance $scenario: $(grep -m1 '^Passed:' "$out")"
  else
    failed=$((failed + 1))
    echo "conformance $scenario: FAILED (exit $rc)"
    cat "$out"
  fi
done
echo "conformance: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
