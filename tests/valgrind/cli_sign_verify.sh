#!/bin/sh
# The dkim command under memcheck, as a user runs it: make an Ed25519 key, print its record,
# sign a message with it and verify the signed copy against that record (no DNS).
# Usage: cli_sign_verify.sh VALGRIND DKIM
set -eu
valgrind=$1
dkim=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/dkim-valgrind-XXXXXX")
trap 'rm -rf "$dir"' EXIT
memcheck() {
  "$valgrind" -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --num-callers=30 "$dkim" "$@"
}
printf 'From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\nHello.\r\n' >"$dir/msg"
memcheck keygen -t ed25519 -d example.com -s sel -D "$dir"
memcheck record -k "$dir/sel.private" >"$dir/record"
memcheck sign -q -k "$dir/sel.private" -d example.com -s sel -o "$dir/signed" "$dir/msg"
memcheck verify -q --key-record "sel._domainkey.example.com=$dir/record" --auth-results mx.example.net \
  "$dir/signed" >"$dir/result"
cat "$dir/result"
grep -q 'dkim=pass' "$dir/result"
