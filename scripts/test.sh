#!/bin/sh
# Installs what is missing, builds, and runs every test: once in a plain build (warnings are
# errors), once under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests once
# more under ThreadSanitizer, and a short run of every fuzz target (clang's libFuzzer, ASan +
# UBSan; a build of the static library and the targets only). Any failure or sanitizer report
# fails the run.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== plain build =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDKIM_WERROR=ON -DDKIM_BUILD_BENCH=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDKIM_WERROR=ON -DDKIM_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build: the concurrency tests =="
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDKIM_WERROR=ON -DDKIM_SANITIZE=thread
cmake --build build-tsan -j "$jobs" --target dkim_concurrency_tests dkim_dns_concurrency_tests
# The first report ends the test process with a failure. OpenSSL 3.0's libcrypto draws no report
# here, so nothing is suppressed.
TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  ctest --test-dir build-tsan -L concurrency --no-tests=error --output-on-failure -j "$jobs"

echo "== fuzz build (clang, ASan + UBSan): a short run of every fuzz target =="
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DDKIM_FUZZ=ON \
  -DDKIM_BUILD_TESTS=OFF -DDKIM_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs" --target dkim_fuzzers
ctest --test-dir build-fuzz -L fuzz --no-tests=error --output-on-failure -j "$jobs"

echo "== all tests passed =="
