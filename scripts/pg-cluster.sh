# A throwaway PostgreSQL cluster for the tests, sourced by scripts/test:
#   source scripts/pg-cluster.sh; kv_pg_start   # exports KV_TEST_PG_URL, stops and removes itself on exit
# initdb into a temporary folder as an unprivileged user (the postgres account when run
# as root), on a free port of 127.0.0.1, trust authentication for that address only.
# KV_NO_PG=1 skips it (the ledger's PostgreSQL tests are then skipped).

kv_pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return 0; }
  done
  return 1
}

kv_pg_free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

kv_pg_stop() {
  [ -n "${KV_PG_DIR:-}" ] || return 0
  if [ -f "$KV_PG_DIR/data/postmaster.pid" ]; then
    $KV_PG_AS "$KV_PG_BIN/pg_ctl" -D "$KV_PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$KV_PG_DIR"
  KV_PG_DIR=""
}

kv_pg_start() {
  [ "${KV_NO_PG:-0}" = 1 ] && return 0
  KV_PG_BIN=$(kv_pg_bin) || { echo "no PostgreSQL server binaries: its ledger tests are skipped" >&2; return 0; }
  KV_PG_AS=""
  if [ "$(id -u)" -eq 0 ]; then
    KV_PG_AS="runuser -u postgres --"
  fi
  KV_PG_DIR=$(mktemp -d /tmp/kv_pg.XXXXXX)
  trap kv_pg_stop EXIT
  [ -z "$KV_PG_AS" ] || chown postgres "$KV_PG_DIR"
  local port
  port=$(kv_pg_free_port) || { echo "no free port for PostgreSQL" >&2; return 1; }
  $KV_PG_AS "$KV_PG_BIN/initdb" -D "$KV_PG_DIR/data" -U kvtest -A trust --no-sync -E UTF8 >"$KV_PG_DIR/initdb.log" 2>&1 ||
    { cat "$KV_PG_DIR/initdb.log" >&2; return 1; }
  $KV_PG_AS "$KV_PG_BIN/pg_ctl" -D "$KV_PG_DIR/data" -l "$KV_PG_DIR/server.log" -w \
    -o "-p $port -k $KV_PG_DIR -c listen_addresses=127.0.0.1 -c max_connections=200" start >/dev/null ||
    { cat "$KV_PG_DIR/server.log" >&2; return 1; }
  export KV_TEST_PG_URL="postgresql://kvtest@127.0.0.1:$port/postgres"
  echo "PostgreSQL test cluster on port $port" >&2
}
