#!/usr/bin/env bash
# Builds everything and runs every test: first the format check and the unit
# tests, which fail in seconds on a plain mistake; then the Windows DLL
# (cross-built, then run under Wine), the Linux library with its integration,
# tool, install and benchmark smoke tests, its Python package and collectd
# plugin, the DLL from a second compiler, the library on arm64 (cross-built,
# its tests under qemu-user), and the library's unit and integration tests
# under ASan+UBSan and TSan (the sanitizer builds leave out the tools, the
# install tests, the Python hosts and the collectd plugin, whose hosts are
# uninstrumented). Every stage runs, whatever became of the ones before; the
# end lists each stage's result and every test and case it skipped with the
# reason, and the exit status is non-zero if any failed. In CI (CI=true) every
# warning is an error.
set -uo pipefail
cd "$(dirname "$0")/.."
[ -e /dev/fuse ] || { echo "FAIL: /dev/fuse is missing; the integration tests need FUSE" >&2; exit 1; }
. scripts/packages.sh
# The arm64 packages depend on what dpkg-shlibdeps finds among the arm64
# libraries, which a multiarch dpkg keeps.
if [ "$(id -u)" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
ensure_packages cmake ninja-build g++ make pkg-config binutils python3 git clang-format \
  libgtest-dev libgmock-dev libbenchmark-dev \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 fuse3 libfuse3-dev \
  openssh-server openssh-client sshfs nftables iproute2 prometheus prometheus-node-exporter \
  clang llvm lld mono-mcs mono-runtime dpkg-dev file systemd libmonitoring-plugin-perl tmux icinga2-bin \
  lintian debootstrap systemd-container monitoring-plugins-basic \
  g++-aarch64-linux-gnu qemu-user-static libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 \
  python3-dev python3-venv python3-setuptools python3-wheel python3-build python3-psutil python3-pytest python3-mypy \
  collectd-core collectd-dev || exit 1

jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4  # the tests mostly wait on pollers
werror=OFF
[ "${CI:-}" = true ] && werror=ON

results=()
failed=0
skips=$(mktemp)
trap 'rm -f "$skips"' EXIT
current_stage=""
# Notes a skip of the whole stage, with its reason.
skip_stage() {
  printf '%s\tthe whole stage: %s\n' "$current_stage" "$1" >>"$skips"
  echo "SKIP: $1"
}
# Notes what the last ctest run in build folder $1 skipped, under the stage.
record_skips() {
  /usr/bin/python3 scripts/skipped_tests.py "$1" | sed "s|^|$current_stage\t|" >>"$skips"
}
# Runs one stage in a shell of its own that stops at its first failing
# command, and records how it went and how long it took.
stage() {
  local name=$1 started=$SECONDS status
  shift
  current_stage=$name
  echo "=== stage: $name"
  # Not part of a list such as `|| ...`, where bash would ignore set -e.
  (set -e; "$@")
  status=$?
  if [ "$status" = 0 ]; then
    results+=("passed  $(printf '%5d' $((SECONDS - started))) s  $name")
  else
    results+=("FAILED  $(printf '%5d' $((SECONDS - started))) s  $name (exit $status)")
    failed=1
  fi
}

unit_tests() {
  cmake --preset linux -DSHAREGAUGE_WINDOWS_BUILD_DIR="$PWD/build/windows" -DSHAREGAUGE_WERROR=$werror
  cmake --build --preset linux --target sharegauge_unit_tests sharegauge_platform_tests
  ctest --preset linux -j "$jobs" -L unit
  record_skips build/linux
}
windows_build() {
  cmake --preset windows -DSHAREGAUGE_WERROR=$werror
  cmake --build --preset windows
}
linux_and_wine() {
  cmake --preset linux -DSHAREGAUGE_WINDOWS_BUILD_DIR="$PWD/build/windows" -DSHAREGAUGE_WERROR=$werror
  cmake --build --preset linux
  ctest --preset linux -j "$jobs"
  record_skips build/linux
}
# The same DLL from a second compiler, clang, under the same Wine and binary tests.
wine_clang() {
  cmake --preset windows-clang -DSHAREGAUGE_WERROR=$werror
  cmake --build --preset windows-clang
  cmake --preset linux-wine-clang -DSHAREGAUGE_WERROR=$werror
  cmake --build --preset linux-wine-clang --target Sharegauge sharegauge-watch sharegauge_test_host \
    sharegauge_test_volume sharegauge_host_tests
  ctest --preset linux-wine-clang -j "$jobs"
  record_skips build/linux-wine-clang
}
# Linux on arm64: cross-built, its tests run under qemu-user.
arm64() {
  command -v aarch64-linux-gnu-g++ >/dev/null || { skip_stage "no aarch64-linux-gnu-g++ (g++-aarch64-linux-gnu)"; return 0; }
  [ -x /usr/bin/qemu-aarch64-static ] || { skip_stage "no qemu-aarch64-static (qemu-user-static)"; return 0; }
  cmake --preset linux-arm64 -DSHAREGAUGE_WERROR=$werror
  cmake --build --preset linux-arm64
  ctest --preset linux-arm64 -j "$jobs"
  record_skips build/linux-arm64
  # Its packages beside the amd64 ones (made by the Linux stage's tests, or here).
  [ -d build/linux/debian-packages ] ||
    scripts/debian_packages.sh build/linux/debian-build build/linux/debian-packages
  scripts/debian_packages.sh build/linux-arm64/debian-build build/linux-arm64/debian-packages --arch arm64
  sh tests/debian_package/cross.sh build/linux-arm64/debian-packages build/linux/debian-packages
}
sanitized() {
  cmake --preset "$1" -DSHAREGAUGE_WERROR=$werror
  cmake --build --preset "$1"
  ctest --preset "$1" -j "$jobs" --label-exclude install
  record_skips "build/$1"
}

stage "format" scripts/check_format.sh
stage "unit tests" unit_tests
stage "Windows DLL (mingw-w64 GCC)" windows_build
stage "Linux library, tools and packages; the DLL under Wine" linux_and_wine
stage "the DLL from clang under Wine" wine_clang
stage "Linux on arm64 under qemu-user" arm64
stage "ASan and UBSan" sanitized linux-asan
stage "TSan" sanitized linux-tsan

echo "=== results"
printf '%s\n' "${results[@]}"
echo "=== skipped, each with its reason"
if [ -s "$skips" ]; then
  awk -F '\t' '$1 != stage { stage = $1; print stage ":" } { print "  " $2 }' "$skips"
else
  echo "nothing"
fi
exit $failed
