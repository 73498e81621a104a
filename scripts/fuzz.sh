#!/bin/sh
# A long fuzz campaign: builds the fuzz targets (clang, ASan + UBSan, in build-fuzz/) and runs each
# target named (all by default) for a given time with a given number of jobs, at the lowest
# priority. Findings do not stop a target: each is kept and the run goes on.
#   scripts/fuzz.sh [-t seconds per target] [-j jobs per target] [-p targets at once] [target ...]
# Defaults: 600 seconds, 1 job, 1 target at a time. A target's working corpus (seeded from
# fuzz/<name>_corpus), findings and log are in build-fuzz/campaign/<name>/. At the end each
# target's executions, coverage (cov, ft) and findings are printed.
set -eu
cd "$(dirname "$0")/.."

seconds=600 jobs=1 parallel=1
while getopts t:j:p: option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    p) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-j jobs] [-p targets at once] [target ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DDKIM_FUZZ=ON \
  -DDKIM_BUILD_TESTS=OFF -DDKIM_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 8 --target dkim_fuzzers >/dev/null

if [ $# -eq 0 ]; then
  # Every target this build has (some depend on optional parts, such as the DNS companion).
  set -- $(for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] && basename "$target" | sed 's/^fuzz_//'
  done)
fi

# One target: fork mode with `jobs` workers, every finding kept, for `seconds`.
run_target() {
  name=$1
  dir=$build/campaign/$name
  mkdir -p "$dir/corpus" "$dir/findings"
  dict=""
  [ -f "fuzz/$name.dict" ] && dict="-dict=fuzz/$name.dict"
  # shellcheck disable=SC2086
  nice -n 19 "$build/fuzz/fuzz_$name" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 $dict \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "fuzz/${name}_corpus" >"$dir/log" 2>&1 || true
}

running=0
for name in "$@"; do
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  echo "fuzzing $name for ${seconds}s with $jobs job(s)"
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait
    running=0
  fi
done
wait

printf '\n%-16s %12s %8s %8s %8s\n' target executions cov ft findings
for name in "$@"; do
  dir=$build/campaign/$name
  # Fork mode prints "#<executions>: cov: <n> ft: <n> ..." as it goes; the last one counts.
  stats=$(grep -a '^#[0-9]*: cov:' "$dir/log" | tail -n 1)
  execs=$(echo "$stats" | sed -n 's/^#\([0-9]*\):.*/\1/p')
  cov=$(echo "$stats" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$stats" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  findings=$(find "$dir/findings" -type f | wc -l)
  printf '%-16s %12s %8s %8s %8s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings"
done
