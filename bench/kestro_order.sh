#!/bin/sh
# Writes kestro/hot_functions.txt: the functions kestro's runs execute, in
# the order they first meet them. The kestro link lays them out together at
# the start of its code (kestro/CMakeLists.txt), so that a run faults in a
# few pages of code rather than pages all over the binary.
#
#   sh bench/kestro_order.sh
#
# Traces whole runs instruction by instruction (bench/kestro_trace.c) on
# the benchmark's cases: a hint without SAM, a full lookup and a changed
# call from the answer table, help, info, a call SAM knows and the White
# Pages do not, and a run whose reply cannot be made (the first throw).
# Needs the cases and the answer table of bench/kestro_bench.sh (run it
# first; BENCH_QUICK=1 is enough) and a build of kestro in build/bench.
# Run it again when the code a run executes changes much: names missing from
# the list are laid out as before, and names no longer in the code are
# skipped.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRO_BENCH_BUILD:-$root/build/bench}
kestro=$build/kestro
data=$(ls -d "$root"/build/bench-data/licences-* 2>/dev/null | head -n 1)
say() { echo "kestro_order: $*" >&2; }
if [ ! -x "$kestro" ] || [ -z "$data" ] || [ ! -f "$data/sam.db.table" ]; then
  say "run bench/kestro_bench.sh first (BENCH_QUICK=1 will do)"
  exit 1
fi
cc=${CC:-cc}
"$cc" -O2 -Wall -Wextra -o "$build/kestro_trace" "$root/bench/kestro_trace.c"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/samapi"
ln -s "$data/sam.db.table" "$work/samapi/samapi-99.table"
cp -R "$data/cases" "$work/cases"
. "$work/cases/calls.sh"
addresses=$work/addresses
# run CASE SAMDIR TAIL
run() {
  (cd "$work/cases/$1" && SAMAPI_DIR=$2 "$build/kestro_trace" "$addresses" "$kestro" "$3")
}
run hint "$work/none" "@HINT <$user_call> *ABC"
run full "$work/samapi" "@FULL <$user_call> *$full_call"
run changed "$work/samapi" "@CHANGED <$user_call> *$changed_old"
run full "$work/samapi" "@HELP <$user_call> *?"
run full "$work/samapi" "@INFO <$user_call> *I"
run hint "$work/samapi" "@NONE <$user_call> *$full_call"
run full "$work/samapi" "@NODIR/R <$user_call> *$full_call"

nm -n -S "$kestro" >"$work/symbols"
list=$root/kestro/hot_functions.txt
{
  echo "# The functions kestro's runs execute, in the order met: made by"
  echo "# bench/kestro_order.sh, read by the kestro link (kestro/CMakeLists.txt)."
  python3 -c '
import bisect, sys
symbols = []
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) == 4 and parts[2] in "tTwWi":
        symbols.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
symbols.sort()
starts = [s[0] for s in symbols]
seen = set()
for line in sys.stdin:
    address = int(line, 16)
    i = bisect.bisect_right(starts, address) - 1
    if i < 0 or address >= symbols[i][0] + symbols[i][1]:
        continue
    name = symbols[i][2]
    if name not in seen:
        seen.add(name)
        print(name)
' "$work/symbols" <"$addresses"
} >"$list.new"
mv "$list.new" "$list"
say "$(grep -vc '^#' "$list") functions in $list"
