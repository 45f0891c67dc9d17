#!/bin/sh
# Runs kestro on the bundled sample files, the way a BBS would, and prints
# each reply. Usage: examples/demo.sh BUILD_DIR
set -eu
build=$(cd "${1:-build/release}" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-demo-XXXXXX")
samd_pid=
cleanup() {
  if [ -n "$samd_pid" ]; then
    kill -TERM "$samd_pid" 2>/dev/null || true
    wait "$samd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp -R "$examples/KESTRO.CFG" "$examples/help" "$examples/wp" "$work/" 2>/dev/null || true
cd "$work"

# The SAM CallSign database: import the sample licence files and serve them
# on a private socket directory.
echo "=== samd import"
"$build/samd/samd" import --db "$work/sam.db" --uls "$examples/uls" \
  --counties "$examples/uls/counties.csv"
unset SAMAPI
SAMAPI_DIR=$work/samapi
export SAMAPI_DIR
mkdir -m 0700 "$SAMAPI_DIR"
"$build/samd/samd" serve --db "$work/sam.db" 2>"$work/samd.log" &
samd_pid=$!
i=0
while [ ! -S "$SAMAPI_DIR/samapi-99.sock" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$samd_pid" 2>/dev/null; then
    cat "$work/samd.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo

ask() {
  echo "=== kestro $*"
  "$build/kestro" "$@" </dev/null
  reply=$(printf '%s' "$1" | sed 's/^.*@//' | tr 'a-z' 'A-Z')
  if [ -f "$reply.OUT" ]; then
    tr -d '\r' < "$reply.OUT"
  else
    echo "(no reply file)"
  fi
  echo
}

ask @demo1 "<N0USR>" "*"
ask @demo2 "<N0USR>" "*HELP"
# A user whose call SAM knows is greeted by first name.
ask @demo3 "<QA1AAA>" "*INFO"
ask @demo4 "<N0USR>" "*ABC"
# White Pages only (SAM does not know the call).
ask @demo5 "<N0USR>" "*N0CALL"
# White Pages and SAM side by side.
ask @demo6 "<N0USR>" "*Q1ABC"
# Not on file in the White Pages, nor in SAM.
ask @demo7 "<N0USR>" "*Q1ABD"
# Not in the White Pages, but SAM knows it: the SAM block.
ask @demo9 "<N0USR>" "*QA1CLB"
# A changed call: the old call's answer, the notice, the new call's answer.
ask @demo10 "<N0USR>" "*Q2BBC"
# More words after the call: the request keeps its trailing blank, so only a
# record whose call is followed by a blank in a file named without a letter
# (wp/7.WP) would match; there is none, and the answer says so.
ask @demo8 "<N0USR>" "*Q9ASK" "PLEASE"
