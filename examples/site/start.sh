#!/usr/bin/env bash
# Starts the example site next to the tracker: lighttpd on 127.0.0.1 serving the upload form and
# upload.cgi, which saves .torrent files into <site folder>/torrents and lists each one in the
# tracker's database (metatable) as waiting for registration. Runs in the foreground until stopped.
#   Usage: examples/site/start.sh
#   Debian packages (as root: apt-get install ...): lighttpd, and sqlite3, unixodbc and libsqliteodbc for
#   the tracker's database; the build needs what scripts/setup.sh --tracker installs.
#   Environment (all optional):
#     SITE_PORT           port of the site (default 8080)
#     SITE_DIR            the site's working folder (default: run/site in the checkout)
#     VOSSA_RUN_DIR       the tracker's working folder holding vossa.db and vossac.cfg (default: run)
#     VOSSA_BUILD_DIR     the build tree (default: build, built first when the programs are missing)
#     SITE_MAX_SIZE       largest accepted torrent in bytes (default 1048576)
#     COMPONENT_REGISTRY  the component registry file (default ~/.config/components.reg)
#     SITE_DB_CONNSTRING  ODBC connection string of the database the rows go to, e.g. the PostgreSQL
#                         of several trackers (default: the SQLite database in VOSSA_RUN_DIR)
#     SITE_TRACKER        the `tracker` value written into each row (default: read from
#                         VOSSA_RUN_DIR/vossac.cfg)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
port=${SITE_PORT:-8080}
run_dir=$(mkdir -p "${VOSSA_RUN_DIR:-$top/run}" && cd "${VOSSA_RUN_DIR:-$top/run}" && pwd)
site_dir=$(mkdir -p "${SITE_DIR:-$run_dir/site}" && cd "${SITE_DIR:-$run_dir/site}" && pwd)
build=${VOSSA_BUILD_DIR:-$top/build}
registry=${COMPONENT_REGISTRY:-$HOME/.config/components.reg}
max_size=${SITE_MAX_SIZE:-1048576}

if [ ! -x "$build/examples/site/upload.cgi" ] || [ ! -e "$build/upload/libquillpost.so" ]; then
  "$top/scripts/build.sh" "$(basename "$build")"
fi
# The tracker's database and settings, made as the tracker's run command makes them.
if [ -z "${SITE_DB_CONNSTRING:-}" ] && [ ! -e "$run_dir/vossa.db" ]; then
  "$top/scripts/prepare_run.sh" "$run_dir"
fi

COMPONENT_REGISTRY=$registry "$build/platform/regsvr" -s "$build/upload/libquillpost.so"

mkdir -p "$site_dir/htdocs" "$site_dir/torrents" "$site_dir/log"
cp "$top/examples/site/index.html" "$site_dir/htdocs/index.html"
cp "$build/examples/site/upload.cgi" "$site_dir/htdocs/upload.cgi"

# Rows are meant for the tracker whose `tracker` setting this is ("local" there takes every row).
tracker=""
if [ -e "$run_dir/vossac.cfg" ]; then
  tracker=$(sed -n 's/^[[:space:]]*tracker[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*$/\1/p' "$run_dir/vossac.cfg" | tail -n 1)
fi
tracker=${SITE_TRACKER:-${tracker:-http://localhost:6969/announce}}
connstring=${SITE_DB_CONNSTRING:-}
if [ -z "$connstring" ]; then
  driver=SQLite3
  if ! odbcinst -q -d -n SQLite3 >/dev/null 2>&1; then
    driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -n 1)
  fi
  connstring="DRIVER=$driver;Database=$run_dir/vossa.db;Timeout=2000"
fi
cat > "$site_dir/site.cfg" <<CFG
# Written by examples/site/start.sh at every start.
torrent_folder = $site_dir/torrents
db_connstring = $connstring
tracker = $tracker
max_size = $max_size
CFG

sed -e "s|@SITE_DIR@|$site_dir|g" -e "s|@SITE_PORT@|$port|g" -e "s|@REGISTRY@|$registry|g" \
  "$top/examples/site/lighttpd.conf.in" > "$site_dir/lighttpd.conf"
echo "site: http://127.0.0.1:$port/ (torrents in $site_dir/torrents, tracker $tracker)"
exec lighttpd -D -f "$site_dir/lighttpd.conf"
