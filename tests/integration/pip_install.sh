#!/bin/sh
# The Python package as a user installs it: offline, by pip, into a venv of
# the given interpreter that sees the system's setuptools and wheel; then
# the venv's own copy answers as psutil does.
#   usage: pip_install.sh PYTHON PACKAGE_SOURCE
set -eu
python=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -c 'import setuptools, wheel' 2>/dev/null ||
  { echo "SKIP: no setuptools or wheel for $python (python3-setuptools, python3-wheel)"; exit 77; }
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-index --no-build-isolation --quiet "$source"
cd "$work"  # not the source folder, whose package has no module
"$work/venv/bin/python" - "$work/venv" <<'PYTHON'
import os, shutil, sys
import sharegauge
venv = sys.argv[1]
assert sharegauge.__file__.startswith(venv), f"imported {sharegauge.__file__}, not the venv's"
package = os.path.dirname(sharegauge.__file__)
assert os.path.exists(os.path.join(package, "py.typed")), "no py.typed"
assert os.access(os.path.join(package, "sharegauge-query"), os.X_OK), "no helper program beside the module"
total, used, free, percent = sharegauge.disk_usage("/")
assert total == shutil.disk_usage("/").total, (total, shutil.disk_usage("/"))
print(f"installed in {package}: / has {free / 2**30:.1f} GiB free ({percent} % used)")
PYTHON
