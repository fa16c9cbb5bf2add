#!/bin/sh
# Child-process runner overhead: run_process_capture against bare posix_spawn of /bin/true.
# Usage: bench/runner.sh [children]   (build the library first: cmake --build build)
# Exits 1 when the runner adds 10 % or more per child.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
lib="$here/build/libdavuriderivo_lib.a"
[ -f "$lib" ] || { echo "no library at $lib; build first (cmake --build build)" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++2b -O2 -DFMT_HEADER_ONLY -I"$here/src" "$here/src/base/process_bench.cpp" "$lib" \
    -o "$out/process_bench"
"$out/process_bench" "${1:-3000}"
