#!/usr/bin/env bash
# Builds everything, starts vexal-backend on its embedded default (SQLite,
# offline model unless an upstream is configured) and opens Vexal IDE, which
# starts its MCP bridge beside itself. The backend stops when the IDE closes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BIN="$PWD/build/bin"

email="${VEXAL_FIRST_EMAIL:-you@example.com}"
# Makes the first account only once; its random password is printed this one time.
first=$("$BIN/vexal-backend" user ensure-first --email "$email")
if [ -n "$first" ]; then
  echo "[start] a first account was made; sign in with it (the password is shown only now):"
  echo "$first" | sed 's/^/    /'
else
  echo "[start] accounts exist already; sign in with yours (new ones: $BIN/vexal-backend user add --email E)"
fi

backend_pid=""
if curl -fsS -m 2 http://127.0.0.1:8787/api/health >/dev/null 2>&1; then
  echo "[start] a backend already answers on 127.0.0.1:8787; using it"
else
  "$BIN/vexal-backend" serve --listen 127.0.0.1:8787 --dev-identity-provider &
  backend_pid=$!
  trap '[ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do
    curl -fsS -m 1 http://127.0.0.1:8787/api/health >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "[start] no display: run this from a desktop session (or under xvfb-run)" >&2
  exit 1
fi
"$BIN/vexal-ide"
