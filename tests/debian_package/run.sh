#!/bin/sh
# The Debian packages as a reviewer and an admin get them: each holds what
# it should and depends on what it links; lintian finds nothing; the
# library's symbols file is its exports; sharegauge.pc names /usr; and the
# three, installed with dpkg into a scratch root, build a C consumer, verify
# the unit, and run the unit's own ExecStart line writing a textfile that
# promtool accepts, and removing it when stopped; the Python package reads
# / in Debian's python3; collectd starts with the plugin's example enabled,
# and again once the plugin is removed.
#   usage: run.sh PACKAGES_DIR
set -eu
packages=$1
work=$(mktemp -d)
watch_pid=""
trap '[ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(dpkg-deb --field "$packages"/sharegauge-watch_*_amd64.deb Version)
library=$packages/libsharegauge1_${version}_amd64.deb
development=$packages/libsharegauge-dev_${version}_amd64.deb
watcher=$packages/sharegauge-watch_${version}_amd64.deb
python=$packages/python3-sharegauge_${version}_amd64.deb
plugin=$packages/sharegauge-collectd_${version}_amd64.deb
for deb in "$library" "$development" "$watcher" "$python" "$plugin" \
    "$packages/libsharegauge1-dbgsym_${version}_amd64.ddeb" "$packages/sharegauge-watch-dbgsym_${version}_amd64.ddeb"; do
  [ -f "$deb" ] || fail "no $(basename "$deb")"
done

# A reviewer's first look: no error or warning, at the pedantic level.
lintian --pedantic --fail-on error,warning,pedantic "$packages"/*.deb "$packages"/*.ddeb >"$work/lintian" 2>&1 ||
  fail "lintian: $(grep -v 'running with root' "$work/lintian")"

dependencies() {
  dpkg-deb --field "$1" Depends | tr ',' '\n' | sed 's/ *$//; s/^ *//' | sort | tr '\n' ';'
}
contents() { dpkg-deb --contents "$1" | awk '{print $6}'; }
holds() {
  deb=$1; shift
  listing=$(contents "$deb")
  for file in "$@"; do printf '%s\n' "$listing" | grep -qx "$file" || fail "$(basename "$deb") lacks $file"; done
}
lib=./usr/lib/x86_64-linux-gnu
holds "$library" $lib/libSharegauge.so.1 $lib/sharegauge1/sharegauge-query ./usr/share/doc/libsharegauge1/copyright
holds "$development" $lib/libSharegauge.so ./usr/include/sharegauge.h $lib/cmake/Sharegauge/SharegaugeConfig.cmake \
  $lib/pkgconfig/sharegauge.pc ./usr/share/doc/libsharegauge-dev/changelog.gz
holds "$watcher" ./usr/bin/sharegauge-watch ./usr/share/man/man1/sharegauge-watch.1.gz \
  ./usr/share/bash-completion/completions/sharegauge-watch \
  ./usr/lib/systemd/system/sharegauge-watch.service ./etc/default/sharegauge-watch \
  ./usr/share/sharegauge-watch/icinga2/sharegauge-watch.conf
module=$(contents "$python" | grep '^\./usr/lib/python3/dist-packages/sharegauge/_native\.cpython-3[0-9]*-x86_64-linux-gnu\.so$') ||
  fail "python3-sharegauge has no module for Debian's python3"
holds "$python" ./usr/lib/python3/dist-packages/sharegauge/__init__.py ./usr/lib/python3/dist-packages/sharegauge/py.typed
holds "$plugin" ./usr/lib/collectd/sharegauge.so ./usr/share/collectd/sharegauge.types.db \
  ./etc/collectd/collectd.conf.d/sharegauge.conf ./usr/share/sharegauge-collectd/load-plugin.conf \
  ./usr/share/man/man5/collectd-sharegauge.5.gz
contents "$library" | grep -q 'include\|\.so$\|bin/' && fail "libsharegauge1 holds more than the library"
[ "$(dependencies "$library" | sed 's/ ([^)]*)//g')" = "libc6;libgcc-s1;libstdc++6;" ] ||
  fail "libsharegauge1 depends on '$(dependencies "$library")'"
[ "$(dependencies "$development")" = "libsharegauge1 (= $version);" ] ||
  fail "libsharegauge-dev depends on '$(dependencies "$development")'"
[ "$(dependencies "$watcher" | sed 's/ ([^)]*)//g')" = "libc6;libgcc-s1;libsharegauge1;libstdc++6;" ] ||
  fail "sharegauge-watch depends on '$(dependencies "$watcher")'"
