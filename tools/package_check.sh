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
[ "$(stat -c %U:%a /var/lib/samd 2>/dev/null)" = "samd:755" ] ||
  fail "/var/lib/samd is $(stat -c %U:%a /var/lib/samd 2>&1), not samd:755"

step "the data directory: shared through the group kestro, its links to /etc/kestro"
for entry in /var/lib/kestro:root:kestro:3775 /var/lib/kestro/WP:root:kestro:2775; do
  path=${entry%%:*}
  [ "$(stat -c %n:%U:%G:%a "$path" 2>&1)" = "$entry" ] ||
    fail "$(stat -c '%n is %U:%G %a' "$path" 2>&1), not ${entry#*:}"
done
[ "$(readlink /var/lib/kestro/KESTRO.CFG)" = /etc/kestro/KESTRO.CFG ] ||
  fail "/var/lib/kestro/KESTRO.CFG does not link to /etc/kestro/KESTRO.CFG"
[ "$(readlink /var/lib/kestro/HELP)" = /etc/kestro/help ] ||
  fail "/var/lib/kestro/HELP does not link to /etc/kestro/help"
grep -qx 'workdir = /var/lib/kestro' /etc/kestro/kestro-pg.conf || fail "workdir is not set"

step "the first import, as the README gives it"
examples=/usr/share/doc/kestro/examples
runuser -u samd -- samd import --db /var/lib/samd/sam.db --uls $examples/uls \
  --counties $examples/uls/counties.csv

