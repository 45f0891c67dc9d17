#!/bin/sh
# Installs the Debian packages a make target needs beyond the base
# toolchain, gtest and SQLite (as root), or prints the command to run.
# Usage: tools/deps.sh [build|package|package-test]
#   build (default): the build's libraries; the tests' python3, and fbb and
#     LinBPQ's build packages for the real-host tests
#   package: debian/control's Build-Depends, dpkg-dev and lintian
#   package-test: mmdebstrap, which makes the scratch Debian roots, and
#     dpkg-dev (dpkg-parsechangelog)
set -eu
cd "$(dirname "$0")/.."
what=${1:-build}

# The packages of the list that are not installed.
missing() {
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || printf ' %s' "$pkg"
  done
}

install() {  # install PACKAGE...: as root, or name them and fail
  if [ "$(id -u)" != 0 ]; then
    echo "deps: missing packages; run as root: apt-get install -y $*" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "$@"
}

case $what in
  build)
    build=$(missing pkg-config libconfig-dev libzip-dev libcurl4-openssl-dev libmicrohttpd-dev \
      nlohmann-json3-dev)
    # Tests that run against the real FBB skip, with a message, without it; so
    # do those against the real LinBPQ without the packages it builds with.
    tests=$(missing fbb libminiupnpc-dev libpcap-dev zlib1g-dev)
    # samd's fetch tests serve their files with Python's HTTP server.
    tests="$tests$(missing python3)"
    # kestro links without lld too, its code laid out as it comes.
    tests="$tests$(missing lld)"
    # The by-hand listener of docs/hosts.md, which the session tests run.
    tests="$tests$(missing socat)"
    # kestro-web's browser test drives Debian's Chromium headless.
    tests="$tests$(missing chromium chromium-driver)"
    [ -z "$build$tests" ] && exit 0
    # shellcheck disable=SC2086
    install $build $tests || [ -z "$build" ]
    ;;
  package)
    tools=$(missing dpkg-dev lintian)
    # shellcheck disable=SC2086
    [ -z "$tools" ] || install $tools
    # The unmet Build-Depends (virtual names such as debhelper-compat
    # included), without their versions.
    unmet=$(dpkg-checkbuilddeps 2>&1 | sed -n 's/.*Unmet build dependencies: //p' |
      sed 's/([^)]*)//g; s/|[^ ]*//g')
    # shellcheck disable=SC2086
    [ -z "$unmet" ] || install $unmet
    ;;
  package-test)
    tools=$(missing mmdebstrap dpkg-dev)
    # shellcheck disable=SC2086
    [ -z "$tools" ] || install $tools
    ;;
  *)
    echo "usage: tools/deps.sh [build|package|package-test]" >&2
    exit 2
    ;;
esac
