#!/usr/bin/env bash
# Prepares a working folder for the tracker (default: run/ of the checkout): the log folder, the
# embedded SQLite database made from sql/sqlite.sql, and a first vossac.cfg whose db_connstring
# reaches that database through the SQLite3 ODBC driver, with the statistics journal and a bound on
# database calls on. What already exists is kept: an existing
# database is never replaced and a user's vossac.cfg is never overwritten.
#   Usage: scripts/prepare_run.sh [folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-"$top/run"}
mkdir -p "$folder/log"
cd "$folder"

if [ ! -e vossa.db ]; then
  sqlite3 vossa.db < "$top/sql/sqlite.sql"
fi

if [ ! -e vossac.cfg ]; then
  # The driver by the name its package registers; by its library where it is not registered.
  driver=SQLite3
  if ! odbcinst -q -d -n SQLite3 >/dev/null 2>&1; then
    driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -n 1)
    if [ -z "$driver" ]; then
      echo "the SQLite3 ODBC driver (Debian package libsqliteodbc) is not installed" >&2
      exit 1
    fi
  fi
  # The database path is relative to the tracker's working folder, which is this folder. The lock
  # time-out (milliseconds) bounds how long a write waits while the site holds the database. The
  # statistics journal makes every answered count reach the database once, through a crash too;
  # the call bound (seconds) names a database call that hangs while it hangs.
  (umask 077 && printf 'db_connstring = DRIVER=%s;Database=vossa.db;Timeout=2000\r\ndb_journal = 1\r\ndb_call_bound = 30\r\n' \
    "$driver" > vossac.cfg)
fi
