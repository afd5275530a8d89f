#!/usr/bin/env bash
# Formats every C and C++ file of the repository by .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format -i
