#!/usr/bin/env bash
# Installs the Debian packages the project needs; quick when all are present.
#   Usage: scripts/setup.sh [--tracker] [--test] [--bench]
# --tracker installs only what building and running the tracker needs (the run command). Without it,
# what the tests, benchmarks, torprobe and the example site need is added; --test adds what only the
# test command needs: a Debian root to boot under systemd-nspawn (debootstrap, systemd-container) and
# lintian for the package; --bench adds opentracker for bench/compare.py.
set -euo pipefail

# Build tools, the ODBC driver manager and the embedded SQLite database with its ODBC driver; zlib
# for the statistics journal's checksums; dpkg-dev for scripts/package.sh.
tracker_packages=(
  g++ make cmake pkg-config dpkg-dev
  unixodbc unixodbc-dev libsqliteodbc sqlite3 zlib1g-dev
)
# Libraries of the tests and torprobe, real clients, servers and a browser.
test_packages=(
  build-essential netbase
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  postgresql odbc-postgresql
  qt6-base-dev xvfb xauth
  transmission-cli aria2 mktorrent curl lighttpd
  chromium fonts-wqy-zenhei
  python3 valgrind strace iproute2
  haproxy python3-libtorrent prometheus graphviz
)
tracker_only=0
extra=()
for option in "$@"; do
  case "$option" in
    --tracker) tracker_only=1 ;;
    --test) extra+=(debootstrap systemd-container lintian) ;;
    --bench) extra+=(opentracker) ;;
    *) echo "unknown option $option" >&2; exit 2 ;;
  esac
done
packages=("${tracker_packages[@]}")
if [ $tracker_only -eq 0 ]; then
  packages+=("${test_packages[@]}" "${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
