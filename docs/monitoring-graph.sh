#!/usr/bin/env bash
# Makes docs/monitoring-graph.png: Prometheus's own graph page showing a tracker under load. Starts
# vossad (metrics on) and Prometheus (scraping it every second) in a temporary folder on loopback,
# runs a bounded load of vossa_loadgen in three bursts, and takes the page with headless Chromium.
#   Usage: docs/monitoring-graph.sh [output.png] [build-dir]   (defaults: monitoring-graph.png, build)
# Needs a built vossad and bench/vossa_loadgen, prometheus and chromium. Takes about two minutes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-monitoring-graph.png}")
build=${2:-$top/build}
for program in "$build/vossad" "$build/bench/vossa_loadgen"; do
  [ -x "$program" ] || { echo "$program is missing: scripts/build.sh build" >&2; exit 1; }
done
for tool in prometheus chromium; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian packages prometheus, chromium)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.2
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

tracker_port=$(free_port)
mkdir -p "$work/tracker/log" "$work/prometheus"
printf 'port = %s\nbind = 127.0.0.1\nbt_debug = 0\nno_limit = 0\nmetrics = 1\n' "$tracker_port" \
  > "$work/tracker/vossac.cfg"
(cd "$work/tracker" && exec "$build/vossad" -debug </dev/null >vossad.out 2>&1) &
pids+=($!)
wait_port "$tracker_port"

prometheus_port=$(free_port)
cat > "$work/prometheus/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: vossa
    static_configs:
      - targets: ["127.0.0.1:$tracker_port"]
EOF
prometheus --config.file="$work/prometheus/prometheus.yml" --storage.tsdb.path="$work/prometheus/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus/out.log" 2>&1 &
pids+=($!)
wait_port "$prometheus_port"

# Three bursts of announces at rising concurrency, with quiet spells between them.
sleep 10
for concurrency in 2 4 8; do
  "$build/bench/vossa_loadgen" --port "$tracker_port" --torrents 1000 --peers 5 --started 10 \
    --concurrency "$concurrency" --duration 20 --no-compact >/dev/null
  sleep 10
done

expr='sum by (event) (rate(vossa_announces_total[10s]))'
query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urlencode({
    "g0.expr": sys.argv[1], "g0.tab": "0", "g0.stacked": "1", "g0.show_exemplars": "0",
    "g0.range_input": "3m"}))' "$expr")
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run \
  --user-data-dir="$work/chromium" --window-size=1280,900 --virtual-time-budget=10000 \
  --screenshot="$out" "http://127.0.0.1:$prometheus_port/graph?$query" >/dev/null 2>&1
echo "$out"
