#!/bin/sh
# The packages under a real systemd as PID 1: a Debian 12 root made by
# debootstrap (kept as a tarball in a cache folder of the tests' own, so
# that only the first run fetches it), booted by systemd-nspawn (with a
# private network where it can), runs systemd_inside.sh as a unit: the
# service started by its package, served by node_exporter, stopped while a
# share hangs, node-exporter removed, purged and installed again around it,
# and the packages removed and purged leaving nothing. Skips (77) when this
# machine cannot make or boot such a root, and says why.
#   usage: systemd.sh PACKAGES_DIR TEST_VOLUME
set -eu
packages=$1
volume=$2
here=$(cd "$(dirname "$0")" && pwd)
cache=${SHAREGAUGE_TEST_CACHE:-/var/cache/sharegauge-tests}
suite=bookworm
mirror=http://deb.debian.org/debian
include=systemd,systemd-sysv,dbus,adduser,init-system-helpers,fuse3,curl,procps,prometheus-node-exporter
tarball=$cache/debian-$suite-$(printf '%s %s' "$suite" "$include" | md5sum | cut -c1-12).tar
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# systemd-nspawn makes device nodes in the root: the scratch folder must lie
# on a filesystem that allows them, which a container's /tmp often does not.
scratch=""
for candidate in "${TMPDIR:-/tmp}" /var/tmp "$cache"; do
  mkdir -p "$candidate" 2>/dev/null || continue
  case ",$(findmnt -n -o OPTIONS --target "$candidate" 2>/dev/null)," in
  *,nodev,*) continue ;;
  esac
  scratch=$candidate
  break
done
[ -n "$scratch" ] || skip "no scratch folder on a filesystem that allows device nodes (${TMPDIR:-/tmp}, /var/tmp, $cache)"
work=$(mktemp -d "$scratch/sharegauge-systemd.XXXXXX")
trap 'rm -rf "$work"' EXIT

command -v debootstrap >/dev/null && command -v systemd-nspawn >/dev/null || skip "needs debootstrap and systemd-nspawn"
[ "$(id -u)" = 0 ] || skip "needs root to boot a container"
[ -e /dev/fuse ] || skip "needs /dev/fuse for the container's test volume"

started=$(date +%s)
root_from="the cache"
if [ ! -f "$tarball" ]; then
  root_from=debootstrap
  # node-exporter is fetched with the root and purged from it again, its
  # .deb kept, so that the test installs it with no network.
  made=$work/made
  debootstrap --variant=minbase --include="$include" "$suite" "$made" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    skip "debootstrap could not make a Debian root from $mirror: $(tail -3 "$work/debootstrap.log")"
  cp "$made"/var/cache/apt/archives/prometheus-node-exporter_*.deb "$made/root/prometheus-node-exporter.deb"
  chroot "$made" dpkg --purge prometheus-node-exporter >/dev/null
  rm -f "$made"/var/cache/apt/archives/*.deb
  mkdir -p "$cache"
  tar -C "$made" -cf "$tarball.new" . && mv "$tarball.new" "$tarball"
  rm -rf "$made"
fi
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
prepared=$(date +%s)

mkdir -p "$root/root/packages" "$work/out"
cp "$packages"/*.deb "$root/root/packages/"
cp "$volume" "$root/usr/local/bin/sharegauge_test_volume"
cp "$here/systemd_inside.sh" "$root/root/inside.sh"
cat >"$root/etc/systemd/system/package-test.service" <<'UNIT'
[Unit]
Description=The Sharegauge packages' test
After=multi-user.target

[Service]
Type=simple
ExecStart=/bin/sh /root/inside.sh
UNIT
ln -s /etc/systemd/system/package-test.service "$root/etc/systemd/system/multi-user.target.wants/"

# A private network's loopback is brought up by the container's systemd,
# which needs CAP_NET_ADMIN; systemd-nspawn drops it for a container without
# a network of its own, so one container deeper the loopback stays down.
# There node_exporter shares this machine's network, on a free port.
network=--private-network
port=9100
bounding=$(sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status)
if [ $((0x$bounding >> 12 & 1)) = 0 ]; then
  network=""
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  echo "systemd: no CAP_NET_ADMIN here, so the container shares this network; node_exporter on port $port"
fi
mkdir -p "$root/etc/systemd/system/prometheus-node-exporter.service.d"
cat >"$root/etc/systemd/system/prometheus-node-exporter.service.d/listen.conf" <<UNIT
[Service]
ExecStart=
ExecStart=/usr/bin/prometheus-node-exporter \$ARGS --web.listen-address=127.0.0.1:$port
UNIT
echo "http://127.0.0.1:$port/metrics" >"$root/root/metrics-url"

# Without --keep-unit and --register=no, nspawn needs a system bus on this
# machine to register the container.
status=0
timeout 900 systemd-nspawn --quiet --directory="$root" --keep-unit --register=no $network \
  --bind=/dev/fuse --bind="$work/out:/out" --console=pipe --boot >"$work/boot.log" 2>&1 || status=$?
finished=$(date +%s)
if [ ! -f "$work/out/result" ]; then
  if [ ! -f "$work/out/log" ]; then
    skip "systemd-nspawn could not boot the root (exit $status): $(tail -5 "$work/boot.log")"
  fi
  cat "$work/out/log" >&2
  fail "the test inside the container did not finish (nspawn exit $status)"
fi
cat "$work/out/log"
grep -qx ok "$work/out/result" || fail "$(cat "$work/out/result")"
echo "systemd: root ready in $((prepared - started)) s (from $root_from), booted and tested in $((finished - prepared)) s"
