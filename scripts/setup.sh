#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quick when all are present.
#   Usage: scripts/setup.sh [--test] [--bench]
# --test adds what only the test command needs: a Debian root to boot under systemd-nspawn
# (debootstrap, systemd-container) and lintian for the package.
set -euo pipefail

packages=(
  build-essential cmake pkg-config netbase
  googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  unixodbc unixodbc-dev libsqliteodbc sqlite3
  postgresql odbc-postgresql
  qt6-base-dev xvfb xauth
  transmission-cli aria2 mktorrent curl lighttpd
  chromium fonts-wqy-zenhei
  python3 valgrind strace netbase iproute2
  haproxy python3-libtorrent graphviz
)
for option in "$@"; do
  case "$option" in
    --test) packages+=(debootstrap systemd-container lintian) ;;
    --bench) packages+=(opentracker) ;;
    *) echo "unknown option $option" >&2; exit 2 ;;
  esac
done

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
