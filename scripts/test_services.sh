#!/usr/bin/env bash
# Services the integration tests talk to: a PostgreSQL 15 server of the tests' own, with trust
# authentication, listening on a socket directory and a free port under the given directory.
#
#   source scripts/test_services.sh
#   pellucor_start_test_services <dir>   # exports PELLUCOR_TEST_PG (a libpq connection text
#                                        # without dbname) and PELLUCOR_TEST_PG_DIR
#   pellucor_stop_test_services          # stops the server; safe to call more than once
#
# Tests that need PostgreSQL skip themselves when PELLUCOR_TEST_PG is not set.

PELLUCOR_PG_BIN="${PELLUCOR_PG_BIN:-/usr/lib/postgresql/15/bin}"

# Runs a command as the postgres user when we are root (initdb refuses to run as root).
_pellucor_as_postgres() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

_pellucor_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

pellucor_start_test_services() {
  local dir="${1:?usage: pellucor_start_test_services <dir>}"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  local data="$dir/pgdata" sockets="$dir/pgsocket" log="$dir/postgres.log"
  # Known from here on, so that a stop after a half-finished start still finds the server.
  export PELLUCOR_TEST_PG_DIR="$dir"
  # A Unix socket path holds at most 107 bytes; deep build trees put the sockets under /tmp.
  if [ "${#sockets}" -gt 80 ]; then
    if [ -f "$dir/socketdir" ]; then
      sockets="$(cat "$dir/socketdir")"
    else
      sockets="$(mktemp -d /tmp/pellucor-pg.XXXXXX)"
      echo "$sockets" >"$dir/socketdir"
    fi
  fi
  if [ ! -x "$PELLUCOR_PG_BIN/pg_ctl" ]; then
    echo "test services: no PostgreSQL in $PELLUCOR_PG_BIN; PostgreSQL tests will skip" >&2
    return 0
  fi
  mkdir -p "$sockets"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir" "$sockets"; fi

  if [ ! -f "$data/PG_VERSION" ]; then
    rm -rf "$data"
    mkdir -p "$data"
    if [ "$(id -u)" = 0 ]; then chown postgres: "$data"; fi
    _pellucor_as_postgres "$PELLUCOR_PG_BIN/initdb" -D "$data" -U postgres --auth=trust \
      --no-sync -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
      echo "test services: initdb failed, see $dir/initdb.log" >&2
      return 1
    }
  fi

  local port
  if _pellucor_as_postgres "$PELLUCOR_PG_BIN/pg_ctl" -D "$data" status >/dev/null 2>&1 &&
     [ -f "$dir/port" ]; then
    port="$(cat "$dir/port")"
  else
    # A restarted server keeps its port, so clients can reconnect with the same text.
    port=""
    [ -f "$dir/port" ] && port="$(cat "$dir/port")"
    local attempt
    for attempt in 1 2; do
      [ -n "$port" ] || port="$(_pellucor_free_port)"
      echo "$port" >"$dir/port"
      if _pellucor_as_postgres "$PELLUCOR_PG_BIN/pg_ctl" -D "$data" -l "$log" -w -t 60 \
          -o "-k $sockets -p $port -c listen_addresses='' -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c max_connections=200" \
          start >/dev/null; then
        break
      fi
      if [ "$attempt" = 2 ]; then
        echo "test services: PostgreSQL did not start, see $log" >&2
        return 1
      fi
      port=""
    done
  fi
  export PELLUCOR_TEST_PG="host=$sockets port=$port user=postgres"
  export PELLUCOR_TEST_PG_BIN="$PELLUCOR_PG_BIN"
  echo "test services: PostgreSQL ready ($PELLUCOR_TEST_PG)"
}

pellucor_stop_test_services() {
  local dir="${PELLUCOR_TEST_PG_DIR:-}"
  [ -n "$dir" ] && [ -d "$dir/pgdata" ] || return 0
  _pellucor_as_postgres "$PELLUCOR_PG_BIN/pg_ctl" -D "$dir/pgdata" -m fast -w -t 30 stop \
    >/dev/null 2>&1 || true
  unset PELLUCOR_TEST_PG PELLUCOR_TEST_PG_DIR
}
