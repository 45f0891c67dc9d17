#!/bin/sh
# Installs the project into a scratch DESTDIR and checks what lands there:
# - every installed program has its man page, PROGRAM.SECTION (1 for bindir,
#   8 for sbindir), with the sections a page needs and without groff
#   warnings, and no page is left without its program;
# - every option that `PROGRAM --help` prints appears in the page, and every
#   option the page's OPTIONS section lists is one that --help prints;
# - `PROGRAM --version` prints the version of debian/changelog;
# - each systemd unit starts programs that are installed;
# - a second install keeps settings files that were changed;
# - nothing else is executable, and no library or header is installed.
# The programs are found in the install, so a new program is covered once it
# has an install rule.
#
# Usage: pages_test.sh CMAKE BUILD_DIR SOURCE_DIR PREFIX MANDIR UNITDIR
set -eu
cmake=$1 build=$2 source=$3 prefix=$4 mandir=$5 unitdir=$6
dest=$(mktemp -d "${TMPDIR:-/tmp}/kestro-install-XXXXXX")
trap 'rm -rf "$dest"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! DESTDIR=$dest "$cmake" --install "$build" >"$dest.log" 2>&1; then
  cat "$dest.log" >&2
  rm -f "$dest.log"
  echo "FAIL: cmake --install" >&2
  exit 1
fi
rm -f "$dest.log"

version=$(sed -n '1s/^kestro (\([0-9][0-9.]*\)[-)].*/\1/p' "$source/debian/changelog")
[ -n "$version" ] || fail "no version in debian/changelog"

# The page's text with roff escapes for hyphens and fonts taken out.
plain_page() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRPC]//g' -e 's/\\f(..//g' -e 's/\\f\[[^]]*\]//g' "$1"
}

# The options a --help text prints: every --long form, and -x forms that
# begin an indented line.
help_options() {
  {
    grep -oE -- '--[A-Za-z0-9][A-Za-z0-9-]*' "$1" || true
    sed -n 's/^[[:space:]][[:space:]]*\(-[A-Za-z0-9]\)\([,[:space:]].*\)\{0,1\}$/\1/p' "$1"
  } | sort -u
}

# The options that the tag lines of a page's OPTIONS section list.
page_options() {
  plain_page "$1" | awk '
    /^\.SH/ { in_options = ($0 ~ /^\.SH "?OPTIONS"?$/); next }
    !in_options { next }
    tag { print; tag = 0; next }
    /^\.TP/ { tag = 1; next }
    /^\.IP / { sub(/^\.IP /, ""); print }' |
    grep -oE -- '(^|[^A-Za-z0-9-])--?[A-Za-z0-9][A-Za-z0-9-]*' |
    sed 's/^[^-]*//' | sort -u
}

has_word() {  # has_word FILE WORD: WORD, not part of a longer option or word
  grep -qE -- "(^|[^A-Za-z0-9-])$2([^A-Za-z0-9-]|$)" "$1"
}

check_program() {  # check_program PATH SECTION
  program=$(basename "$1") section=$2
  page=$dest$mandir/man$section/$program.$section
  if [ ! -f "$page" ]; then
    fail "$program has no installed man page man$section/$program.$section"
    return
  fi
  title=$(sed -n 's/^\.TH  *\([^ ]*\)  *\([^ ]*\).*/\1 \2/p' "$page" | head -n 1)
  expected=$(printf '%s %s' "$program" "$section" | tr 'a-z' 'A-Z')
  [ "$title" = "$expected" ] || fail "$program.$section: .TH gives \"$title\", not \"$expected\""
  # The version has its one place in debian/changelog; a page's .TH names
  # the project alone.
  if grep -qE '^\.TH .*[0-9]+\.[0-9]+\.[0-9]+' "$page"; then
    fail "$program.$section: .TH carries a version; the version lives in debian/changelog only"
  fi
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT "EXIT STATUS" EXAMPLES; do
    grep -qE "^\\.SH \"?$heading\"?\$" "$page" || fail "$program.$section has no section $heading"
  done
  # groff's warnings, as lintian asks for them (where man-db is installed).
  if [ -n "$man" ]; then
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
      fail "$program.$section: man cannot format it"
    [ -z "$warnings" ] || fail "$program.$section: $warnings"
  fi

  out=$dest/$program.out
  if ! "$1" --version </dev/null >"$out" 2>&1; then
    fail "$program --version failed"
  elif [ "$(cat "$out")" != "$program $version (Kestro)" ]; then
    fail "$program --version prints \"$(cat "$out")\", not \"$program $version (Kestro)\""
  fi
  if ! "$1" --help </dev/null >"$out" 2>&1; then
    fail "$program --help failed"
    return
  fi
  help_options "$out" >"$out.options"
  grep -qx -- '--help' "$out.options" || fail "$program --help does not list --help"
  grep -qx -- '--version' "$out.options" || fail "$program --help does not list --version"
  plain_page "$page" >"$out.page"
  while read -r option; do
    has_word "$out.page" "$option" || fail "$program: --help prints $option, $program.$section lacks it"
  done <"$out.options"
  page_options "$page" >"$out.listed"
  while read -r option; do
    grep -qx -- "$option" "$out.options" ||
      fail "$program.$section lists $option, $program --help does not print it"
  done <"$out.listed"
}

