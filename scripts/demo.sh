#!/bin/sh
# Installs what is missing, builds the library and its demo (examples/dkim_demo.c), and runs the
# demo: it generates a key, signs a copy of examples/sample.eml, prints the signed message and the
# DNS record to publish, verifies the signed copy and prints the result.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_TESTS=OFF -DDKIM_BUILD_EXAMPLES=ON >/dev/null
cmake --build build-demo -j "$jobs" --target dkim_demo >/dev/null
exec build-demo/examples/dkim_demo examples/sample.eml
