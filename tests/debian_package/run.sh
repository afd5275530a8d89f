#!/bin/sh
# The Debian package as an admin gets it: what it holds and depends on, its
# systemd unit verified, installed into a scratch root with dpkg, and the
# installed sharegauge-watch run with the unit's own ExecStart line writing a
# textfile that promtool accepts, and removing it when stopped. No systemd runs here as PID 1, so the unit
# is verified, not started.
#   usage: run.sh LINUX_BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
watch_pid=""
trap '[ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pack" >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$work/pack/sharegauge_${version}_amd64.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb")"

# It depends on what it links, and nothing more.
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sort | tr '\n' ' ')
[ "$depends" = "libc6 libgcc-s1 libstdc++6 " ] || fail "depends on '$depends'"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/sharegauge-watch ||
  fail "/etc/default/sharegauge-watch is not a conffile"
# The maintainer scripts: the unit stopped on remove and forgotten on purge,
# ldconfig by trigger; each a shell script that parses.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' || fail "no ldconfig trigger"
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" >"$work/$script" || fail "no $script"
  sh -n "$work/$script" || fail "$script does not parse"
done
grep -q 'deb-systemd-invoke stop sharegauge-watch.service' "$work/prerm" || fail "prerm does not stop the service"
grep -q 'deb-systemd-helper purge' "$work/postrm" || fail "postrm does not purge the unit's state"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for file in ./usr/lib/x86_64-linux-gnu/libSharegauge.so.1 ./usr/lib/x86_64-linux-gnu/libSharegauge.so \
    ./usr/include/sharegauge.h ./usr/lib/x86_64-linux-gnu/cmake/Sharegauge/SharegaugeConfig.cmake \
    ./usr/lib/x86_64-linux-gnu/pkgconfig/sharegauge.pc ./usr/bin/sharegauge-watch \
    ./usr/lib/systemd/system/sharegauge-watch.service ./etc/default/sharegauge-watch; do
  printf '%s\n' "$contents" | grep -qx "$file" || fail "the package lacks $file"
done

# Installed with dpkg into a scratch root (the maintainer script sees
# DPKG_ROOT and leaves this machine's groups and folders alone).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/prometheus/node-exporter"
touch "$root/var/lib/dpkg/status"
dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless --force-not-root \
  --force-depends -i "$deb" >/dev/null 2>"$work/dpkg.log" || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
unit=$root/usr/lib/systemd/system/sharegauge-watch.service

# The unit as systemd reads it, beside this machine's targets.
cp -n /lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
mkdir -p "$root/bin" && cp -L /bin/sh "$root/bin/sh"  # the shell of ExecStartPre
verified=$(systemd-analyze verify --root="$root" "$unit" 2>&1) || fail "systemd-analyze: $verified"
[ -z "$verified" ] || fail "systemd-analyze: $verified"

# ExecStart as written, its absolute paths taken inside the scratch root and
# its variable from the installed /etc/default file.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
paths=$(. "$root/etc/default/sharegauge-watch"; printf '%s' "$SHAREGAUGE_WATCH_PATHS")
command=$(printf '%s' "$exec_start" | sed "s|\$SHAREGAUGE_WATCH_PATHS|$paths|; s| /| $root/|g; s|^/|$root/|")
# shellcheck disable=SC2086
$command 2>"$work/watch.log" &
watch_pid=$!
textfile=$root/var/lib/prometheus/node-exporter/sharegauge.prom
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
echo "debian package: $(basename "$deb") holds the library, header, CMake and pkg-config files, sharegauge-watch and its unit; the unit verifies; its ExecStart writes a textfile promtool accepts"
