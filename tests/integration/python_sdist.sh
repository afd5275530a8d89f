#!/bin/sh
# The Python package as an index carries it: its sdist, made from a copy of
# the source tree, holds the sources its module builds from; a wheel built
# offline from that sdist alone holds the module and the licence, and says
# the Python it needs; installed into a venv, it answers.
#   usage: python_sdist.sh PYTHON SOURCE_DIR
set -eu
python=$1
source=$2
"$python" -c 'import build, setuptools, wheel' 2>/dev/null ||
  { echo "SKIP: no build, setuptools or wheel for $python (python3-build, python3-setuptools, python3-wheel)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that the build's folders stay out of the source tree.
mkdir "$work/tree"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source" && git ls-files -co --exclude-standard | while read -r name; do
     [ -e "$name" ] || [ -L "$name" ] || continue
     mkdir -p "$work/tree/$(dirname "$name")" && cp -P "$name" "$work/tree/$name"
   done)
else
  (cd "$source" && tar cf - --exclude=./build .) | (cd "$work/tree" && tar xf -)
fi
"$python" -m build --no-isolation --sdist --outdir "$work/dist" "$work/tree/python" >"$work/sdist.log" 2>&1 ||
  { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/dist/sharegauge-*.tar.gz)
for needed in LICENSE project/CMakeLists.txt project/src/drive_state.cpp project/view/watched_drive.cpp \
  project/python/src/native_module.cpp; do
  tar tzf "$sdist" | grep -qx "sharegauge-[0-9.]*/$needed" || { echo "FAIL: the sdist has no $needed"; exit 1; }
done
mkdir "$work/unpacked"
tar xzf "$sdist" -C "$work/unpacked"
"$python" -m build --no-isolation --wheel --outdir "$work/wheels" "$work"/unpacked/sharegauge-* >"$work/wheel.log" 2>&1 ||
  { cat "$work/wheel.log"; exit 1; }
wheel=$(ls "$work"/wheels/sharegauge-*.whl)
"$python" - "$wheel" "$source/python/pyproject.toml" <<'PYTHON'
import re, sys, zipfile
wheel, pyproject = sys.argv[1], sys.argv[2]
names = zipfile.ZipFile(wheel).namelist()
assert any(re.fullmatch(r"sharegauge/_native\..*\.so", name) for name in names), names
assert any(name.endswith(".dist-info/LICENSE") for name in names), names
metadata = zipfile.ZipFile(wheel).read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
wanted = re.search(r'^requires-python = "(.*)"$', open(pyproject).read(), re.M).group(1)
assert f"Requires-Python: {wanted}\n" in metadata, metadata
assert "License: MIT\n" in metadata and "License-File: LICENSE\n" in metadata, metadata
PYTHON
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-index --quiet "$wheel"
cd "$work"
"$work/venv/bin/python" -c '
import shutil, sharegauge
total, used, free, percent = sharegauge.disk_usage("/")
assert total == shutil.disk_usage("/").total, (total, shutil.disk_usage("/"))
print(f"the wheel from the sdist: / has {free / 2**30:.1f} GiB free")'
