#!/bin/sh
# The arm64 packages beside the amd64 ones of the same commit: lintian finds
# nothing, each holds the same files (the multiarch folder's name aside, and
# the debug files, which are named by their build ids), and the library and
# the watcher depend on the same packages.
#   usage: cross.sh ARM64_PACKAGES_DIR AMD64_PACKAGES_DIR
set -eu
arm64=$1
amd64=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

lintian --pedantic --fail-on error,warning,pedantic "$arm64"/*.deb "$arm64"/*.ddeb >"$work/lintian" 2>&1 ||
  fail "lintian: $(grep -v 'running with root' "$work/lintian")"

files() {
  dpkg-deb --contents "$1" | awk '{ print $6 }' | sed 's|/[a-z0-9_]*-linux-gnu/|/MULTIARCH/|; s|/\.build-id/.*|/.build-id/|' | sort -u
}
names() { dpkg-deb --field "$1" Depends | tr ',' '\n' | sed 's/ *(.*//; s/^ *//' | sort | tr '\n' ' '; }
for native in "$amd64"/*_amd64.deb "$amd64"/*_amd64.ddeb; do
  package=$(basename "$native" | sed 's/_amd64\./_arm64./')
  case $package in python3-sharegauge*|sharegauge-collectd*)
    echo "note: no arm64 $package: the Python module and the collectd plugin are built natively only"; continue ;;
  esac
  [ -f "$arm64/$package" ] || fail "no $package"
  files "$native" >"$work/amd64"
  files "$arm64/$package" >"$work/arm64"
  diff "$work/amd64" "$work/arm64" >"$work/diff" || fail "$package holds other files: $(cat "$work/diff")"
  [ "$(dpkg-deb --field "$arm64/$package" Architecture)" = arm64 ] || fail "$package is not for arm64"
  [ "$(names "$native")" = "$(names "$arm64/$package")" ] ||
    fail "$package depends on $(names "$arm64/$package"), the amd64 one on $(names "$native")"
done
echo "arm64 packages: lintian finds nothing, each holds the files and the dependencies of its amd64 twin"