python_version=$(/usr/bin/python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
case $(dependencies "$python") in
"libc6 "*";libgcc-s1 "*";libsharegauge1 (= $version);libstdc++6 "*";python3 (<< ${python_version%.*}.$((${python_version#*.} + 1)));python3 (>= $python_version~);") ;;
*) fail "python3-sharegauge depends on '$(dependencies "$python")'" ;;
esac
[ "$(dependencies "$plugin" | sed 's/ ([^)]*)//g')" = "collectd-core;libc6;libgcc-s1;libsharegauge1;libstdc++6;" ] ||
  fail "sharegauge-collectd depends on '$(dependencies "$plugin")'"
dpkg-deb --control "$plugin" "$work/plugin"
grep -qx /etc/collectd/collectd.conf.d/sharegauge.conf "$work/plugin/conffiles" || fail "the collectd example is not a conffile"

# The library's control files: shlibs, an ldconfig trigger (and no
# maintainer script that calls it), and a symbols file that is exactly what
# it exports.
dpkg-deb --control "$library" "$work/library"
grep -qx "libSharegauge 1 libsharegauge1 (>= $version)" "$work/library/shlibs" || fail "shlibs: $(cat "$work/library/shlibs")"
grep -qx 'activate-noawait ldconfig' "$work/library/triggers" || fail "no ldconfig trigger"
[ ! -e "$work/library/postinst" ] && [ ! -e "$work/library/postrm" ] || fail "libsharegauge1 has maintainer scripts"
dpkg-deb --extract "$library" "$work/library/tree"
(cd "$work/library/tree" && mkdir -p debian && cp "$work/library/symbols" debian/symbols.in &&
  dpkg-gensymbols -c4 -plibsharegauge1 -v"$version" -P. -Idebian/symbols.in -Odebian/symbols >/dev/null) ||
  fail "the symbols file is not the library's exports"
# What pkg-config tells a build against the installed package.
grep -qx 'prefix=/usr' "$(dpkg-deb --extract "$development" "$work/dev" && echo "$work/dev/$lib/pkgconfig/sharegauge.pc")" ||
  fail "sharegauge.pc does not name prefix=/usr"

# The watcher's maintainer scripts each parse, and the conffile is one.
dpkg-deb --control "$watcher" "$work/watcher"
for script in postinst prerm postrm; do sh -n "$work/watcher/$script" || fail "$script does not parse"; done
grep -qx /etc/default/sharegauge-watch "$work/watcher/conffiles" || fail "/etc/default/sharegauge-watch is not a conffile"

# Installed with dpkg into a scratch root (the maintainer scripts see
# DPKG_ROOT and leave this machine alone).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/run/sharegauge-watch"
touch "$root/var/lib/dpkg/status"
dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless --force-not-root \
  --force-depends -i "$library" "$development" "$watcher" "$python" "$plugin" >/dev/null 2>"$work/dpkg.log" ||
  fail "dpkg -i failed: $(cat "$work/dpkg.log")"
unit=$root/usr/lib/systemd/system/sharegauge-watch.service

# A C program built against the installed libsharegauge-dev, as a build in
# a sysroot does it: through pkg-config, whose sysroot prefixes the .pc's
# /usr, and through find_package; each runs on the installed library.
consumer=$(cd "$(dirname "$0")/../consumer" && pwd)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$consumer/main.c" -o "$work/pkg-consumer" -lm $(
  PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
    PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs sharegauge) || fail "no pkg-config build"
LD_LIBRARY_PATH=$root/$lib "$work/pkg-consumer" "$work" || fail "the pkg-config build did not read $work"
cmake -S "$consumer" -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null &&
  cmake --build "$work/cmake-consumer" >/dev/null || fail "no find_package build"
"$work/cmake-consumer/consumer" "$work" || fail "the find_package build did not read $work"

# The installed Python package, in Debian's python3.
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import shutil, sharegauge
assert sharegauge.__file__.startswith("'"$root"'"), sharegauge.__file__
assert sharegauge.disk_usage("/").total == shutil.disk_usage("/").total' || fail "the installed Python package does not read /"

# The unit as systemd reads it, beside this machine's targets (its manual page
# is in the scratch root, where man does not look).
cp -n /lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
mkdir -p "$root/bin" && cp -L /bin/sh "$root/bin/sh"  # the shell of ExecStartPost
verified=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1) || fail "systemd-analyze: $verified"
[ -z "$verified" ] || fail "systemd-analyze: $verified"

