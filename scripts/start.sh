#!/usr/bin/env bash
# Checks for a display, builds the page and the three programs where they
# changed (no tests: scripts/test.sh builds those), starts vexal-backend on its
# embedded default (SQLite, offline model unless an upstream is configured) and
# opens Vexal IDE, which starts its MCP bridge beside itself. The backend stops
# when the IDE closes.
#
# Run it as yourself: it asks sudo only to install missing Debian packages.
# Started with sudo, only those packages are installed as root; the build runs
# as the owner of the checkout, and the backend and the IDE run as the user
# who called sudo. Started as root itself (no sudo), everything runs as root,
# the assistant's commands too, and it says so before it starts.
set -euo pipefail
start_dir=$PWD  # the IDE opens the folder the user started from
repo=$(cd "$(dirname "$0")/.." && pwd)
BIN="$repo/build/bin"

say() { echo "[start] $*"; }
die() { echo "[start] $*" >&2; exit 1; }

# Who runs what. Without sudo everything runs as the caller.
run_user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  run_user=$SUDO_USER
fi

# The prefix that runs a command as `run_user`, with that user's own home and
# session folders. It ends in exec, so a started process keeps the id that
# the script sees (the backend is stopped by it).
run_as=()
if [ -n "$run_user" ]; then
  uid=$(id -u "$run_user")
  home=$(getent passwd "$run_user" | cut -d: -f6)
  vars=(HOME="$home" USER="$run_user" LOGNAME="$run_user" PATH="$PATH")
  for v in LANG LC_ALL DISPLAY WAYLAND_DISPLAY XAUTHORITY $(env | grep -o '^VEXAL_[A-Z0-9_]*' || true); do
    [ -n "${!v:-}" ] && vars+=("$v=${!v}")
  done
  if [ -d "/run/user/$uid" ]; then
    vars+=(XDG_RUNTIME_DIR="/run/user/$uid")
    [ -S "/run/user/$uid/bus" ] && vars+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
  fi
  run_as=(setpriv --reuid="$uid" --regid="$(id -g "$run_user")" --init-groups env -i "${vars[@]}")
fi

# --- what can be checked before the build ---------------------------------------
# The window needs a display: a Wayland socket, or the socket of a local X
# display (a display over the network, host:N, is taken as it is).
have_display() {
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    local sock=$WAYLAND_DISPLAY
    [[ $sock == /* ]] || sock="${XDG_RUNTIME_DIR:-/run/user/$(id -u "${run_user:-$(id -un)}")}/$sock"
    [ -S "$sock" ] && return 0
  fi
  if [ -n "${DISPLAY:-}" ]; then
    if [[ $DISPLAY =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]]; then
      [ -S "/tmp/.X11-unix/X${BASH_REMATCH[2]}" ] && return 0
    else
      return 0
    fi
  fi
  return 1
}
have_display ||
  die "no display${DISPLAY:+ at DISPLAY=$DISPLAY}${WAYLAND_DISPLAY:+ at WAYLAND_DISPLAY=$WAYLAND_DISPLAY}: run this from a desktop session (or under xvfb-run); nothing was built"

# Root without sudo: the assistant acts as root. It runs commands and writes
# files without asking, so the user must know before anything starts.
as_root=false
if [ "$(id -u)" -eq 0 ] && [ -z "$run_user" ]; then
  as_root=true
  root_warning="You are root (not through sudo): the backend, Vexal IDE and every command its assistant runs
  (it reads, writes and runs commands without asking) will run as root, over the whole machine.
  To keep them to one user's files, stop now (Ctrl+C) and run this as that user."
  echo "[start] $root_warning" >&2
fi

# --- build ---------------------------------------------------------------------
if [ -n "$run_user" ]; then
  bash "$repo/scripts/setup.sh" system
  owner=$(stat -c %U "$repo")
  if [ "$owner" != root ]; then
    # The checkout's owner builds, so no root-owned file lands in it.
    (cd "$repo" && setpriv --reuid="$(id -u "$owner")" --regid="$(id -g "$owner")" --init-groups \
      env HOME="$(getent passwd "$owner" | cut -d: -f6)" USER="$owner" LOGNAME="$owner" bash scripts/build.sh programs)
  else
    bash "$repo/scripts/build.sh" programs
  fi
  "${run_as[@]}" test -x "$BIN/vexal-ide" ||
    die "$run_user cannot run $BIN/vexal-ide; move the checkout where $run_user can read it"
else
  bash "$repo/scripts/build.sh" programs
fi

# --- backend -------------------------------------------------------------------
email="${VEXAL_FIRST_EMAIL:-you@example.com}"
# Makes the first account only once; its random password is shown this one time.
first=$("${run_as[@]}" "$BIN/vexal-backend" user ensure-first --email "$email")

. "$repo/scripts/lib/ports.sh"
backend="127.0.0.1:$(vexal_port backend)"
backend_pid=""
if curl -fsS -m 2 "http://$backend/api/health" >/dev/null 2>&1; then
  say "a backend already answers on $backend; using it"
else
  "${run_as[@]}" "$BIN/vexal-backend" serve --listen "$backend" --dev-identity-provider &
  backend_pid=$!
  trap '[ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    curl -fsS -m 1 "http://$backend/api/health" >/dev/null 2>&1 && break
    kill -0 "$backend_pid" 2>/dev/null || die "the backend did not start (see its message above)"
    sleep 0.1
  done
fi

# --- how to sign in: the last thing printed before the window opens --------------
reset_cmd="$BIN/vexal-backend user set-password --email"
echo
echo "================================================================================"
if [ -n "$first" ]; then
  first_email=$(sed -n 's/^email: //p' <<<"$first")
  first_password=$(sed -n 's/^password: //p' <<<"$first")
  echo "  Sign in to Vexal IDE with the account made just now:"
  echo
  echo "      e-mail:    $first_email"
  echo "      password:  $first_password"
  echo
  echo "  This password is shown only this once. To set a new one, run"
  echo "      $reset_cmd $first_email"
  echo "  and type the new password (8 characters or more) twice."
else
  echo "  Sign in to Vexal IDE with your account (the first one made here is $email)."
  echo "  Forgot the password? Set a new one with"
  echo "      $reset_cmd $email"
  echo "  and type the new password (8 characters or more) twice."
fi
if $as_root; then
  echo
  echo "  Running as root: Vexal IDE and every command its assistant runs (without asking) act as root."
fi
echo "================================================================================"
echo

cd "$start_dir"
"${run_as[@]}" "$BIN/vexal-ide"
