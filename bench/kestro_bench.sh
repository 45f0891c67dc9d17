#!/bin/sh
# Whole-process benchmark of kestro (make bench).
#
# Times complete kestro runs, start to exit, each beside the floor: a static
# C program that only exits, started in the same pairs of runs (the order
# alternating), by bench/kestro_harness.c. Prints the medians, the median of
# the per-pair ratios to the floor, the peak resident set of each case and
# the SAM connections of one run, then the micro-benchmarks.
#
#   Cases: hint       "ABC", SAM absent: no socket directory (SAM not
#                     installed), and a directory without a socket (samd
#                     stopped)
#          full       a call on the last record of a 32,767-byte White
#                     Pages file, samd on the 1.5-million-licence database,
#                     every feature bit on: the two-column answer, three
#                     ways: from the answer table read in process, over one
#                     kept socket connection (a directory with the socket
#                     and no table), and with one connection per exchange
#                     (kestro_oneshot, the old client, against the same
#                     samd)
#          changed    a changed call: the old call's and the new call's
#                     answers
#          burst      64 kestro runs for different calls started at once,
#                     against 64 starts of the floor
#   and, beside them, a C program making the same system calls as the hint
#   and the full lookup with nothing in between (bench/kestro_syscalls.c).
#
# Environment:
#   BENCH_QUICK=1       20,000 licences and fewer runs, for a quick look
#   BENCH_RUNS=N        pairs of runs a case (default 2000, quick 300)
#   BENCH_BURST_RUNS=N  pairs of bursts (default 200, quick 30)
#   BENCH_LICENCES=N    licences in the generated ULS data
#   BENCH_MICRO=0       skip the Google Benchmark micro-benchmarks
#   KESTRO_BENCH_BUILD  the Release build directory (default build/bench)
#
# The ULS data, the samd database and the case directories are kept in
# build/bench-data/ and made again only when missing or when the scripts
# that make them change.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
quick=${BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then
  licences=${BENCH_LICENCES:-20000}
  runs=${BENCH_RUNS:-300}
  burst_runs=${BENCH_BURST_RUNS:-30}
  micro_time=0.05
else
  licences=${BENCH_LICENCES:-1500000}
  runs=${BENCH_RUNS:-2000}
  burst_runs=${BENCH_BURST_RUNS:-200}
  micro_time=0.5
fi
build=${KESTRO_BENCH_BUILD:-$root/build/bench}
data=$root/build/bench-data/licences-$licences
burst=64

say() { echo "kestro_bench: $*" >&2; }

# --- Build ------------------------------------------------------------------
say "building kestro, samd and the micro-benchmarks (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF \
  -DKESTRO_SANITIZE=OFF >/dev/null
cmake --build "$build" >/dev/null
kestro=$build/kestro
oneshot=$build/kestro_oneshot
samd=$build/samd/samd
if [ ! -x "$kestro" ] || [ ! -x "$oneshot" ] || [ ! -x "$samd" ]; then
  say "kestro or samd did not build"
  exit 1
fi

cc=${CC:-cc}
static=-static
if ! echo 'int main(void){return 0;}' | "$cc" -x c -static -o "$build/kestro_static_check" - 2>/dev/null; then
  say "no static C library: the floor is linked dynamically"
  static=
fi
"$cc" -O2 $static -o "$build/kestro_floor" "$root/bench/kestro_floor.c"
"$cc" -O2 -Wall -Wextra $static -o "$build/kestro_harness" "$root/bench/kestro_harness.c"
floor=$build/kestro_floor
"$cc" -O2 -Wall -Wextra $static -o "$build/kestro_syscalls" "$root/bench/kestro_syscalls.c"
harness=$build/kestro_harness
syscalls=$build/kestro_syscalls

# --- Data -------------------------------------------------------------------
stamp=$(cat "$root/bench/uls_generate.py" "$root/bench/kestro_prepare.py" | cksum)
if [ ! -f "$data/ready" ] || [ "$(cat "$data/ready")" != "$stamp" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  say "generating $licences ULS licences"
  python3 "$root/bench/uls_generate.py" "$data/uls" "$licences"
  python3 - "$data/counties.csv" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("zip,county\n")
    for z in range(1, 100000):
        f.write("%05d,COUNTY %d\n" % (z, z % 997))
PY
  say "importing them into samd"
  "$samd" import --db "$data/sam.db" --uls "$data/uls" --counties "$data/counties.csv" \
    >"$data/import.log" 2>&1 || { cat "$data/import.log"; exit 1; }
  say "preparing the cases"
  python3 "$root/bench/kestro_prepare.py" "$samd" "$data/sam.db" "$data/cases" "$burst"
  rm -rf "$data/uls"  # in the database now; 380 MB at 1.5 million licences
  echo "$stamp" >"$data/ready"
fi
cases=$data/cases
. "$cases/calls.sh"
in_db=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(\"SELECT value FROM meta WHERE key='licences'\").fetchone()[0])" "$data/sam.db")

# --- samd ---------------------------------------------------------------------
# $run holds samd's socket and its link to the answer table; $sock only a
# link to the socket; $stopped is a socket directory without a daemon;
# $nodir does not exist (no SAM installed).
run=$data/run
sock=$data/socket-only
stopped=$data/stopped
nodir=$data/no-samapi
rm -rf "$run" "$sock" "$stopped" "$nodir"
mkdir -m 700 "$run" "$sock" "$stopped"
SAMAPI_DIR=$run "$samd" serve --db "$data/sam.db" 2>"$data/serve.log" &
samd_pid=$!
trap 'kill $samd_pid 2>/dev/null; wait $samd_pid 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
i=0
while [ ! -S "$run/samapi-99.sock" ]; do
  i=$((i + 1))
  if [ $i -ge 600 ] || ! kill -0 $samd_pid 2>/dev/null; then
    cat "$data/serve.log"
    exit 1
  fi
  sleep 0.05
done
ln -s "$run/samapi-99.sock" "$sock/samapi-99.sock"
[ -L "$run/samapi-99.table" ] || { say "samd made no table link"; cat "$data/serve.log"; exit 1; }

# --- One checked run of each case -----------------------------------------------
# connections DIR SAMDIR TAIL: the SAM connections one run opens (strace),
# or "?"
connections() {
  if ! command -v strace >/dev/null 2>&1; then
    echo "?"
    return
  fi
  (cd "$1" && SAMAPI_DIR=$2 strace -f -qq -e trace=connect -o "$data/strace.out" \
    "${4:-$kestro}" "$3" </dev/null >/dev/null 2>&1)
  grep -c 'connect(' "$data/strace.out" || true
}

# check DIR REPLY TEXT...: the reply file holds every TEXT
check() {
  dir=$1 reply=$2
  shift 2
  for text in "$@"; do
    if ! grep -q -F "$text" "$dir/$reply"; then
      say "the reply $dir/$reply lacks \"$text\":"
      tr -d '\r' <"$dir/$reply" >&2
      exit 1
    fi
  done
}

hint_tail="@HINT <$user_call> *ABC"
full_tail="@FULL <$user_call> *$full_call"
changed_tail="@CHANGED <$user_call> *$changed_old"

hint_x=$(connections "$cases/hint" "$nodir" "$hint_tail")
check "$cases/hint" HINT.OUT "*** What ?" "WP ? for help"
stopped_x=$(connections "$cases/hint" "$stopped" "$hint_tail")
check "$cases/hint" HINT.OUT "*** What ?" "WP ? for help"
full_x=$(connections "$cases/full" "$run" "$full_tail")
check "$cases/full" FULL.OUT "SAM CallSign data" "Call     = $full_call" \
  "Old call = $full_previous" "Born     = " "First on = " "Expires  = " " County }" "Class    = "
cp "$cases/full/FULL.OUT" "$data/full-table.out"
kept_x=$(connections "$cases/full" "$sock" "$full_tail")
cmp -s "$cases/full/FULL.OUT" "$data/full-table.out" || { say "the socket's answer differs"; exit 1; }
each_x=$(connections "$cases/full" "$sock" "$full_tail" "$oneshot")
cmp -s "$cases/full/FULL.OUT" "$data/full-table.out" || { say "the old client's answer differs"; exit 1; }
changed_x=$(connections "$cases/changed" "$run" "$changed_tail")
check "$cases/changed" CHANGED.OUT "This call has been updated and the current data is:" \
  "Call     = $changed_old" "Call     = $changed_new" "Old call = $changed_old" \
  "SAM CallSign data"
first_burst=$(head -n 1 "$cases/burst/tails.txt")
burst_x=$(connections "$cases/burst" "$run" "$first_burst")
check "$cases/burst" B01.OUT "SAM CallSign data" "Born     = "
full_wp=$(cd "$cases/full" && ls WP/*.WP)

# --- Timing -----------------------------------------------------------------------
say "timing: $runs pairs a case, $burst_runs pairs of bursts of $burst"
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
# pair CASE SAMDIR PROGRAM ARG...: the harness's line for PROGRAM beside the floor
pair() {
  dir=$cases/$1 samdir=$2
  shift 2
  (cd "$dir" && SAMAPI_DIR=$samdir "$harness" pair "$runs" "$floor" "$@")
}
hint=$(pair hint "$nodir" "$kestro" "$hint_tail")
hint_stopped=$(pair hint "$stopped" "$kestro" "$hint_tail")
full=$(pair full "$run" "$kestro" "$full_tail")
full_kept=$(pair full "$sock" "$kestro" "$full_tail")
full_each=$(pair full "$sock" "$oneshot" "$full_tail")
changed=$(pair changed "$run" "$kestro" "$changed_tail")
bursts=$(cd "$cases/burst" && SAMAPI_DIR=$run "$harness" burst "$burst_runs" "$floor" "$kestro" tails.txt)
# The burst's replies must be the full answers, too.
for f in "$cases"/burst/B*.OUT; do check "$cases/burst" "$(basename "$f")" "SAM CallSign data"; done
[ "$(ls "$cases"/burst/B*.OUT | wc -l)" -eq "$burst" ] || { say "burst replies missing"; exit 1; }
# The same system calls without kestro: what they alone cost.
calls_hint=$(pair hint "$nodir" "$syscalls" CALLS.OUT - 1)
full_n=$each_x
[ "$full_n" = "?" ] && full_n=9
calls_full=$(pair full "$run" "$syscalls" CALLS.OUT "$full_wp" "$full_n")

# Peak resident sets, each of one run of its own (VmHWM at the exit).
rss() {
  dir=$cases/$1 samdir=$2
  shift 2
  (cd "$dir" && SAMAPI_DIR=$samdir "$harness" rss "$@") | sed -n 's/^rss_kb=//p'
}
floor_rss=$(rss hint "$nodir" "$floor")
hint_rss=$(rss hint "$nodir" "$kestro" "$hint_tail")
stopped_rss=$(rss hint "$stopped" "$kestro" "$hint_tail")
full_rss=$(rss full "$run" "$kestro" "$full_tail")
kept_rss=$(rss full "$sock" "$kestro" "$full_tail")
each_rss=$(rss full "$sock" "$oneshot" "$full_tail")
changed_rss=$(rss changed "$run" "$kestro" "$changed_tail")
burst_rss=0
while read -r tail; do
  kb=$(rss burst "$run" "$kestro" "$tail")
  [ "$kb" -gt "$burst_rss" ] && burst_rss=$kb
done <"$cases/burst/tails.txt"
calls_hint_rss=$(rss hint "$nodir" "$syscalls" CALLS.OUT - 3)
calls_full_rss=$(rss full "$run" "$syscalls" CALLS.OUT "$full_wp" "$full_n")

ms() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1000 }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.2f", kb / 1024 }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "NOT met") }'; }
format='%-24s %9s %9s %6s %12s %7s %5s  %s\n'
# row NAME HARNESS-LINE RSS-KB CONNECTIONS TARGET
row() {
  printf "$format" "$1" "$(ms "$(field "$2" case_us)")" "$(ms "$(field "$2" floor_us)")" \
    "$(field "$2" ratio)" "$(field "$2" ratio_q1)-$(field "$2" ratio_q3)" "$(mb "$3")" "$4" "$5"
}

out=$data/results.txt
{
  echo
  echo "kestro benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, Linux $(uname -r)"
  echo "samd on $in_db licences; $runs pairs a case, $burst_runs pairs of bursts of $burst."
  echo "Median wall times; ratio: the median of the per-pair ratios to the floor."
  echo
  printf "$format" case "kestro ms" "floor ms" ratio "ratio q1-q3" "RSS MB" conn target
  printf "$format" "floor (static C, exits)" "$(ms "$(field "$hint" floor_us)")" \
    "$(ms "$(field "$hint" floor_us)")" 1 - "$(mb "$floor_rss")" 0 ""
  row "hint, no SAM" "$hint" "$hint_rss" "$hint_x" \
    "<= 1.2: $(verdict "$(field "$hint" ratio)" 1.2)"
  row "hint, samd stopped" "$hint_stopped" "$stopped_rss" "$stopped_x" ""
  row "full lookup, table" "$full" "$full_rss" "$full_x" \
    "<= 1.35: $(verdict "$(field "$full" ratio)" 1.35); RSS < 4 MB: $(verdict "$full_rss" 4095)"
  row "full, one connection" "$full_kept" "$kept_rss" "$kept_x" \
    "<= 2.7: $(verdict "$(field "$full_kept" ratio)" 2.7)"
  row "full, conn. per exchange" "$full_each" "$each_rss" "$each_x" ""
  row "changed call, table" "$changed" "$changed_rss" "$changed_x" ""
  row "burst of $burst, table" "$bursts" "$burst_rss" "$burst_x" ""
  echo "The same system calls without kestro (bench/kestro_syscalls.c):"
  row "  calls of the hint" "$calls_hint" "$calls_hint_rss" 0 ""
  row "  calls, old full lookup" "$calls_full" "$calls_full_rss" "$full_n" ""
  echo
  echo "burst: the wall time of all $burst runs, from the first start to the last exit."
  echo "conn: SAM connections one run opens; the table path opens none. RSS: peak resident"
  echo "set (VmHWM) of one run, read at its exit; for the burst the largest of the $burst."
} | tee "$out"

# --- Micro-benchmarks -----------------------------------------------------------------
if [ "${BENCH_MICRO:-1}" != 0 ]; then
  if [ -x "$build/bench/kestro_micro" ]; then
    echo
    "$build/bench/kestro_micro" --benchmark_min_time="$micro_time" | tee -a "$out"
  else
    say "Google Benchmark is not installed: no micro-benchmarks (Debian: libbenchmark-dev)"
  fi
fi
say "results kept in $out"