# ExecStart as written, its absolute paths taken inside the scratch root and
# its variables from the unit and the installed /etc/default file.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
textfile=$(sed -n 's/^Environment=SHAREGAUGE_WATCH_TEXTFILE=//p' "$unit")
default_paths=$(. "$root/etc/default/sharegauge-watch"; printf '%s' "$SHAREGAUGE_WATCH_PATHS")
options=$(. "$root/etc/default/sharegauge-watch"; printf '%s' "$SHAREGAUGE_WATCH_OPTIONS")
[ -z "$default_paths" ] || fail "/etc/default/sharegauge-watch names paths by default: $default_paths"
# A folder of the test's own in place of the default's none: with no path the
# watcher watches every network volume of this machine, and one hung
# elsewhere would hold its exit.
paths=/var
command=$(printf '%s' "$exec_start" | sed "s|\${SHAREGAUGE_WATCH_TEXTFILE}|$textfile|; s|\$SHAREGAUGE_WATCH_OPTIONS|$options|; s|\$SHAREGAUGE_WATCH_PATHS|$paths|;
  s| /| $root/|g; s|^/|$root/|")
# shellcheck disable=SC2086
$command 2>"$work/watch.log" &
watch_pid=$!
textfile=$root$textfile
[ -d "${textfile%/*}" ] || fail "the textfile's folder ${textfile#"$root"} is not the runtime folder made here"
for _ in $(seq 1 300); do
  grep -q '^sharegauge_up{' "$textfile" 2>/dev/null && break
  sleep 0.1
done
cp "$textfile" "$work/seen.prom" 2>/dev/null || fail "no textfile: $(cat "$work/watch.log")"
kill -INT "$watch_pid"  # the unit's KillSignal
status=0
wait "$watch_pid" || status=$?
watch_pid=""
[ "$status" = 0 ] || fail "sharegauge-watch exited $status on SIGINT: $(cat "$work/watch.log")"
[ ! -e "$textfile" ] || fail "the stopped watcher left its textfile for node_exporter to serve"
promtool check metrics <"$work/seen.prom" || fail "promtool rejects $(cat "$work/seen.prom")"
# The collectd example enabled as its comment says (its MountPoint this
# test's folder), in a collectd whose paths are the scratch root's: it
# starts with the plugin; removed, not purged, the plugin leaves the
# conffile enabled, and collectd still starts.
collectd_starts() {
  mkdir -p "$work/collectd"
  sed "s|\"/usr/|\"$root/usr/|" "$snippet" >"$work/collectd/sharegauge.conf"
  cat >"$work/collectd/collectd.conf" <<CONF
Hostname "test"
FQDNLookup false
Interval 1
BaseDir "$work/collectd"
PIDFile "$work/collectd/collectd.pid"
PluginDir "$root/usr/lib/collectd"
Include "$work/collectd/sharegauge.conf"
CONF
  /usr/sbin/collectd -f -C "$work/collectd/collectd.conf" >"$work/collectd/log" 2>&1 &
  collectd_pid=$!
  for _ in $(seq 1 300); do
    grep -q 'Initialization complete' "$work/collectd/log" && break
    kill -0 "$collectd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$collectd_pid" 2>/dev/null || fail "collectd did not start ($1): $(cat "$work/collectd/log")"
  wait "$collectd_pid" || true
  grep -q 'Initialization complete' "$work/collectd/log" || fail "collectd did not start ($1): $(cat "$work/collectd/log")"
}
if [ -x /usr/sbin/collectd ]; then
  snippet=$root/etc/collectd/collectd.conf.d/sharegauge.conf
  sed -i "s|^#\([A-Z<]\)|\1|; s|^#\(  [A-Z]\)|\1|; s|MountPoint \".*\"|MountPoint \"$work\"|" "$snippet"
  collectd_starts "the plugin enabled"
  grep -q 'plugin "sharegauge" successfully loaded' "$work/collectd/log" || fail "no plugin: $(cat "$work/collectd/log")"
  dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless --force-not-root \
    --force-depends --remove sharegauge-collectd >/dev/null 2>"$work/dpkg.log" || fail "dpkg --remove: $(cat "$work/dpkg.log")"
  [ -f "$snippet" ] || fail "the removal took the conffile"
  collectd_starts "the plugin removed, its example enabled"
  ! grep -q 'Could not find plugin' "$work/collectd/log" || fail "collectd looked for the removed plugin"
fi

echo "debian packages: libsharegauge1, libsharegauge-dev, sharegauge-watch, python3-sharegauge and sharegauge-collectd hold what they should, lintian finds nothing, the symbols are the exports; the unit verifies; its ExecStart writes a textfile promtool accepts"
