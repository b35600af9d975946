#!/usr/bin/env bash
# Builds the Debian package of the tracker, vossa_<version>_amd64.deb: vossad and its manual page, the
# SQL schemas, the script that prepares a working folder, the README, the documents and the monitoring
# example. It depends on unixODBC, the SQLite ODBC driver and the sqlite3 tool (the preparing script
# makes the database with it). Installed over an older package, it restarts a running VossaService.
#   Usage: scripts/package.sh [build-dir] [output-dir]     (defaults: build, the build dir)
#          scripts/package.sh --version                    (prints the version the package would get)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# "BETA 2.0" in the program's own words ("~beta" sorts before the final 2.0), then the time of the last
# commit in UTC and its short hash, so that every commit's package is newer than the one before and
# apt upgrades to it. The commit time is there in a shallow clone too, where a count of commits is not.
package_version() {
  local base stamp
  base=$(sed -n 's/.*kVersionText\[\] = "BETA \([0-9.]*\)".*/\1~beta/p' "$top"/*/product.h)
  [ -n "$base" ] || { echo "no version found in product.h" >&2; return 1; }
  stamp=$(TZ=UTC git -C "$top" log -1 --date=format-local:%Y%m%d.%H%M%S --format=%cd.%h 2>/dev/null) ||
    { echo "not a git checkout: the package version comes from its last commit" >&2; return 1; }
  echo "$base+git$stamp"
}

if [ "${1:-}" = --version ]; then
  package_version
  exit 0
fi
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
out=${2:-$build}

for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install dpkg-dev (as root)" >&2; exit 1; }
done

if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target vossad >/dev/null
else
  BUILD_TARGET=vossad "$top/scripts/build.sh" "$(realpath --relative-to="$top" "$build")" >/dev/null
fi

version=$(package_version)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -d "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/share/vossa/sql" "$stage/usr/share/vossa/scripts" \
  "$stage/usr/share/doc/vossa/docs" "$stage/usr/share/doc/vossa/examples/monitoring" "$stage/usr/share/man/man8"
install -m 0755 -s "$build/vossad" "$stage/usr/bin/vossad"
install -m 0644 "$top/sql/sqlite.sql" "$top/sql/postgresql.sql" "$stage/usr/share/vossa/sql/"
install -m 0755 "$top/scripts/prepare_run.sh" "$stage/usr/share/vossa/scripts/prepare_run.sh"
install -m 0644 "$top/README.md" "$stage/usr/share/doc/vossa/README.md"
# The README's links point into docs/, so the documents keep that folder with their pictures.
install -m 0644 "$top"/docs/*.md "$top"/docs/*.png "$stage/usr/share/doc/vossa/docs/"
install -m 0644 "$top"/examples/monitoring/* "$stage/usr/share/doc/vossa/examples/monitoring/"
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
# An upgrade restarts a running tracker on the new program: its clean stop saves the peers, and the
# new start reads them back. A stopped or never installed service is left as it is.
cat > "$stage/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -n "$2" ] && [ -d /run/systemd/system ]; then
    deb-systemd-invoke try-restart VossaService.service || true
fi
EOF
chmod 0755 "$stage/DEBIAN/postinst"
find "$stage" -type d -exec chmod 0755 {} +
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/vossa_${version}_amd64.deb" >/dev/null
echo "$out/vossa_${version}_amd64.deb"
