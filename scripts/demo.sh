#!/bin/sh
# Installs what is missing, builds the library and its demo (examples/dkim_demo.c), and runs the
# demo: it generates an Ed25519 and an RSA key, signs a copy of examples/sample.eml with both,
# prints the signed message and the DNS records to publish, verifies both signatures and prints
# the Authentication-Results field.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_TESTS=OFF -DDKIM_BUILD_EXAMPLES=ON >/dev/null
cmake --build build-demo -j "$jobs" --target dkim_demo >/dev/null
exec build-demo/examples/dkim_demo examples/sample.eml
