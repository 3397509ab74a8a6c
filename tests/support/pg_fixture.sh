#!/usr/bin/env bash
# A throwaway PostgreSQL cluster on a free loopback port.
#   pg_fixture.sh start STATE_DIR   starts it, applies db/schema.sql, writes its URL to STATE_DIR/url
#   pg_fixture.sh stop STATE_DIR    stops it and removes its folder
# For tests of outages, on a cluster of their own (never the shared one):
#   pg_fixture.sh restart STATE_DIR  restarts the server (fast shutdown: sessions are ended)
#   pg_fixture.sh halt STATE_DIR     stops the server and keeps its data
#   pg_fixture.sh resume STATE_DIR   starts a halted server again on the same port
# With TEST_DATABASE_URL set, start only applies the schema there and writes that URL; stop does
# nothing. As root, the server runs as the postgres user (it refuses to run as root).
set -euo pipefail
export PGOPTIONS="${PGOPTIONS:-} -c client_min_messages=warning"

cmd=${1:?usage: pg_fixture.sh start|stop STATE_DIR}
state=${2:?usage: pg_fixture.sh start|stop STATE_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
schema="$here/../../db/schema.sql"

pgbin=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/initdb" ] && pgbin=$d
done

run_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

server_opts() {
  local dir=$1 port=$2
  printf '%s' "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir \
          -c max_connections=${PG_FIXTURE_MAX_CONNECTIONS:-400} -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start() {
  mkdir -p "$state"
  if [ -n "${TEST_DATABASE_URL:-}" ]; then
    psql -q -v ON_ERROR_STOP=1 -d "$TEST_DATABASE_URL" -f "$schema" >/dev/null
    printf '%s\n' "$TEST_DATABASE_URL" >"$state/url"
    : >"$state/external"
    return
  fi
  # A cluster left behind by an earlier run that was killed: remove it first.
  stop || true
  mkdir -p "$state"
  [ -n "$pgbin" ] || { echo "pg_fixture: no PostgreSQL server installed" >&2; exit 1; }
  local dir owner port
  dir=$(mktemp -d /tmp/kovra-pg.XXXXXX)
  chmod 0755 "$dir"
  owner=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then
    owner=postgres
    chown postgres: "$dir"
  fi
  printf '%s\n' "$dir" >"$state/dir"
  run_as_owner "$pgbin/initdb" -D "$dir/data" -U "$owner" --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if run_as_owner "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
      -o "$(server_opts "$dir" "$port")" start >/dev/null 2>&1; then
      break
    fi
    port=""
  done
  [ -n "$port" ] || { cat "$dir/server.log" >&2; exit 1; }
  printf '%s\n' "$port" >"$state/port"
  local admin="postgres://$owner@127.0.0.1:$port/postgres?sslmode=disable"
  psql -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE kovra" >/dev/null
  local url="postgres://$owner@127.0.0.1:$port/kovra?sslmode=disable"
  psql -q -v ON_ERROR_STOP=1 -d "$url" -f "$schema" >/dev/null
  printf '%s\n' "$url" >"$state/url"
}

stop() {
  [ -f "$state/external" ] && { rm -f "$state/external" "$state/url"; return 0; }
  [ -f "$state/dir" ] || return 0
  local dir
  dir=$(cat "$state/dir")
  if [ -d "$dir/data" ] && [ -n "$pgbin" ]; then
    run_as_owner "$pgbin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  case "$dir" in /tmp/kovra-pg.*) rm -rf "$dir" ;; esac
  rm -f "$state/dir" "$state/url" "$state/port"
}

# The cluster of this state folder; refuses one that is not the script's own.
own_cluster() {
  [ ! -f "$state/external" ] || { echo "pg_fixture: not a cluster of its own" >&2; exit 1; }
  [ -f "$state/dir" ] && [ -f "$state/port" ] || { echo "pg_fixture: no cluster" >&2; exit 1; }
  cat "$state/dir"
}

restart() {
  local dir
  dir=$(own_cluster)
  run_as_owner "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 30 \
    restart >/dev/null
}

halt() {
  local dir
  dir=$(own_cluster)
  run_as_owner "$pgbin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null
}

resume() {
  local dir
  dir=$(own_cluster)
  run_as_owner "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "$(server_opts "$dir" "$(cat "$state/port")")" start >/dev/null
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  restart) restart ;;
  halt) halt ;;
  resume) resume ;;
  *) echo "usage: pg_fixture.sh start|stop|restart|halt|resume STATE_DIR" >&2; exit 2 ;;
esac
