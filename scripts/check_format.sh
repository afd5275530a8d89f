#!/usr/bin/env bash
# Fails, naming the files, where a C or C++ file of the repository differs
# from .clang-format; scripts/format.sh fixes them.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
