#!/usr/bin/env bash
# Prints the HAProxy configuration of the cluster: haproxy.cfg.in with its fields filled and one
# server line per instance. Instance n (counting from 1) is "vossa<n>" with the fixed id n, so its
# points on the hash ring stay where they are when instances are added or removed.
#   haproxy_cfg.sh <bind address> <port> <check interval> <instance address:port>...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 4 ]; then
  echo "usage: $0 <bind address> <port> <check interval, e.g. 1s> <address:port>..." >&2
  exit 2
fi
bind=$1 port=$2 interval=$3
shift 3
servers=""
n=0
for address in "$@"; do
  n=$((n + 1))
  servers+="    server vossa$n $address id $n"$'\n'
done
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    @SERVERS@) printf '%s' "$servers" ;;
    *)
      line=${line//@LUA_FILE@/$here/info_hash.lua}
      line=${line//@BIND@/$bind}
      line=${line//@PORT@/$port}
      line=${line//@CHECK_INTERVAL@/$interval}
      printf '%s\n' "$line"
      ;;
  esac
done < "$here/haproxy.cfg.in"
