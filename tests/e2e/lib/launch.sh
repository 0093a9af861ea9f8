#!/bin/sh
# Started by WebKitWebDriver in place of the browser. Runs the program in the
# background so its id and exit code can be recorded for the test.
"$VEXAL_E2E_APP" "$@" 2>>"$VEXAL_E2E_STATE/stderr" &
pid=$!
echo "$pid" >"$VEXAL_E2E_STATE/pid"
trap 'kill -TERM "$pid" 2>/dev/null' TERM INT
wait "$pid"
code=$?
echo "$code" >"$VEXAL_E2E_STATE/exit.tmp" && mv "$VEXAL_E2E_STATE/exit.tmp" "$VEXAL_E2E_STATE/exit"
exit "$code"