step "samd by hand, outside systemd, as docs/hosts.md gives it"
install -d -o samd -g samd -m 0755 /run/samapi
runuser -u samd -- samd serve --db /var/lib/samd/sam.db 2>/tmp/samd.log &
runuser_pid=$!
i=0
while [ ! -S /run/samapi/samapi-99.sock ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
# samd itself, runuser's child, is the one to stop.
samd_pid=$(cat /proc/$runuser_pid/task/$runuser_pid/children)
[ -S /run/samapi/samapi-99.sock ] || fail "samd serve made no socket: $(cat /tmp/samd.log)"

# The indented block of docs/hosts.md's section SECTION (its heading line)
# that holds TEXT, as a script.
hosts_block() {
  zcat -f /usr/share/doc/kestro/docs/hosts.md* | awk -v section="$1" -v text="$2" '
    $0 == section { in_section = 1; next }
    in_section && /^#/ { exit }
    in_section && /^    / { block = block substr($0, 5) "\n"; next }
    in_section { if (index(block, text)) { printf "%s", block; exit } block = "" }'
}

step "FBB set up as docs/hosts.md says: its commands as written, then the telnet port"
hosts_block '## FBB on Debian' 'xfbbd -i' >/tmp/hosts-fbb.sh
cat /tmp/hosts-fbb.sh
grep -q 'xfbbd -i' /tmp/hosts-fbb.sh || fail "docs/hosts.md's FBB set-up has no xfbbd -i"
# The last command, xfbbd -i, exits 2 when all is well.
status=0
sh -eu /tmp/hosts-fbb.sh >/tmp/xfbbd-init.log 2>&1 || status=$?
[ $status = 2 ] || fail "docs/hosts.md's FBB set-up exited $status: $(head -c 2000 /tmp/xfbbd-init.log)"
cmp -s /usr/share/doc/kestro/examples/fbb/port.sys /etc/ax25/fbb/port.sys ||
  fail "the FBB set-up did not copy the shipped port.sys"
# The one line docs/hosts.md says to change: the telnet port, here a free
# one on loopback.
port=$(perl -MIO::Socket::INET -e \
  'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport')
sed -i "s/^1 9 127.0.0.1 6300\$/1 9 127.0.0.1 $port/" /etc/ax25/fbb/port.sys
grep -qx "1 9 127.0.0.1 $port" /etc/ax25/fbb/port.sys ||
  fail "the shipped port.sys has no line \"1 9 127.0.0.1 6300\""
fbb_pid=
start_fbb() {
  (cd /var/lib/ax25/fbb && exec xfbbd -v -n >>/tmp/xfbbd.log 2>&1) &
  fbb_pid=$!
}
stop_fbb() {
  if [ -n "$fbb_pid" ]; then
    kill -TERM "$fbb_pid"
    wait "$fbb_pid" || true
  fi
  fbb_pid=
}
user=/tmp/package_fbb_user.pl
start_fbb
# Users who give their White Pages data at their first login.
perl $user "$port" Q1ABC --register Ann 'Sampleville QX' Q1BBS 99901 >/tmp/register.log ||
  fail "Q1ABC's first login: $(cat /tmp/register.log)"
perl $user "$port" Q1USR --register Uma Userton Q1BBS 99903 >>/tmp/register.log ||
  fail "Q1USR's first login: $(cat /tmp/register.log)"
stop_fbb

step "the README's FBB section, as a script"
zcat /usr/share/doc/kestro/README.md.gz |
  sed -n '/^### FBB: the PG program/,/^##/p' | sed -n 's/^    //p' >/tmp/readme-fbb.sh
grep -q kestro-pg /tmp/readme-fbb.sh || fail "the README's FBB section has no commands"
cat /tmp/readme-fbb.sh
sh -eu /tmp/readme-fbb.sh || fail "the README's FBB section failed"

step "PG WP on the real xfbbd: a call, a call with SSID, an unknown call, ?, a call only in samd"
start_fbb
perl $user "$port" Q1USR 'PG WP Q1ABC' 'PG WP Q1ABC-7' 'PG WP Q9ZZZ' 'PG WP ?' 'PG WP QD4TEC' |
  tr -d '\r' >/tmp/answers || fail "asking xfbbd: $(cat /tmp/answers)"
stop_fbb
cat /tmp/answers
answer() { sed -n "/^@@@ $1\$/,/^@@@/p" /tmp/answers | sed '1d; /^@@@/d'; }
has() {  # has COMMAND TEXT: a line of the answer to COMMAND begins with TEXT
  answer "$1" | cut -c "1-${#2}" | grep -qxF -- "$2" || fail "$1: no line \"$2\""
}
has 'PG WP Q1ABC' 'Call     = Q1ABC'
has 'PG WP Q1ABC' 'Name     = Ann'
has 'PG WP Q1ABC' 'Location = Sampleville QX'
has 'PG WP Q1ABC' 'Wpage data                             SAM CallSign data'
[ "$(answer 'PG WP Q1ABC-7')" = "$(answer 'PG WP Q1ABC')" ] ||
  fail "PG WP Q1ABC-7 is not Q1ABC's answer"
has 'PG WP Q9ZZZ' 'Sorry, Q1USR, no Wpage data on file for Q9ZZZ'
# The help text of the FBB PG path that the settings name.
help=$(sed -n 's/^help_fbb_pg = //p' /etc/kestro/kestro-pg.conf)
[ "$(answer 'PG WP ?')" = "$(tr -d '\r' <"$help")" ] || fail "PG WP ?: not the text of $help"
answer 'PG WP QD4TEC' | grep -q 'QD4TEC' || fail "PG WP QD4TEC: not answered"
answer 'PG WP QD4TEC' | grep -q 'SAM CallSign data' || fail "PG WP QD4TEC: no SAM data"

step "FBB's maintenance script, installed as docs/hosts.md says, exports to the package's WP"
hosts_block "### FBB: its White Pages" 30_kestro-wp >/tmp/hosts-maintenance.sh
grep -q 30_kestro-wp /tmp/hosts-maintenance.sh || fail "docs/hosts.md installs no 30_kestro-wp"
sh -eu /tmp/hosts-maintenance.sh || fail "installing 30_kestro-wp as docs/hosts.md says failed"
find /var/lib/kestro/WP -type f -delete
# As Debian's fbb start script runs it, with its defaults, while xfbbd is stopped.
/usr/lib/x86_64-linux-gnu/fbb/script/maintenance/30_kestro-wp >/tmp/maintenance.log 2>&1 ||
  fail "30_kestro-wp: $(cat /tmp/maintenance.log)"
grep -rqs '^C~Q1ABC ' /var/lib/kestro/WP || fail "30_kestro-wp exported nothing to /var/lib/kestro/WP: \
$(cat /tmp/maintenance.log)"

step "the mail server, as docs/hosts.md and the README's FBB section set it up, answers a message"
hosts_block "### FBB: the mail server" "server = KESTRO" >/tmp/server-line
grep -q '^server = KESTRO ' /tmp/server-line || fail "docs/hosts.md gives no server line"
# On a line of its own below the sample's REQDIR server, as docs/hosts.md says.
grep -q '^server = REQDIR ' /etc/ax25/fbb/fbb.conf || fail "Debian's sample fbb.conf has no REQDIR server"
sed -i '/^server = REQDIR /r /tmp/server-line' /etc/ax25/fbb/fbb.conf
zcat /usr/share/doc/kestro/README.md.gz |
  sed -n '/^### FBB: the mail server/,/^##/p' | sed -n 's/^    //p' >/tmp/readme-mail.sh
grep -q kestro-fbb-server /tmp/readme-mail.sh || fail "the README's mail server section has no commands"
sh -eu /tmp/readme-mail.sh || fail "the README's mail server section failed"
start_fbb
perl $user "$port" Q1USR 'SP KESTRO|Who is Ann|Q1ABC' >/tmp/mail.log 2>&1 ||
  fail "a message to KESTRO: $(cat /tmp/mail.log)"
# FBB runs the server, then takes the reply in from its import file.
number=
i=0
while [ -z "$number" ] && [ $i -lt 90 ]; do
  sleep 1
  i=$((i + 1))
  perl $user "$port" Q1USR L 2>&1 | tr -d '\r' >/tmp/list.log || continue
  number=$(sed -n 's/^\([0-9][0-9]*\) .* KESTRO .*Re: Who is Ann.*/\1/p' /tmp/list.log | head -n 1)
done
if [ -z "$number" ]; then
  fail "no reply from KESTRO listed within 90 s: $(cat /tmp/list.log)"
else
  perl $user "$port" Q1USR "R $number" 2>&1 | tr -d '\r' >/tmp/reply.log ||
    fail "reading the reply: $(cat /tmp/reply.log)"
  grep -q '^Call     = Q1ABC' /tmp/reply.log || fail "the reply does not answer Q1ABC: $(cat /tmp/reply.log)"
fi
stop_fbb

step "rights: the BBSs' users share the data directory through the group kestro"
# LinBPQ's user, put in the group as docs/hosts.md says; kestro-session's
# user kestro; and nobody, who is not in the group.
adduser --system --no-create-home --quiet bpq
adduser --quiet bpq kestro
# A KESTRO.CFG only root can read: each run of another user's kestro logs
# Permission denied, so that ERROR.LOG is made by one user and appended to
# by another.
chmod 0600 /etc/kestro/KESTRO.CFG
printf 'Q1USR\r\nQ1ABC\r\nB\r\n' | runuser -u kestro -- kestro-session >/tmp/session.out 2>&1 ||
  fail "kestro-session as kestro: $(cat /tmp/session.out)"
[ "$(stat -c %U:%G:%a /var/lib/kestro/ERROR.LOG 2>&1)" = kestro:kestro:664 ] ||
  fail "ERROR.LOG made by kestro-session is $(stat -c '%U:%G %a' /var/lib/kestro/ERROR.LOG 2>&1)"
# LinBPQ's form: no SSID, a later line of the dialogue (exit status 1).
runuser -u bpq -- kestro-pg Q1USR 1 0 0 Q1ABC >/tmp/bpq.out 2>&1 || true
[ "$(tr -d '\r' </var/lib/kestro/ERROR.LOG | grep -c '^\*\*\* Kestro \*\*\* Execution error # 70$')" = 2 ] ||
  fail "ERROR.LOG lacks bpq's entry: $(cat /var/lib/kestro/ERROR.LOG)"
# An ERROR.LOG left writable by its owner only is group-writable again after
# the next boot's (or upgrade's) systemd-tmpfiles.
chmod 0644 /var/lib/kestro/ERROR.LOG
systemd-tmpfiles --create kestro.conf
[ "$(stat -c %G:%a /var/lib/kestro/ERROR.LOG 2>&1)" = kestro:664 ] ||
  fail "systemd-tmpfiles left ERROR.LOG $(stat -c '%G %a' /var/lib/kestro/ERROR.LOG 2>&1)"
chmod 0644 /etc/kestro/KESTRO.CFG
runuser -u bpq -- kestro-pg Q1USR 1 0 0 Q1ABC 2>&1 | tr '\r' '\n' >/tmp/bpq.out
grep -q '^Call     = Q1ABC ' /tmp/bpq.out || fail "kestro-pg as bpq: $(cat /tmp/bpq.out)"
grep -q 'SAM CallSign data' /tmp/bpq.out || fail "kestro-pg as bpq: no SAM data"
runuser -u nobody -- kestro-pg Q1USR 1 0 0 Q1ABC 2>&1 | tr '\r' '\n' >/tmp/nobody.out
[ "$(cat /tmp/nobody.out)" = 'WP service not available, tell the sysop' ] ||
  fail "kestro-pg as nobody, outside the group: $(cat /tmp/nobody.out)"
left=$(ls /var/lib/kestro | grep -v -x -e KESTRO.CFG -e HELP -e WP -e ERROR.LOG || true)
[ -z "$left" ] || fail "left in /var/lib/kestro: $left"

kill -TERM $samd_pid
wait $runuser_pid || fail "samd serve: $(cat /tmp/samd.log)"

step "every file is where docs/install.md's table says"
zcat -f /usr/share/doc/kestro/docs/install.md* |
  sed -n '/^## Where the package puts its files/,/^#/p' |
  grep -oE '^\| `/[^`]*`' | sed 's/^| `//; s/`$//' >/tmp/readme-paths
[ -s /tmp/readme-paths ] || fail "no paths in docs/install.md's table"
while read -r path; do
  [ -e "$path" ] || fail "docs/install.md names $path, which is not there"
done </tmp/readme-paths
# ... and the table names every program, page, unit and conffile.
dpkg -L kestro | grep -E '^/usr/s?bin/.|^/usr/share/man/|^/(usr/)?lib/systemd/|^/etc/' |
  while read -r path; do
    [ -d "$path" ] || grep -qxF "$path" /tmp/readme-paths || echo "FAIL: docs/install.md's table lacks $path"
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
