#!/bin/sh
# Builds the Debian packages again in a fresh folder and compares each with
# the first build's, byte for byte: no build time or folder may get into
# them, their debug symbols included.
#   usage: reproducible.sh PACKAGES_DIR
set -eu
packages=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
again=$work
# The second build on a filesystem of another type than the first's, whose
# folders have other sizes: a tmpfs of its own, or, where the first was
# built on one, a folder off it.
first_type=$(stat -f -c %T "$packages")
if [ "$first_type" = tmpfs ]; then
  again=$(mktemp -d -p /var/tmp)
elif mount -t tmpfs -o size=1g sharegauge-reproducible "$work" 2>/dev/null; then
  :
else
  echo "note: no tmpfs could be mounted here; the second build is on $first_type too"
fi
trap 'umount "$work" 2>/dev/null; rm -rf "$work"; [ "$again" = "$work" ] || rm -rf "$again"' EXIT
echo "first build on $first_type, second on $(stat -f -c %T "$again")"
"$source_dir/scripts/debian_packages.sh" "$again/build" "$again/packages"
count=0
for first in "$packages"/*.deb "$packages"/*.ddeb; do
  cmp "$first" "$again/packages/$(basename "$first")" ||
    { echo "FAIL: two builds of one commit gave different $(basename "$first")" >&2; exit 1; }
  count=$((count + 1))
done
# Five packages and four -dbgsym ones: a missing package fails too.
[ "$count" = 9 ] || { echo "FAIL: $count packages, not 9" >&2; exit 1; }
echo "reproducible: a second build gave the same bytes for all $count packages"
