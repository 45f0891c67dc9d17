#!/bin/sh
# Builds the package as the README says, in a bare Debian root that has only
# git and make, so that whatever the build and its tests need must come from
# tools/deps.sh and debian/control's Build-Depends: `make package` there,
# with the caller's DEB_BUILD_OPTIONS (the tests run unless they say
# nocheck). Then installs that package into a scratch Debian root and checks
# it there (tools/package_check.sh): install, the programs, the pages, the
# units, the first import, Debian's FBB set up as docs/hosts.md says and asked
# through the README's PG and mail-server sections, the maintenance script,
# the rights of the BBSs' users, an upgrade, remove and purge.
# Both roots are made by mmdebstrap from Debian's archive, for this machine's
# release (the second with the package's dependencies, man-db, adduser and
# fbb), and are deleted afterwards: nothing is installed on this machine.
# Needs root (chroot).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
version=$(dpkg-parsechangelog -S Version)
out=$root/build/package-test
if [ "$(id -u)" != 0 ]; then
  echo "package_test.sh: needs root, for mmdebstrap --mode=root and chroot" >&2
  exit 1
fi
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
rm -rf "$out"
mkdir -p "$out/src" "$out/package"

# The files git knows or would add, as a clone of this tree would hold them.
git ls-files -z -co --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$out/src"
echo "package-test: make package in a bare $suite root with git and make (log: $out/build.log)"
start=$(date +%s)
build="cd /usr/src/kestro && git init -q && make package"
if ! mmdebstrap --quiet --mode=root --variant=apt --include=git,make \
  --customize-hook='mkdir -p "$1/usr/src/kestro"' \
  --customize-hook="sync-in $out/src /usr/src/kestro" \
  --customize-hook="chroot \"\$1\" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEB_BUILD_OPTIONS='${DEB_BUILD_OPTIONS:-}' ${JOBS:+JOBS=$JOBS} sh -c '$build' >$out/build.log 2>&1" \
  --customize-hook="sync-out /usr/src/kestro/build/package $out/package" \
  "$suite" /dev/null; then
  tail -n 60 "$out/build.log" >&2
  echo "package_test.sh: make package failed in the bare root (log: $out/build.log)" >&2
  exit 1
fi
echo "package-test: built in $(($(date +%s) - start)) s"
deb=$out/package/kestro_${version}_$(dpkg --print-architecture).deb

# The upgrade: the same files under a later version.
rm -rf "$out/upgrade" "$out/upgrade.deb"
dpkg-deb -R "$deb" "$out/upgrade"
sed -i "s/^Version: .*/Version: $version+upgrade1/" "$out/upgrade/DEBIAN/control"
dpkg-deb -b "$out/upgrade" "$out/upgrade.deb" >/dev/null
rm -rf "$out/upgrade"

# The first alternative of each dependency, without versions.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep . | paste -sd ,)
mmdebstrap --quiet --mode=root --variant=apt --include="$depends,man-db,adduser,fbb" \
  --customize-hook="copy-in $deb $out/upgrade.deb $root/tools/package_check.sh $root/tools/package_fbb_user.pl /tmp" \
  --customize-hook="chroot \"\$1\" sh /tmp/package_check.sh /tmp/$(basename "$deb") /tmp/upgrade.deb $version" \
  "$suite" /dev/null