man=$(command -v man || true)
[ -n "$man" ] || echo "install.pages: man-db is not installed; the pages' groff warnings are not checked"
programs=0
for section in 1 8; do
  if [ $section = 1 ]; then dir=$dest$prefix/bin; else dir=$dest$prefix/sbin; fi
  [ -d "$dir" ] || continue
  for program in "$dir"/*; do
    [ -f "$program" ] || continue
    check_program "$program" $section
    programs=$((programs + 1))
  done
done
[ -x "$dest$prefix/bin/kestro" ] || fail "kestro is not installed in $prefix/bin"
[ -x "$dest$prefix/sbin/samd" ] || fail "samd is not installed in $prefix/sbin"

# Every page belongs to an installed program.
for page in "$source"/man/*.[1-9]; do
  name=$(basename "$page")
  program=${name%.*} section=${name##*.}
  if [ "$section" = 1 ]; then dir=bin; else dir=sbin; fi
  [ -f "$dest$prefix/$dir/$program" ] || fail "man/$name has no program $prefix/$dir/$program"
  cmp -s "$page" "$dest$mandir/man$section/$name" || fail "man/$name is not installed as it stands"
done

# Units start installed programs.
units=0
for unit in "$dest$unitdir"/*; do
  [ -f "$unit" ] || continue
  units=$((units + 1))
  grep -q '@[A-Z_]*@' "$unit" && fail "$(basename "$unit") keeps an unreplaced @VARIABLE@"
  for path in $(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\([^ ]*\).*/\1/p' "$unit"); do
    [ -x "$dest$path" ] || fail "$(basename "$unit") starts $path, which is not installed"
  done
done
[ "$units" -gt 0 ] || fail "no systemd unit installed in $unitdir"

# Only the programs are executable; no library, header or source is installed.
find "$dest" -type f | while read -r file; do
  case $file in
    "$dest$prefix/bin/"* | "$dest$prefix/sbin/"*) ;;
    *.a | *.so | *.so.* | *.h | *.cc) echo "FAIL: installed ${file#"$dest"}" >&2 ;;
    *) if [ -x "$file" ]; then echo "FAIL: installed executable ${file#"$dest"}" >&2; fi ;;
  esac
done 2>"$dest/stray"
if [ -s "$dest/stray" ]; then
  cat "$dest/stray" >&2
  failures=$((failures + 1))
fi

# A second install keeps the settings files a sysop changed.
settings=$(find "$dest" -path '*/etc/*' -type f)
[ -n "$settings" ] || fail "no settings file installed"
for file in $settings; do echo "# changed by the sysop" >>"$file"; done
if DESTDIR=$dest "$cmake" --install "$build" >"$dest/reinstall.log" 2>&1; then
  for file in $settings; do
    [ "$(tail -n 1 "$file")" = "# changed by the sysop" ] || fail "a second install replaced ${file#"$dest"}"
  done
else
  cat "$dest/reinstall.log" >&2
  fail "the second cmake --install"
fi

if [ $failures -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "install: $programs programs with their pages, $units units"
