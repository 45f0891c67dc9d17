#!/bin/sh
# Runs each fuzz target (BUILD_DIR/fuzz/fuzz_*) for a bounded time.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -eu
build=$1
seconds=$2
src=$(cd "$(dirname "$0")" && pwd)
findings="$build/findings"
mkdir -p "$findings"
status=0
for exe in "$build"/fuzz/fuzz_*; do
  name=${exe##*/fuzz_}
  work="$build/corpus-$name"
  mkdir -p "$work"
  # The committed seeds stay as they are; new inputs go to the work corpus.
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$name-" -print_final_stats=1 \
      "$work" "$src/corpus/$name" >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz_$name: FINDING (see $build/fuzz-$name.log and $findings)"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$name.log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$build/fuzz-$name.log" | tail -1 | grep -o '[0-9]*' || echo 0)
  echo "fuzz_$name: $runs runs in ${seconds}s ($((runs / seconds))/s), coverage $cov edges"
done
exit $status
