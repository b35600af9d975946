#!/usr/bin/env bash
# Configures and builds one build tree.  Usage: scripts/build.sh <build-dir> [cmake options...]
# BUILD_TYPE chooses the build type (RelWithDebInfo); BUILD_TARGET builds one target instead of all.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$top/$dir" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
