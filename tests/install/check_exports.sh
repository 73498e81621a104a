#!/bin/sh
# The shared library exports its C API (dkim... names) and nothing else.
set -eu
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
stray=$(printf '%s\n' "$symbols" | grep -v '^dkim[A-Z]' || true)
if [ -n "$stray" ]; then
  echo "unexpected exports in $lib:"; printf '%s\n' "$stray"; exit 1
fi
printf '%s\n' "$symbols"
