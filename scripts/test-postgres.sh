#!/usr/bin/env bash
# A PostgreSQL server of its own for the tests and benchmarks: a fresh cluster in a temporary
# folder, reached only through a socket in that folder (no port), stopped and removed at the end.
# PostgreSQL refuses to run as root, so as root it runs as the unprivileged user vexal-pg (made
# here when missing).
#
#   test-postgres.sh start STATE [--durable]   start one; STATE (a file) keeps what the others need,
#                                              and the URL is printed (postgresql://vexal:…@/postgres?host=…)
#   test-postgres.sh stop STATE                stop it and remove its folder and STATE
#   test-postgres.sh pause STATE               stop the server, keeping its data (a database outage)
#   test-postgres.sh resume STATE              start it again on the same data
#
# Tests run it with durability off (fsync off: nothing outlives the run); --durable keeps
# PostgreSQL's defaults, for benchmarks.
set -euo pipefail

cmd=${1:-}
state=${2:-}
[ -n "$cmd" ] && [ -n "$state" ] || {
  echo "usage: $0 start|stop|pause|resume STATE [--durable]" >&2
  exit 2
}

pg_user=vexal-pg
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi
}

bindir() {
  local d
  d=$(pg_config --bindir 2>/dev/null || true)
  if [ -z "$d" ] || [ ! -x "$d/initdb" ]; then
    d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  fi
  [ -x "$d/initdb" ] || {
    echo "test-postgres: initdb not found (install Debian's postgresql: bash scripts/setup.sh test)" >&2
    exit 1
  }
  echo "$d"
}

read_state() {
  [ -f "$state" ] || {
    echo "test-postgres: no server recorded in $state" >&2
    exit 1
  }
  # shellcheck disable=SC1090
  . "$state"
}

case "$cmd" in
start)
  # A server an earlier run left behind (its end was never reached) goes first.
  [ -f "$state" ] && bash "$0" stop "$state" || true
  bin=$(bindir)
  if [ "$(id -u)" -eq 0 ] && ! id "$pg_user" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$pg_user"
  fi
  dir=$(mktemp -d /tmp/vexal-pg.XXXXXX)
  chmod 0755 "$dir"
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  umask 077
  printf '%s\n' "$password" >"$dir/pwfile"
  [ "$(id -u)" -eq 0 ] && chown -R "$pg_user:" "$dir"
  as_pg "$bin/initdb" -D "$dir/data" -U vexal --pwfile="$dir/pwfile" --auth=scram-sha-256 -E UTF8 --no-locale \
    >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    rm -rf "$dir"
    exit 1
  }
  rm -f "$dir/pwfile"
  {
    echo "listen_addresses = ''"
    echo "unix_socket_directories = '$dir'"
    echo "max_connections = 400"
    echo "shared_buffers = 64MB"
    if [ "${3:-}" != --durable ]; then
      echo "fsync = off"
      echo "synchronous_commit = off"
      echo "full_page_writes = off"
    fi
  } | as_pg tee -a "$dir/data/postgresql.conf" >/dev/null
  as_pg "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null || {
    cat "$dir/server.log" >&2
    rm -rf "$dir"
    exit 1
  }
  url="postgresql://vexal:$password@/postgres?host=${dir//\//%2F}"
  {
    echo "PG_DIR='$dir'"
    echo "PG_BIN='$bin'"
    echo "PG_URL='$url'"
  } >"$state"
  echo "$url"
  ;;
stop)
  read_state
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
  rm -rf "$PG_DIR"
  rm -f "$state"
  ;;
pause)
  read_state
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w -t 60 stop >/dev/null
  ;;
resume)
  read_state
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 start >/dev/null
  ;;
*)
  echo "test-postgres: unknown command $cmd" >&2
  exit 2
  ;;
esac
