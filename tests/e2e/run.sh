#!/usr/bin/env bash
# End-to-end suite: runs the real vexal-ide under Xvfb with openbox, driven
# through WebKitWebDriver. The build folder comes from VEXAL_BUILD_DIR
# (default: build/ at the repository root). Exits with the tests' code.
# VEXAL_E2E_ONLY names test files to run instead of all (e.g. ./bridge.test.mjs).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export VEXAL_BUILD_DIR="$(cd "$root" && realpath -m "${VEXAL_BUILD_DIR:-build}")"

if [ ! -x "$VEXAL_BUILD_DIR/bin/vexal-ide" ]; then
  echo "e2e: $VEXAL_BUILD_DIR/bin/vexal-ide is missing; build first (bash scripts/build.sh)" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/selenium-webdriver" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error) || exit 1
fi

pids=()
scratch="$(mktemp -d /tmp/vexal-e2e-run.XXXXXX)"
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[$i]}" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free display: no lock file and no socket.
display=""
for n in $(seq 90 190); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
    xpid=$!
    for _ in $(seq 1 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xpid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xpid" 2>/dev/null; then
      pids+=("$xpid")
      display=":$n"
      break
    fi
    wait "$xpid" 2>/dev/null
  fi
done
if [ -z "$display" ]; then
  echo "e2e: no free X display" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi
export DISPLAY="$display"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11

mkdir -p "$scratch/home"
HOME="$scratch/home" openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done

# Screenshots the journeys take, kept after the run for a reviewer.
export VEXAL_E2E_ARTEFACTS="${VEXAL_E2E_ARTEFACTS:-$here/.artifacts}"
mkdir -p "$VEXAL_E2E_ARTEFACTS" && rm -f "$VEXAL_E2E_ARTEFACTS"/*.png

cd "$here"
node --test --test-concurrency=1 --test-timeout=120000 ${VEXAL_E2E_ONLY:-./*.test.mjs}
code=$?
if compgen -G "$VEXAL_E2E_ARTEFACTS/*.png" >/dev/null; then echo "e2e: screenshots in $VEXAL_E2E_ARTEFACTS"; fi
exit "$code"
