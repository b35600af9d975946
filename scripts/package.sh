#!/usr/bin/env bash
# Builds the Debian package of the tracker, vossa_<version>_amd64.deb: vossad and its manual page, the
# SQL schemas, the script that prepares a working folder, the README and the documents. It depends on
# unixODBC, the SQLite ODBC driver and the sqlite3 tool (the preparing script makes the database with it).
#   Usage: scripts/package.sh [build-dir] [output-dir]     (defaults: build, the build dir)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
out=${2:-$build}

for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: sudo apt-get install dpkg-dev" >&2; exit 1; }
done

if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target vossad >/dev/null
else
  BUILD_TARGET=vossad "$top/scripts/build.sh" "$(realpath --relative-to="$top" "$build")" >/dev/null
fi

# "BETA 2.0" in the program's own words; "~beta" sorts before the final 2.0.
version=$(sed -n 's/.*kVersionText\[\] = "BETA \([0-9.]*\)".*/\1~beta/p' "$top"/*/product.h)
[ -n "$version" ] || { echo "no version found in product.h" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -d "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/share/vossa/sql" "$stage/usr/share/vossa/scripts" \
  "$stage/usr/share/doc/vossa/docs" "$stage/usr/share/man/man8"
install -m 0755 -s "$build/vossad" "$stage/usr/bin/vossad"
install -m 0644 "$top/sql/sqlite.sql" "$top/sql/postgresql.sql" "$stage/usr/share/vossa/sql/"
install -m 0755 "$top/scripts/prepare_run.sh" "$stage/usr/share/vossa/scripts/prepare_run.sh"
install -m 0644 "$top/README.md" "$stage/usr/share/doc/vossa/README.md"
# The README's links point into docs/, so the documents keep that folder with their pictures.
install -m 0644 "$top"/docs/*.md "$top"/docs/*.png "$stage/usr/share/doc/vossa/docs/"
gzip -9n < "$top/docs/vossad.8" > "$stage/usr/share/man/man8/vossad.8.gz"
chmod 0644 "$stage/usr/share/man/man8/vossad.8.gz"
cat > "$stage/usr/share/doc/vossa/copyright" <<'EOF'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vossa
Source: http://www.vossa-tracker.org/

Files: *
Copyright: 2026 zolt <zolt@vossa-tracker.org>
License: Vossa
 All rights reserved by the authors of Vossa.
EOF
date=$(git -C "$top" log -1 --format=%aD 2>/dev/null || date -R)
printf 'vossa (%s) unstable; urgency=medium\n\n  * Package built from the source tree.\n\n -- zolt <zolt@vossa-tracker.org>  %s\n' \
  "$version" "$date" | gzip -9n > "$stage/usr/share/doc/vossa/changelog.gz"
chmod 0644 "$stage/usr/share/doc/vossa/changelog.gz"

# The libraries vossad links, as dpkg-shlibdeps reads them from the installed packages.
shlibs=$(cd "$stage" && mkdir -p debian && printf 'Source: vossa\n\nPackage: vossa\nArchitecture: amd64\n' > debian/control &&
  dpkg-shlibdeps -O usr/bin/vossad 2>/dev/null | sed -n 's/^shlibs:Depends=//p'; rm -rf debian)
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<EOF
Package: vossa
Version: $version
Architecture: amd64
Maintainer: zolt <zolt@vossa-tracker.org>
Installed-Size: $size
Depends: $shlibs, unixodbc, libsqliteodbc, sqlite3
Suggests: odbc-postgresql
Section: net
Priority: optional
Homepage: http://www.vossa-tracker.org/
Description: BitTorrent tracker with statistics in an ODBC database
 vossad answers BitTorrent announces over HTTP, keeps its peers in memory and
 in a state file, keeps per-torrent statistics in an ODBC database (SQLite or
 PostgreSQL) and runs in a console or as the systemd service VossaService.
 .
 /usr/share/vossa/scripts/prepare_run.sh prepares a working folder with an
 SQLite database; /usr/share/vossa/sql holds the schemas.
EOF
find "$stage" -type d -exec chmod 0755 {} +
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/vossa_${version}_amd64.deb" >/dev/null
echo "$out/vossa_${version}_amd64.deb"
