#!/bin/sh
# Installs the Debian packages the build and the tests need beyond the base
# toolchain, gtest and SQLite (as root), or prints the command to run.
# Usage: tools/deps.sh
set -eu
build="pkg-config libconfig-dev libzip-dev libcurl4-openssl-dev"
# Tests that run against the real FBB skip, with a message, without it; so
# do those against the real LinBPQ without the packages it builds with.
tests="fbb libminiupnpc-dev libpcap-dev zlib1g-dev"
missing=
for pkg in $build $tests; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq $missing
  exit 0
fi
echo "deps: missing packages; run: sudo apt-get install -y$missing" >&2
for pkg in $build; do
  case " $missing " in *" $pkg "*) exit 1 ;; esac
done
