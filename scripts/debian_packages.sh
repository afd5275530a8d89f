#!/bin/sh
# Builds the Debian packages as a Debian build does: a fresh build with the
# compiler and linker flags of dpkg-buildflags (hardening included) and
# build type None, so that no other optimisation or debug flags are added,
# then cpack. Then it mends what cpack 3.25 gets wrong for Debian, as
# debhelper would have written it: the library's ldconfig runs by trigger
# only (cpack also adds maintainer scripts that call it), the binaries lose
# their .comment section, and a -dbgsym package lists its own files in
# md5sums (cpack lists build paths) and links its doc folder to its
# package's. The packages and their -dbgsym packages land in OUT_DIR, one
# commit always the same bytes. The Python package and the collectd plugin
# are made natively only. With --arch arm64 they are cross-built for
# 64-bit Arm (Debian's g++-aarch64-linux-gnu), and depend on what they link
# as dpkg-shlibdeps finds it among the arm64 libraries of a multiarch dpkg.
#   usage: scripts/debian_packages.sh BUILD_DIR OUT_DIR [--arch arm64]
#   e.g.:  scripts/debian_packages.sh build/debian packages && apt-get install ./packages/*.deb
set -eu
usage="usage: $0 BUILD_DIR OUT_DIR [--arch arm64]"
case $# in
2) arch=$(dpkg --print-architecture) ;;
4) [ "$3" = --arch ] || { echo "$usage" >&2; exit 2; }; arch=$4 ;;
*) echo "$usage" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$source_dir/scripts/packages.sh"
ensure_packages cmake ninja-build g++ make pkg-config binutils dpkg-dev file git gzip xz-utils
cross=""
objcopy=objcopy
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  [ "$arch" = arm64 ] || { echo "$0: only arm64 is built across, not $arch" >&2; exit 2; }
  # dpkg-shlibdeps reads the target's libraries and their shlibs where dpkg keeps them.
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  ensure_packages g++-aarch64-linux-gnu qemu-user-static libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64
  eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)"  # DEB_HOST_*: the flags and dpkg-shlibdeps are the target's
  # GNUInstallDirs picks Debian's multiarch folder only in a native build.
  cross="-DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/aarch64-linux-gnu.cmake -DSHAREGAUGE_DEBIAN_ARCHITECTURE=$arch
    -DCMAKE_INSTALL_LIBDIR=lib/$DEB_HOST_MULTIARCH"
  objcopy=aarch64-linux-gnu-objcopy
else
  # The Python module and the collectd plugin are built natively only.
  ensure_packages python3-dev collectd-dev
fi
mkdir -p "$1" "$2"
build=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
cd "$source_dir"  # dpkg-buildflags maps this folder's name out of the debug info
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
# The build folder's name is mapped out too, so that two folders build the
# same bytes.
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags -ffile-prefix-map=$build=."
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags -ffile-prefix-map=$build=."
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DSHAREGAUGE_BUILD_TESTS=OFF -DSHAREGAUGE_RELOCATABLE_PKGCONFIG=OFF -DPython3_EXECUTABLE=/usr/bin/python3 \
  $cross >/dev/null
cmake --build "$build" >/dev/null
SOURCE_DATE_EPOCH=$(cmake -DSOURCE_DIR="$source_dir" -DPRINT=ON -P "$source_dir/cmake/SharegaugeCommitTime.cmake")
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-0}  # cpack and dpkg-deb stamp every entry with it
rm -f "$out"/*.deb "$out"/*.ddeb
# A warning of cpack's fails the build, as a compiler's does in CI.
(cd "$build" && cpack -G DEB -B "$out" >/dev/null 2>"$build/cpack-warnings.txt") ||
  { cat "$build/cpack-warnings.txt" >&2; exit 1; }
if grep -q "Warning" "$build/cpack-warnings.txt"; then cat "$build/cpack-warnings.txt" >&2; exit 1; fi
rm -rf "$out/_CPack_Packages"

mend=$(mktemp -d)
trap 'rm -rf "$mend"' EXIT
for package in "$out"/*.deb "$out"/*.ddeb; do
  tree=$mend/$(basename "$package")
  dpkg-deb --raw-extract "$package" "$tree"
  name=$(dpkg-deb --field "$package" Package)
  if [ -f "$tree/DEBIAN/triggers" ] && grep -qx 'activate-noawait ldconfig' "$tree/DEBIAN/triggers"; then
    rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
  elif [ ! -f "$tree/DEBIAN/shlibs" ] && [ -f "$tree/DEBIAN/postinst" ] && grep -qx '	ldconfig' "$tree/DEBIAN/postinst"; then
    # A plugin is no library (no soname): cpack's ldconfig scripts have nothing to do for it.
    rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
  fi
  case $name in
  *-dbgsym)
    mkdir -p "$tree/usr/share/doc"
    ln -s "${name%-dbgsym}" "$tree/usr/share/doc/$name"
    ;;
  *)
    find "$tree" -path "$tree/DEBIAN" -prune -o -type f -print | while read -r file; do
      case $(file -b "$file") in ELF*) "$objcopy" --remove-section=.comment "$file" ;; esac
    done
    ;;
  esac
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
    xargs -r md5sum >DEBIAN/md5sums)
  # Installed-Size as dpkg-gencontrol counts it: each file's KiB rounded up
  # and one for every other entry. cpack adds the folders' own sizes, which
  # differ from one filesystem type to another.
  size=$(cd "$tree" && find . -path ./DEBIAN -prune -o ! -path . \( -type f -printf '%s\n' -o -printf 'entry\n' \) |
    awk '$1 == "entry" { kib += 1; next } { kib += int(($1 + 1023) / 1024) } END { print kib + 0 }')
  sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$package" >/dev/null
done
