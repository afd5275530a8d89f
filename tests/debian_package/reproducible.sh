#!/bin/sh
# Builds the Debian packages again in a fresh folder and compares each with
# the first build's, byte for byte: no build time or folder may get into
# them, their debug symbols included.
#   usage: reproducible.sh PACKAGES_DIR
set -eu
packages=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source_dir/scripts/debian_packages.sh" "$work/again" "$work/packages"
count=0
for first in "$packages"/*.deb "$packages"/*.ddeb; do
  cmp "$first" "$work/packages/$(basename "$first")" ||
    { echo "FAIL: two builds of one commit gave different $(basename "$first")" >&2; exit 1; }
  count=$((count + 1))
done
[ "$count" = 5 ] || { echo "FAIL: $count packages, not 5" >&2; exit 1; }
echo "reproducible: a second build gave the same bytes for all $count packages"
