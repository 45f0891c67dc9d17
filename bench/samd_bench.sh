#!/bin/sh
# Benchmarks samd on synthetic ULS data: import time and peak memory beside
# sqlite3's own .import of the same three files, serving throughput and p99
# latency with 32 concurrent clients, lookup time at 10,000 and at COUNT
# licences, the memory of samd serve, and callbook searches on the socket
# (the worst allowed: a two-letter last name, a city alone, a call pattern
# with nothing fixed at its start) with the size of their indexes, and
# lookups and a narrow search beside 32 connections of the widest searches.
#
#   bench/samd_bench.sh [COUNT]      COUNT licences, default 1500000
#
# SAMD_BENCH_DIR (default $TMPDIR/samd-bench) keeps the generated data
# between runs; SAMD_BENCH_BUILD (default build-bench) is a Release build;
# SAMD_BENCH_IMPORT_RUNS (default 3) pairs of imports.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-1500000}
work=${SAMD_BENCH_DIR:-${TMPDIR:-/tmp}/samd-bench}
build=${SAMD_BENCH_BUILD:-$root/build-bench}
clients=32
seconds=10

if ! command -v sqlite3 >/dev/null 2>&1; then
  echo "samd_bench: installing the sqlite3 command-line program"
  apt-get update -qq && apt-get install -y -qq sqlite3 >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRO_TESTS=OFF -DKESTRO_SANITIZE=OFF >/dev/null
cmake --build "$build" --target samd samd_load >/dev/null
samd=$build/samd/samd
load=$build/samd/samd_load
mkdir -p "$work"

generate() {
  if [ ! -f "$work/uls-$1/calls.txt" ]; then
    echo "samd_bench: generating $1 licences"
    python3 "$root/bench/uls_generate.py" "$work/uls-$1" "$1"
  fi
}

# measure OUTPUT COMMAND...: runs COMMAND with its output in OUTPUT and
# prints "wall-seconds peak-RSS-in-MB" of it.
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
out = open(sys.argv[1], "w")
t = time.monotonic()
p = subprocess.Popen(sys.argv[2:], stdout=out, stderr=subprocess.STDOUT,
                     stdin=subprocess.DEVNULL)
_, status, usage = os.wait4(p.pid, 0)
elapsed = time.monotonic() - t
if status != 0:
    sys.exit("samd_bench: %s failed; see %s" % (sys.argv[2], sys.argv[1]))
print("%.2f %.0f" % (elapsed, usage.ru_maxrss / 1024))
PY
}

sqlite_import() {
  db=$1
  dir=$2
  cols() { i=1; s=c1; while [ $i -lt "$1" ]; do i=$((i + 1)); s="$s,c$i"; done; echo "$s"; }
  cat >"$work/sqlite-import.sql" <<SQL
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
CREATE TABLE en($(cols 30));
CREATE TABLE am($(cols 18));
CREATE TABLE hd($(cols 51));
.separator "|" "\n"
.import $dir/EN.dat en
.import $dir/AM.dat am
.import $dir/HD.dat hd
SQL
  rm -f "$db"
  measure "$work/sqlite-import.log" sqlite3 -bail "$db" ".read $work/sqlite-import.sql"
}

# serve DB NAME: starts samd serve on a private directory; sets $pid and
# $socket.
serve() {
  run=$work/run-$2
  rm -rf "$run"
  mkdir -m 700 "$run"
  SAMAPI_DIR=$run "$samd" serve --db "$1" 2>"$work/serve-$2.log" &
  pid=$!
  socket=$run/samapi-99.sock
  i=0
  while [ ! -S "$socket" ]; do
    i=$((i + 1))
    [ $i -lt 600 ] || { cat "$work/serve-$2.log"; exit 1; }
    sleep 0.1
  done
}

field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

generate "$count"
generate 10000

# The import and sqlite3's .import of the same files, in alternating pairs
# (the order swapped from pair to pair); the medians, and the median of the
# per-pair ratios.
import_runs=${SAMD_BENCH_IMPORT_RUNS:-3}
echo "samd_bench: importing $count licences, $import_runs pairs beside sqlite3 .import"
import_all= sqlite_all= ratio_all= import_mb=0 sqlite_mb=0
i=0
while [ $i -lt "$import_runs" ]; do
  rm -f "$work/big.db" "$work/big.db.table"
  if [ $((i % 2)) = 0 ]; then
    set -- $(measure "$work/import.log" "$samd" import --db "$work/big.db" --uls "$work/uls-$count")
    a=$1 a_mb=$2
    set -- $(sqlite_import "$work/plain.db" "$work/uls-$count")
    b=$1 b_mb=$2
  else
    set -- $(sqlite_import "$work/plain.db" "$work/uls-$count")
    b=$1 b_mb=$2
    set -- $(measure "$work/import.log" "$samd" import --db "$work/big.db" --uls "$work/uls-$count")
    a=$1 a_mb=$2
  fi
  import_all="$import_all $a" sqlite_all="$sqlite_all $b"
  ratio_all="$ratio_all $(python3 -c "print('%.3f' % ($a / $b))")"
  import_mb=$a_mb sqlite_mb=$b_mb
  i=$((i + 1))
done
median() { python3 -c "import statistics, sys; print('%.2f' % statistics.median(map(float, sys.argv[1:])))" "$@"; }
import_s=$(median $import_all)
sqlite_s=$(median $sqlite_all)
import_ratio=$(median $ratio_all)
indexes=$(python3 -c "import sqlite3, sys; print(', '.join(r[0] for r in sqlite3.connect(sys.argv[1]).execute(\"SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name\")))" "$work/big.db")
"$samd" import --db "$work/small.db" --uls "$work/uls-10000" >/dev/null

