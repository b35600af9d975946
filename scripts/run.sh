#!/usr/bin/env bash
# Sets up, builds and starts the tracker in debug mode in the working folder run/ (made on first use):
# log folder, an SQLite database made from sql/sqlite.sql, and a vossac.cfg that reaches it.
# Installs and builds only what the tracker needs; the test command adds the rest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh --tracker
BUILD_TARGET=vossad scripts/build.sh build
scripts/prepare_run.sh run
cd run
exec ../build/vossad -debug
