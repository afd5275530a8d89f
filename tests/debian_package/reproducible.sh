#!/bin/sh
# Builds the Debian package again from a fresh folder and compares it with
# the linux build's, byte for byte: no build time or folder may get into it.
#   usage: reproducible.sh LINUX_BUILD_DIR
set -eu
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir" -B "$work/again" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSHAREGAUGE_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/again" >/dev/null
(cd "$build" && cpack -G DEB -B "$work/first" >/dev/null)
(cd "$work/again" && cpack -G DEB -B "$work/second" >/dev/null)
cmp "$work/first/"*.deb "$work/second/"*.deb || { echo "FAIL: two builds of one commit gave different .deb" >&2; exit 1; }
echo "reproducible: a second build gave the same $(basename "$work"/first/*.deb)"
