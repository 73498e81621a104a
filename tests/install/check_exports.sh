#!/bin/sh
# The shared library exports its C API and nothing else: names starting with PREFIX (default
# "dkim") and a capital letter, such as dkimSignatureSet, or dkimDnsLookup with PREFIX dkimDns.
set -eu
lib=$1
prefix=${2:-dkim}
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
stray=$(printf '%s\n' "$symbols" | grep -v "^$prefix[A-Z]" || true)
if [ -n "$stray" ]; then
  echo "unexpected exports in $lib:"; printf '%s\n' "$stray"; exit 1
fi
printf '%s\n' "$symbols"
