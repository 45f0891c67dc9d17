#!/bin/sh
# Builds LinBPQ (the tarball beside this script) into DIR/linbpq for the
# tests that run Kestro against the real node, once: a build newer than the
# tarball is kept. Without its build packages (tools/deps.sh installs them)
# it says so and exits 0, and the tests skip; under CI (CI set) that is a
# failure. Usage: build.sh DIR JOBS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build.sh DIR JOBS}
jobs=${2:-2}
tarball=$here/linbpq-225fbb1.tar.gz
cannot() {
  echo "linbpq: $*" >&2
  [ -z "${CI:-}" ] || exit 1
  rm -f "$out/linbpq"
  exit 0
}
[ "$out/linbpq" -nt "$tarball" ] && [ -x "$out/linbpq" ] && exit 0
for p in libminiupnpc-dev libpcap-dev libconfig-dev zlib1g-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || cannot "cannot build: $p is not installed (tools/deps.sh)"
done
rm -rf "$out/src"
mkdir -p "$out/src"
tar xzf "$tarball" -C "$out/src"
# The makefile's last step runs sudo setcap, which the tests do not need.
make -C "$out/src" -j"$jobs" nomqtt >"$out/build.log" 2>&1 || true
[ -x "$out/src/linbpq" ] || cannot "build failed, see $out/build.log"
cp "$out/src/linbpq" "$out/linbpq.new"
mv "$out/linbpq.new" "$out/linbpq"
rm -rf "$out/src"
