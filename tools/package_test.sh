#!/bin/sh
# Installs the package that tools/package.sh built into a scratch Debian root
# and checks it there (tools/package_check.sh): install, the programs, the
# pages, the units, the first import, Debian's FBB set up and asked through
# the README's FBB section, the rights of the BBSs' users, an upgrade,
# remove and purge. The root is made by mmdebstrap from Debian's archive,
# for this machine's release, with the package's dependencies, man-db,
# adduser and fbb, and is deleted afterwards:
# nothing is installed on this machine. Needs root (chroot).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
version=$(dpkg-parsechangelog -S Version)
out=$root/build/package
deb=$out/kestro_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  echo "package_test.sh: no $deb; run make package first" >&2
  exit 1
fi
if [ "$(id -u)" != 0 ]; then
  echo "package_test.sh: needs root, for mmdebstrap --mode=root and chroot" >&2
  exit 1
fi

# The upgrade: the same files under a later version.
rm -rf "$out/upgrade" "$out/upgrade.deb"
dpkg-deb -R "$deb" "$out/upgrade"
sed -i "s/^Version: .*/Version: $version+upgrade1/" "$out/upgrade/DEBIAN/control"
dpkg-deb -b "$out/upgrade" "$out/upgrade.deb" >/dev/null
rm -rf "$out/upgrade"

# The first alternative of each dependency, without versions.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep . | paste -sd ,)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mmdebstrap --quiet --mode=root --variant=apt --include="$depends,man-db,adduser,fbb" \
  --customize-hook="copy-in $deb $out/upgrade.deb $root/tools/package_check.sh $root/tools/package_fbb_user.pl /tmp" \
  --customize-hook="chroot \"\$1\" sh /tmp/package_check.sh /tmp/$(basename "$deb") /tmp/upgrade.deb $version" \
  "$suite" /dev/null
