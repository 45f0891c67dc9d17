#!/bin/sh
# Runs kestro on the bundled sample files, the way a BBS would, and prints
# each reply. Usage: examples/demo.sh BUILD_DIR
set -eu
build=$(cd "${1:-build/release}" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$examples/KESTRO.CFG" "$examples/help" "$examples/wp" "$work/" 2>/dev/null || true
cd "$work"

# --- SAM daemon start (filled in when samd is present) ---
# --- SAM daemon end ---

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
ask @demo3 "<N0USR>" "*INFO"
ask @demo4 "<N0USR>" "*ABC"
# --- lookups ---
ask @demo5 "<N0USR>" "*N0CALL"
ask @demo6 "<N0USR>" "*Q1ABC"
ask @demo7 "<N0USR>" "*Q1ABD"
# More words after the call: the request keeps its trailing blank, so only a
# record whose call is followed by a blank in a file named without a letter
# (wp/7.WP) would match; there is none, and the answer says so.
ask @demo8 "<N0USR>" "*Q9ASK" "PLEASE"
