#!/bin/sh
# Installs what is missing, builds the library and shows its exported C API.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$jobs" >/dev/null
echo "built $(ls build-demo/libdkim.so.*.*.*)"
echo "exported C API:"
nm -D --defined-only build-demo/libdkim.so | awk '{print "  " $3}'
