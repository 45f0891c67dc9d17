#!/bin/sh
# Builds the Debian package from the working tree in build/package/ with
# dpkg-buildpackage -us -uc -b, then checks it with lintian, which fails on
# any error or warning (debian/kestro.lintian-overrides names the one
# deliberate exception). Extra arguments go to dpkg-buildpackage;
# DEB_BUILD_OPTIONS is honoured (nocheck: no tests in the package build),
# and JOBS, when set, gives its parallel= unless that says otherwise.
set -eu
cd "$(dirname "$0")/.."
case " ${DEB_BUILD_OPTIONS:-} " in
  *" parallel="*) ;;
  *) [ -z "${JOBS:-}" ] || DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$JOBS" ;;
esac
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-}"
version=$(dpkg-parsechangelog -S Version)
out=build/package
tree=$out/kestro-$version
rm -rf "$out"
mkdir -p "$tree"
# The files git knows or would add: no build output or stray files.
git ls-files -z -co --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$tree"
(cd "$tree" && dpkg-buildpackage -us -uc -b "$@")
lintian --fail-on error,warning --display-info --pedantic "$out/kestro_${version}_$(dpkg --print-architecture).changes"
ls "$out"/*.deb