echo "samd_bench: serving $count licences to $clients clients for $seconds s"
serve "$work/big.db" big
busy=$("$load" exchange "$socket" "$work/uls-$count/calls.txt" $clients $seconds)
kept=$("$load" exchange "$socket" "$work/uls-$count/calls.txt" $clients $seconds kept)
big_one=$("$load" exchange "$socket" "$work/uls-$count/calls.txt" 1 5)
# The generator's names and cities are few: "S PR" (PRETEND, PROXY) and
# "S ,,TE" (TESTVILLE) match an eighth of all licences and more.
search_last=$("$load" search "$socket" 500 "S PR")
search_city=$("$load" search "$socket" 500 "S ,,TE")
search_pattern=$("$load" search "$socket" 500 "???ABC")
# A crowd: $clients connections each sending batches of ten of the widest
# searches ("S S,A,T,Z,1" and the like, each near its 1.5 s budget), while
# lookups and narrow searches ("S SAMPLE") on fresh connections are timed.
echo "samd_bench: $clients connections of the widest searches for $seconds s"
crowd=$("$load" crowd "$socket" "$work/uls-$count/calls.txt" $clients $seconds) || true
rss_kb=$(sed -n 's/^VmRSS:[^0-9]*\([0-9]*\).*/\1/p' /proc/$pid/status)
hwm_kb=$(sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' /proc/$pid/status)
kill -TERM $pid
wait $pid || true

serve "$work/small.db" small
small_one=$("$load" exchange "$socket" "$work/uls-10000/calls.txt" 1 5)
kill -TERM $pid
wait $pid || true

big_in=$("$load" lookup "$work/big.db" "$work/uls-$count/calls.txt" 300000)
small_in=$("$load" lookup "$work/small.db" "$work/uls-10000/calls.txt" 300000)

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo
echo "samd benchmark, $count licences, $(nproc) cores, $(date -u +%Y-%m-%d)"
echo "  import:             ${import_s} s, peak ${import_mb} MB (median of $import_runs; runs:$import_all)"
echo "                      indexes made: $indexes"
echo "  sqlite3 .import:    ${sqlite_s} s, peak ${sqlite_mb} MB (plain tables; runs:$sqlite_all)"
echo "  import / .import:   $import_ratio (median of the per-pair ratios; target < 0.6)"
echo "  serving, $clients clients: $(field "$busy" rate) exchanges/s, p50 $(field "$busy" p50_us) us, p99 $(field "$busy" p99_us) us, max $(field "$busy" max_us) us, failures $(field "$busy" failures)"
echo "  serving, $clients persistent clients: $(field "$kept" rate) exchanges/s, p50 $(field "$kept" p50_us) us, p99 $(field "$kept" p99_us) us, max $(field "$kept" max_us) us, failures $(field "$kept" failures)"
echo "  one client:         $(field "$big_one" mean_us) us an exchange at $count, $(field "$small_one" mean_us) us at 10000 (ratio $(ratio "$(field "$big_one" mean_us)" "$(field "$small_one" mean_us)"))"
echo "  in-process lookup:  $(field "$big_in" us_per_lookup) us at $count, $(field "$small_in" us_per_lookup) us at 10000 (ratio $(ratio "$(field "$big_in" us_per_lookup)" "$(field "$small_in" us_per_lookup)"))"
index_mb=$(sqlite3 "$work/big.db" "SELECT SUM(pgsize) / 1048576 FROM dbstat WHERE name LIKE 'search_%'")
db_mb=$(($(stat -c %s "$work/big.db") / 1048576))
echo "  search \"S PR\":      p50 $(field "$search_last" p50_ms) ms, p99 $(field "$search_last" p99_ms) ms, max $(field "$search_last" max_ms) ms, failures $(field "$search_last" failures)"
echo "  search \"S ,,TE\":    p50 $(field "$search_city" p50_ms) ms, p99 $(field "$search_city" p99_ms) ms, max $(field "$search_city" max_ms) ms, failures $(field "$search_city" failures)"
echo "  search \"???ABC\":    p50 $(field "$search_pattern" p50_ms) ms, p99 $(field "$search_pattern" p99_ms) ms, max $(field "$search_pattern" max_ms) ms (the first reads the call list), failures $(field "$search_pattern" failures)"
echo "  beside $clients connections of the widest searches: lookup p50 $(field "$crowd" lookup_p50_ms) ms, p99 $(field "$crowd" lookup_p99_ms) ms (target <= 5), max $(field "$crowd" lookup_max_ms) ms, failures $(field "$crowd" lookup_failures) of $(field "$crowd" lookup)"
echo "                      search \"S SAMPLE\" p50 $(field "$crowd" narrow_p50_ms) ms, p99 $(field "$crowd" narrow_p99_ms) ms (target <= 100), max $(field "$crowd" narrow_max_ms) ms, failures $(field "$crowd" narrow_failures) of $(field "$crowd" narrow)"
echo "                      wide searches answered $(field "$crowd" hostile_answers) ($(field "$crowd" hostile_too_wide) too wide), connections closed unanswered $(field "$crowd" hostile_lost)"
echo "  search indexes:     ${index_mb} MB of the ${db_mb} MB database; the answer table is unchanged"
echo "  samd serve memory:  RSS $((rss_kb / 1024)) MB after the load, peak $((hwm_kb / 1024)) MB"
