#!/bin/sh
# The short fuzz run of one target in CTest: every input of its seed corpus, then mutations of
# them up to a fixed number of inputs, with a fixed seed so that a run is repeatable. New inputs
# go to a scratch directory, never into the repository's corpus; a failing input is kept in the
# artifacts directory (its name is printed).
#   run_smoke.sh <fuzz binary> <corpus dir> <dictionary> <inputs> <artifacts dir>
set -eu
binary=$1 corpus=$2 dict=$3 runs=$4 artifacts=$5
mkdir -p "$artifacts"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dkim-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
set -- -seed=1 -runs="$runs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$(basename "$binary")-"
[ -f "$dict" ] && set -- "$@" -dict="$dict"
"$binary" "$@" "$scratch" "$corpus"
