#!/bin/sh
# Runs as root inside a scratch Debian root (tools/package_test.sh makes it):
# installs the package with dpkg -i and checks it the way a sysop uses it,
# then upgrades, removes and purges it.
# Usage: package_check.sh PACKAGE.deb UPGRADE.deb VERSION
set -eu
deb=$1 upgrade=$2 version=$3
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "package: $*"; }

step "dpkg -i $(basename "$deb")"
dpkg -i "$deb"

step "the programs run from /usr/bin and /usr/sbin"
[ -x /usr/bin/kestro ] || fail "no /usr/bin/kestro"
[ -x /usr/sbin/samd ] || fail "no /usr/sbin/samd"
for program in $(dpkg -L kestro | grep -E '^/usr/s?bin/.'); do
  out=$("$program" --version 2>&1) || fail "$program --version failed: $out"
  [ "$out" = "$(basename "$program") $version (Kestro)" ] || fail "$program --version: $out"
done

step "every page is found by man -w"
pages=$(dpkg -L kestro | sed -n 's|^/usr/share/man/man[1-9]/\(.*\)\.\([1-9]\)\.gz$|\2 \1|p')
[ -n "$pages" ] || fail "the package has no man pages"
echo "$pages" | while read -r section name; do
  man -w "$section" "$name" >/dev/null || echo "FAIL: man -w $section $name" >&2
done 2>&1 | tee /tmp/man.log
if [ -s /tmp/man.log ]; then fail "man -w"; fi

step "systemd-analyze verify accepts every unit"
units=$(dpkg -L kestro | grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer)$' || true)
[ -n "$units" ] || fail "the package has no systemd units"
for unit in $units; do
  if ! out=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify $unit: $out"
  fi
done

step "the system users, /var/lib/samd, the units enabled"
for user in samd kestro; do
  getent passwd $user >/dev/null || fail "no user $user"
done
[ -L /etc/systemd/system/multi-user.target.wants/samd.service ] || fail "samd.service is not enabled"
for unit in sockets.target.wants/kestro-session.socket sockets.target.wants/kestro-callbook.socket \
  timers.target.wants/samd-update.timer; do
  [ ! -e /etc/systemd/system/$unit ] || fail "${unit#*/} is enabled; the sysop enables it"
done
# The maintainer scripts know every unit but a template (debian/rules and
# debian/prerm name each).
for unit in $units; do
  name=$(basename "$unit")
  case $name in *@.service) continue ;; esac
  cat /var/lib/dpkg/info/kestro.postinst /var/lib/dpkg/info/kestro.prerm | grep -qF "$name" ||
    fail "the maintainer scripts do not handle $name: name it in debian/rules and debian/prerm"
done
for user in samd kestro; do
  [ "$(stat -c %U:%a /var/lib/$user 2>/dev/null)" = "$user:755" ] ||
    fail "/var/lib/$user is $(stat -c %U:%a /var/lib/$user 2>&1), not $user:755"
done

step "the first import, as the README gives it, and kestro answering from it"
examples=/usr/share/doc/kestro/examples
runuser -u samd -- samd import --db /var/lib/samd/sam.db --uls $examples/uls \
  --counties $examples/uls/counties.csv
mkdir -p /tmp/bbs && cp -R $examples/KESTRO.CFG $examples/help $examples/wp /tmp/bbs/
mkdir -m 0700 /tmp/samapi
SAMAPI_DIR=/tmp/samapi samd serve --db /var/lib/samd/sam.db 2>/tmp/samd.log &
samd_pid=$!
i=0
while [ ! -S /tmp/samapi/samapi-99.sock ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
(cd /tmp/bbs && SAMAPI_DIR=/tmp/samapi /usr/bin/kestro @R1 '<N0USR>' '*Q1ABC' </dev/null)
kill -TERM $samd_pid
wait $samd_pid || fail "samd serve: $(cat /tmp/samd.log)"
grep -q 'SAM CallSign data' /tmp/bbs/R1.OUT 2>/dev/null || fail "kestro's answer has no SAM data"
grep -q 'Q1ABC' /tmp/bbs/R1.OUT 2>/dev/null || fail "kestro's answer lacks the call"

step "every file is where the README's table says"
zcat /usr/share/doc/kestro/README.md.gz |
  sed -n '/^### Where the package puts its files/,/^#/p' |
  grep -oE '^\| `/[^`]*`' | sed 's/^| `//; s/`$//' >/tmp/readme-paths
[ -s /tmp/readme-paths ] || fail "no paths in the README's table"
while read -r path; do
  [ -e "$path" ] || fail "the README names $path, which is not there"
done </tmp/readme-paths
# ... and the table names every program, page, unit and conffile.
dpkg -L kestro | grep -E '^/usr/s?bin/.|^/usr/share/man/|^/(usr/)?lib/systemd/|^/etc/' |
  while read -r path; do
    [ -d "$path" ] || grep -qxF "$path" /tmp/readme-paths || echo "FAIL: the README's table lacks $path"
  done >/tmp/readme-missing
if [ -s /tmp/readme-missing ]; then fail "$(cat /tmp/readme-missing)"; fi

step "upgrade: a changed conffile is kept"
conffiles=$(dpkg-query -W -f '${Conffiles}' kestro | awk 'NF { print $1 }')
[ -n "$conffiles" ] || fail "the package has no conffiles"
for f in $conffiles; do echo "# changed by the sysop" >>"$f"; done
dpkg -i --force-confdef --force-confold "$upgrade"
[ "$(dpkg-query -W -f '${Version}' kestro)" != "$version" ] || fail "the upgrade did not happen"
for f in $conffiles; do
  tail -n 1 "$f" | grep -qx '# changed by the sysop' || fail "the upgrade replaced the changed $f"
done
[ -f /var/lib/samd/sam.db ] || fail "the upgrade lost /var/lib/samd/sam.db"

step "remove: no program is left, the data and conffiles stay"
files=$(dpkg -L kestro | while read -r f; do [ -d "$f" ] || echo "$f"; done)
dpkg -r kestro
for f in $files; do
  case " $(echo $conffiles) " in
    *" $f "*) [ -f "$f" ] || fail "remove deleted the conffile $f" ;;
    *) [ ! -e "$f" ] || fail "remove left $f" ;;
  esac
done
[ -f /var/lib/samd/sam.db ] || fail "remove deleted /var/lib/samd/sam.db"
[ -d /var/lib/kestro ] || fail "remove deleted /var/lib/kestro"

step "purge: the data and conffiles go"
dpkg -P kestro
[ ! -e /var/lib/samd ] || fail "purge left /var/lib/samd"
[ ! -e /var/lib/kestro ] || fail "purge left /var/lib/kestro"
for f in $conffiles; do [ ! -e "$f" ] || fail "purge left $f"; done

if [ $failures -gt 0 ]; then
  echo "package: $failures failures" >&2
  exit 1
fi
step "all checks passed"
