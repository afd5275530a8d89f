#!/bin/sh
# Checks what the built library exports and imports.
#   check_binaries.sh so  libSharegauge.so "NAMES"  exactly the header's functions, versioned SONAME, NODELETE,
#                                            no status view
#   check_binaries.sh dll Sharegauge.dll "NAMES"    exactly those; imports only KERNEL32 and msvcrt
#   check_binaries.sh exe PROGRAM.exe        a Windows program that links the library in exports nothing,
#                                            and carries the message table of its events
#   check_binaries.sh version FILE VERSION   a Windows binary's VERSIONINFO names it and VERSION
# The imports expected are the same from both Windows toolchains built here,
# mingw-w64 GCC and clang for x86_64-w64-mingw32: both link libstdc++,
# libgcc and winpthreads into the DLL and use mingw-w64's msvcrt. (An MSVC
# build would import the UCRT instead; none is made here.)
set -eu
kind=$1 file=$2
want=$(printf '%s\n' ${3:-} | sort | tr '\n' ' ' | sed 's/ $//')  # the header's, one source
fail() { echo "FAIL: $file: $*" >&2; exit 1; }

case $kind in
so)
  exports=$(nm -D --defined-only "$file" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$exports" = "$want" ] || fail "exports '$exports', expected '$want'"
  readelf -d "$file" | grep -q 'Library soname: \[libSharegauge\.so\.[0-9]*\]' || fail "no versioned SONAME"
  readelf -d "$file" | grep -q 'NODELETE' || fail "not linked with -z nodelete"
  # What only a program that links the core in reads is not built in (seen
  # in the symbol table of a build that keeps it).
  if nm -C "$file" 2>/dev/null | grep -q 'sharegauge::DescribeDrive'; then
    fail "holds DescribeDrive, which only the programs that link the core in call"
  fi
  ;;
dll)
  dump=$(x86_64-w64-mingw32-objdump -p "$file")
  exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$exports" = "$want" ] || fail "exports '$exports', expected '$want'"
  imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$imports" = "KERNEL32.dll msvcrt.dll" ] || fail "imports '$imports', expected only KERNEL32.dll and msvcrt.dll"
  ;;
exe)
  if x86_64-w64-mingw32-objdump -p "$file" | grep -q 'Ordinal/Name Pointer'; then
    fail "exports functions; a program that links the library in must export none"
  fi
  llvm-readobj --coff-resources "$file" | grep -q 'Type: MESSAGETABLE (ID 11)' || fail "no message table"
  echo "$file: exports nothing, has its message table; ok"
  exit 0
  ;;
version)
  version=$3
  llvm-readobj --coff-resources "$file" | grep -q 'Type: VERSIONINFO (ID 16)' || fail "no VERSIONINFO resource"
  # The resource's strings are UTF-16: each name is followed by its value.
  strings=$(strings -el "$file")
  for pair in "FileVersion $version" "ProductVersion $version" "OriginalFilename $(basename "$file")" \
      "ProductName Sharegauge"; do
    name=${pair%% *} value=${pair#* }
    printf '%s\n' "$strings" | grep -A1 -x "$name" | tail -1 | grep -qx "$value" ||
      fail "its $name is not '$value'"
  done
  echo "$file: VERSIONINFO says $version; ok"
  exit 0
  ;;
*) fail "unknown kind $kind" ;;
esac
echo "$file: exports $want; ok"
