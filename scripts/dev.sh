#!/usr/bin/env bash
# The development loop: a development build of vexal-ide (build-dev/, cmake -DVEXAL_DEV=ON)
# whose window loads the page from its development server (next dev) instead of the
# embedded files, so a saved change of a page source shows in the window within seconds,
# with no rebuild. It starts the backend (admitting the development server's origin), the
# development server and the IDE, which starts its bridge (built to admit that origin too),
# and stops them when the IDE closes. The IDE opens the folder this was started from.
# Close a running Vexal IDE first: a second start hands its arguments over to it and ends.
#   bash scripts/dev.sh        (or: cd ui && npm run dev)
set -euo pipefail
start_dir=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
. scripts/lib/page-settings.sh
dev_origin="http://127.0.0.1:$(vexal_port devServer)"
backend="127.0.0.1:$(vexal_port backend)"
BIN="$repo/build-dev/bin"

say() { echo "[dev] $*"; }
die() { echo "[dev] $*" >&2; exit 1; }
# Waits up to $2 seconds for the address $1 to answer.
answers() {
  local end=$((SECONDS + $2))
  until curl -fsS -m 2 -o /dev/null "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

bash scripts/setup.sh

# --- the development build ---------------------------------------------------------
# It embeds no page (it loads the development server's), only this stand-in.
mkdir -p build-dev/page
stand_in="<!doctype html><title>Vexal IDE</title><p>This development build loads the page from $dev_origin.</p>"
[ "$(cat build-dev/page/index.html 2>/dev/null)" = "$stand_in" ] || printf '%s\n' "$stand_in" >build-dev/page/index.html
[ -f build-dev/Makefile ] || [ -f build-dev/build.ninja ] ||
  cmake -S . -B build-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXAL_DEV=ON -DVEXAL_PAGE_DIR="$repo/build-dev/page" >/dev/null
say "building vexal-ide, vexal-mcp-bridge and vexal-backend (development build in build-dev/)"
cmake --build build-dev -j"${VEXAL_BUILD_JOBS:-$(nproc)}" --target vexal-ide vexal-mcp-bridge vexal-backend

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the backend, admitting the development server's origin ------------------------
if curl -fsS -m 2 -o /dev/null "http://$backend/api/health" 2>/dev/null; then
  admitted=$(curl -fsS -m 2 -o /dev/null -D - -X OPTIONS -H "Origin: $dev_origin" \
    -H 'Access-Control-Request-Method: GET' "http://$backend/api/health" 2>/dev/null |
    tr -d '\r' | sed -n 's/^[Aa]ccess-[Cc]ontrol-[Aa]llow-[Oo]rigin: //p')
  [ "$admitted" = "$dev_origin" ] ||
    die "the backend on $backend does not admit $dev_origin; stop it, and this starts one that does"
  say "using the backend on $backend"
else
  first=$("$BIN/vexal-backend" user ensure-first --email "${VEXAL_FIRST_EMAIL:-you@example.com}")
  [ -z "$first" ] || say "made the first account (its password is shown only now):"$'\n'"$first"
  "$BIN/vexal-backend" serve --listen "$backend" --dev-identity-provider --cors-origin "vexal://localhost,$dev_origin" &
  pids+=($!)
  answers "http://$backend/api/health" 10 || die "the backend did not start (see its message above)"
fi

# --- the page's development server ----------------------------------------------------
# Its output goes to .next-dev, so a page build (build.sh) meanwhile does not disturb it.
say "the page's development server on $dev_origin"
(cd ui && NEXT_TELEMETRY_DISABLED=1 VEXAL_NEXT_DIST_DIR=.next-dev exec node_modules/.bin/next dev -H 127.0.0.1 -p "${dev_origin##*:}") &
pids+=($!)
answers "$dev_origin/" 120 || die "the development server did not answer on $dev_origin"

# --- the IDE ---------------------------------------------------------------------------
say "Vexal IDE (development build): save a page source and the window shows it; close the window to stop"
cd "$start_dir"
"$BIN/vexal-ide"
