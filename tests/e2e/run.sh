#!/usr/bin/env bash
# Runs the end-to-end suite: the real vexal-ide under Xvfb and openbox, driven
# through WebKitWebDriver. The build folder comes from VEXAL_BUILD_DIR
# (default: build/ at the repository root). Exits with the tests' code.
# VEXAL_E2E_ONLY names test files to run instead of all (e.g. ./bridge.test.mjs).
#
# VEXAL_E2E_JOBS files run at a time (default 3). Each file runs in a network
# namespace of its own: its own loopback, where the backend's, the bridge's and
# the development server's ports are free whatever else runs on the machine or
# ran before it. Each worker has an X display and window manager of its own
# (focus and pointer are per display). Making a network namespace needs root;
# without it the files run one at a time in this one and need those ports free.
# Each file's output goes to logs/<file>.log beside the screenshots; a failed
# file's log is printed whole.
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

# Starts Xvfb on a free display from number $1 on, and openbox on it, with
# their logs and the window manager's home under $2; exports DISPLAY. Their
# process ids join pids.
start_display() {
  local first=$1 dir=$2 display="" n xpid
  mkdir -p "$dir/home"
  for n in $(seq "$first" $((first + 100))); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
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
      # Another run took the number meanwhile.
      wait "$xpid" 2>/dev/null
    fi
  done
  if [ -z "$display" ]; then
    echo "e2e: no free X display" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY="$display"
  unset WAYLAND_DISPLAY
  export GDK_BACKEND=x11
  HOME="$dir/home" openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
  done
}

# Screenshots the journeys take and each file's log, kept after the run for a reviewer.
export VEXAL_E2E_ARTEFACTS="${VEXAL_E2E_ARTEFACTS:-$here/.artifacts}"
logs="$VEXAL_E2E_ARTEFACTS/logs"
mkdir -p "$logs" && rm -f "$VEXAL_E2E_ARTEFACTS"/*.png "$logs"/*.log
cd "$here"

jobs="${VEXAL_E2E_JOBS:-3}"
isolate=true
if ! unshare -n true 2>/dev/null; then
  echo "e2e: no network namespace can be made here (that needs root), so the files run one at a time"
  isolate=false
  jobs=1
fi

# The queue: the largest files first, so that the last ones to start are short.
queue="$scratch/queue"
# shellcheck disable=SC2086 # VEXAL_E2E_ONLY is a list of files
ls -S ${VEXAL_E2E_ONLY:-./*.test.mjs} >"$queue" || exit 1
echo 0 >"$queue.next"
: >"$queue.results"

# Worker $1: an X display of its own, then the queue's next file until none is left.
# A file's line of results goes to the queue's results once it ends, its log is printed
# if it failed.
worker() {
  local w=$1 n file name log started code secs passed failed skipped
  pids=()
  trap cleanup_worker EXIT
  trap 'exit 130' INT TERM
  start_display $((90 + 20 * w)) "$scratch/w$w" || exit 1
  while :; do
    {
      flock 9
      n=$(cat "$queue.next")
      echo $((n + 1)) >"$queue.next"
    } 9>"$queue.lock"
    file=$(sed -n "$((n + 1))p" "$queue")
    [ -n "$file" ] || break
    name=$(basename "$file" .test.mjs)
    log="$logs/$name.log"
    started=$SECONDS
    if $isolate; then
      unshare -n bash -c 'ip link set lo up && exec "$@"' _ \
        node --test --test-reporter=tap --test-timeout=120000 "$file" >"$log" 2>&1 &
    else
      node --test --test-reporter=tap --test-timeout=120000 "$file" >"$log" 2>&1 &
    fi
    pids+=($!)
    wait $!
    code=$?
    unset 'pids[-1]'
    secs=$((SECONDS - started))
    passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1)
    failed=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$log" | tail -1)
    skipped=$(sed -n 's/^# skipped \([0-9]*\)$/\1/p' "$log" | tail -1)
    {
      flock 9
      if [ "$code" -eq 0 ]; then
        echo "ok     $name: ${passed:-0} passed, ${skipped:-0} skipped, ${secs} s"
      else
        echo "FAILED $name: exit $code, ${passed:-0} passed, ${failed:-0} failed, ${secs} s (display $DISPLAY); its log ($log):"
        sed 's/^/  | /' "$log"
      fi
      echo "$file $code $secs ${passed:-0} ${failed:-0} ${skipped:-0}" >>"$queue.results"
    } 9>"$queue.lock"
  done
  exit 0
}
cleanup_worker() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[$i]}" 2>/dev/null; done
}

echo "e2e: $(wc -l <"$queue") files, $jobs at a time$($isolate && echo ", each in a network namespace of its own")"
started=$SECONDS
workers=()
for ((w = 0; w < jobs; w++)); do
  worker "$w" &
  workers+=($!)
  pids+=($!)
done
for w in "${workers[@]}"; do wait "$w"; done

code=0 passed=0 failed=0 skipped=0
while read -r file rc secs p f s; do
  [ "$rc" -eq 0 ] || code=1
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done <"$queue.results"
# A file whose worker ended before it reported (no display, say) has failed.
while read -r file; do
  grep -q "^$file " "$queue.results" || { echo "FAILED $file: no result (its worker ended first)"; code=1; failed=$((failed + 1)); }
done <"$queue"
echo "e2e: $((SECONDS - started)) s for $(wc -l <"$queue") files, $jobs at a time; logs in $logs"
if compgen -G "$VEXAL_E2E_ARTEFACTS/*.png" >/dev/null; then echo "e2e: screenshots in $VEXAL_E2E_ARTEFACTS"; fi
echo "$passed passed, $failed failed, $skipped skipped"
exit "$code"
