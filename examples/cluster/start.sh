#!/usr/bin/env bash
# Starts the scale-out example in the foreground: one PostgreSQL, N vossad instances (each with its
# own working folder, state file and log, all with the same `tracker` value) and HAProxy in front,
# hashing every announce and scrape on its info hash. Only instance 1 registers torrents. Ctrl-C
# (or SIGTERM) stops HAProxy, then the instances (each saves its state file), then PostgreSQL.
#   Usage: examples/cluster/start.sh
#   Debian packages (as root: apt-get install ...): haproxy, and for the private PostgreSQL postgresql
#   and odbc-postgresql; the build needs what scripts/setup.sh --tracker installs.
#   Environment (all optional):
#     CLUSTER_DIR           working folder (default: run/cluster in the checkout); kept between runs
#     CLUSTER_INSTANCES     number of vossad instances (default 3)
#     CLUSTER_BIND          address HAProxy listens on (default 127.0.0.1; 0.0.0.0 for every interface)
#     CLUSTER_PORT          port HAProxy listens on (default 6969)
#     CLUSTER_INSTANCE_PORTS  loopback ports of the instances, blank-separated (default: CLUSTER_PORT+1...)
#     CLUSTER_TRACKER       the `tracker` value of every instance: the announce URL clients use
#                           (default http://127.0.0.1:<CLUSTER_PORT>/announce)
#     CLUSTER_DB_CONNSTRING ODBC connection string of the site's PostgreSQL; when empty, a private
#                           PostgreSQL cluster is made in CLUSTER_DIR/pg (needs postgresql, odbc-postgresql)
#     CLUSTER_PG_PORT       port of the private PostgreSQL (default CLUSTER_PORT+100)
#     CLUSTER_REGISTER_INTERVAL  check_tfile_interval of instance 1 (default 10)
#     CLUSTER_CHECK_INTERVAL     HAProxy's health check period (default 1s)
#     CLUSTER_EXTRA_CONFIG  more vossac.cfg lines for every instance (e.g. "no_limit = 0"; "only_registered = 1"
#                           serves only the torrents registered in metatable, which every instance reads)
#     VOSSA_BUILD_DIR       the build tree (default: build, built first when vossad is missing)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here="$top/examples/cluster"
dir=$(mkdir -p "${CLUSTER_DIR:-$top/run/cluster}" && cd "${CLUSTER_DIR:-$top/run/cluster}" && pwd)
instances=${CLUSTER_INSTANCES:-3}
bind=${CLUSTER_BIND:-127.0.0.1}
port=${CLUSTER_PORT:-6969}
tracker=${CLUSTER_TRACKER:-http://127.0.0.1:$port/announce}
pg_port=${CLUSTER_PG_PORT:-$((port + 100))}
register_interval=${CLUSTER_REGISTER_INTERVAL:-10}
check_interval=${CLUSTER_CHECK_INTERVAL:-1s}
build=${VOSSA_BUILD_DIR:-$top/build}
read -r -a instance_ports <<< "${CLUSTER_INSTANCE_PORTS:-}"
for ((n = ${#instance_ports[@]}; n < instances; n++)); do
  instance_ports[n]=$((port + n + 1))
done

if [ ! -x "$build/vossad" ]; then
  "$top/scripts/build.sh" "$(basename "$build")"
fi

pids=()
pg_ctl=""
stop_all() {
  trap - INT TERM EXIT
  # HAProxy first, so no client reaches an instance that is stopping; then the instances, which
  # save their state files; the database last, after the instances' final writes.
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$pg_ctl" ]; then
    as_postgres "$pg_ctl" -D "$dir/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}
trap stop_all INT TERM EXIT

# The private cluster's server runs as `postgres` when this script runs as root (initdb refuses root).
as_postgres() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

wait_for_port() {  # <port> <pid> <what>
  for _ in $(seq 300); do
    if ! kill -0 "$2" 2>/dev/null; then
      echo "$3 ended before listening" >&2
      return 1
    fi
    # Asks the kernel rather than connecting, so no empty connection shows in HAProxy's log.
    if [ -n "$(ss -Hltn "sport = :$1")" ]; then return 0; fi
    sleep 0.1
  done
  echo "$3 does not listen on port $1" >&2
  return 1
}

connstring=${CLUSTER_DB_CONNSTRING:-}
if [ -z "$connstring" ]; then
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  pg_ctl="$bin/pg_ctl"
  mkdir -p "$dir/pg/socket"
  if [ ! -e "$dir/pg/password" ]; then
    (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$dir/pg/password")
  fi
  password=$(cat "$dir/pg/password")
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/pg" "$dir/pg/socket"; fi
  fresh=0
  if [ ! -d "$dir/pg/data" ]; then
    as_postgres "$bin/initdb" -D "$dir/pg/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      --encoding=UTF8 --locale=C >/dev/null
    fresh=1
  fi
  as_postgres "$pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 start \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $dir/pg/socket" >/dev/null
  psql_admin() { psql -X -q -v ON_ERROR_STOP=1 -h "$dir/pg/socket" -p "$pg_port" -U postgres "$@"; }
  if [ $fresh = 1 ]; then
    psql_admin -d postgres -c "CREATE ROLE vossa LOGIN PASSWORD '$password'"
    psql_admin -d postgres -c "CREATE DATABASE vossa OWNER vossa"
    psql -X -q -v ON_ERROR_STOP=1 -h "$dir/pg/socket" -p "$pg_port" -U vossa -d vossa -f "$top/sql/postgresql.sql"
  fi
  connstring="DRIVER={PostgreSQL ANSI};Server=127.0.0.1;Port=$pg_port;Database=vossa;UID=vossa;PWD={$password}"
fi

# The instances: every setting the cluster depends on is written at every start; the tracker adds
# its other settings, and the state file (dstate.btc) stays from run to run.
for ((n = 1; n <= instances; n++)); do
  folder="$dir/vossa$n"
  mkdir -p "$folder/log"
  register=0
  if [ "$n" = 1 ]; then register=$register_interval; fi
  (umask 077 && {
    printf 'port = %s\r\nbind = 127.0.0.1\r\ntracker = %s\r\n' "${instance_ports[n - 1]}" "$tracker"
    printf 'check_tfile_interval = %s\r\ndb_connstring = %s\r\n' "$register" "$connstring"
    # HAProxy reaches the instances from the loopback address and names each client in a PROXY
    # header (send-proxy-v2): from that address nothing else is believed, and nothing less accepted.
    printf 'trusted_proxies = 127.0.0.1\r\ntrusted_proxy_header = PROXY\r\nlisten_backlog = 1024\r\n'
    if [ -n "${CLUSTER_EXTRA_CONFIG:-}" ]; then printf '%s\n' "$CLUSTER_EXTRA_CONFIG"; fi
  } > "$folder/vossac.cfg")
  (cd "$folder" && exec "$build/vossad" -debug < /dev/null > "$folder/console.log" 2>&1) &
  pids+=($!)
  echo $! > "$folder/vossad.pid"
  wait_for_port "${instance_ports[n - 1]}" $! "vossad $n (see $folder/console.log)"
done

servers=()
for ((n = 0; n < instances; n++)); do
  servers+=("127.0.0.1:${instance_ports[n]}")
done
"$here/haproxy_cfg.sh" "$bind" "$port" "$check_interval" "${servers[@]}" > "$dir/haproxy.cfg"
haproxy -db -f "$dir/haproxy.cfg" < /dev/null > "$dir/haproxy.log" 2>&1 &
haproxy_pid=$!
pids=("$haproxy_pid" "${pids[@]}")
echo "$haproxy_pid" > "$dir/haproxy.pid"
wait_for_port "$port" "$haproxy_pid" "haproxy (see $dir/haproxy.log)"

echo "cluster: announce URL $tracker, $instances instances in $dir, HAProxy log $dir/haproxy.log"
echo "ready"
# Runs until HAProxy ends or a stop signal arrives; an instance that ends is HAProxy's to notice.
wait "$haproxy_pid" || true
