#!/usr/bin/env bash
# Checks the Debian package: lintian (an error fails the check, warnings are listed), the manual
# page's source without groff warnings, then an install with dpkg, the installed program and its
# manual page, and a removal that leaves none of the package's files behind.
# Argument: the .deb; without one, scripts/package.sh makes it. Installs and removes the package
# on this machine, so it runs as root (CI) or through sudo. Any zyvrel package already installed
# is purged first, and one this script installed is purged again if a check fails. Copies of the
# program elsewhere (/usr/local, a build folder) are left alone: the checks name the packaged
# files by their paths.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
fail() {
  echo "package-check: FAILED: $*" >&2
  exit 1
}

deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(bash scripts/package.sh)
fi
[ -f "$deb" ] || fail "no package at '$deb'"
deb=$(realpath "$deb")
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
echo "package-check: $deb ($name $version)"

# lintian: errors fail, warnings (and everything else it says) are shown.
echo "== lintian"
lint=$(lintian --fail-on none --tag-display-limit 0 "$deb" 2>&1) || fail "lintian did not run"
lint=$(grep -v '^running with root privileges is not recommended!$' <<<"$lint" || true)
[ -n "$lint" ] && echo "$lint"
errors=$(grep -c '^E: ' <<<"$lint" || true)
warnings=$(grep -c '^W: ' <<<"$lint" || true)
echo "lintian: $errors error(s), $warnings warning(s)"
[ "$errors" -eq 0 ] || fail "lintian reports errors"

echo "== manual page source"
groff_out=$(groff -ww -z -man resources/zyvrel.1 2>&1) || fail "groff failed: $groff_out"
[ -z "$groff_out" ] || fail "groff warns about resources/zyvrel.1: $groff_out"
echo "groff -ww -z -man resources/zyvrel.1: no warnings"

echo "== install"
# Whatever an earlier run or an earlier version left installed goes first.
if dpkg-query -W "$name" >/dev/null 2>&1; then
  $SUDO dpkg --purge "$name" >/dev/null
fi
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    $SUDO dpkg --purge "$name" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
# The paths are named so that a system that leaves manual pages and documentation out of packages
# (dpkg path-exclude filters, as minimal images have) still installs this package's.
$SUDO dpkg -i --path-include="/usr/share/man/man1/$name.1.gz" \
  --path-include="/usr/share/doc/$name/*" "$deb"
installed=1
status=$(dpkg-query -W -f='${Status}' "$name")
[ "$status" = "install ok installed" ] || fail "status after dpkg -i: $status"

echo "== desktop entry"
entry=/usr/share/applications/$name.desktop
[ -f "$entry" ] || fail "$entry is missing"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (desktop-file-utils)"
entry_out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $entry_out"
[ -z "$entry_out" ] || echo "$entry_out"
echo "desktop-file-validate $entry: valid"

echo "== bash completion"
completion=/usr/share/bash-completion/completions/$name
[ -f "$completion" ] || fail "$completion is missing"
completes=$(bash -c 'source "$1" && complete -p zyvrel' _ "$completion") ||
  fail "sourcing $completion defines no completion for zyvrel"
echo "$completion: $completes"

echo "== installed program"
exe=/usr/bin/zyvrel
[ -x "$exe" ] || fail "$exe is missing"
shown=$(command -v zyvrel || true)
[ "$shown" = "$exe" ] || echo "note: zyvrel on PATH is '$shown'; checking $exe"
set +e
ver_err=$("$exe" --ver </dev/null 2>&1 >/dev/null)
ver_rc=$?
set -e
[ "$ver_rc" -eq 0 ] || fail "$exe --ver exited with $ver_rc"
[[ "$ver_err" == "Zyvrel ver$version"* ]] || fail "$exe --ver printed: $ver_err"
echo "$exe --ver: exit 0, $(head -n1 <<<"$ver_err")"
# Nothing that only the tests need: no test signing key and no test report service.
for pub in build*/test-signing/test_signing_key_pub.pem; do
  [ -f "$pub" ] || continue
  body=$(sed -n 2p "$pub")
  if [ -n "$body" ] && grep -a -F -q -- "$body" "$exe"; then
    fail "$exe carries the test signing key of $pub"
  fi
done
if grep -a -F -q "test-upload/ca.pem" "$exe"; then
  fail "$exe posts crash reports to the tests' report service"
fi
# Every shared library the package depends on (beyond the C and C++ runtimes) is named in the
# notices.
notices=/usr/share/doc/$name/THIRD-PARTY-NOTICES
[ -f "$notices" ] || fail "$notices is missing"
[ -f "/usr/share/doc/$name/copyright" ] || fail "/usr/share/doc/$name/copyright is missing"
for dep in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n' | awk '{print $1}'); do
  case "$dep" in
    libc6 | libgcc-s1 | libstdc++6) continue ;;
  esac
  grep -q -w -F -- "$dep" "$notices" || fail "$notices does not name the dependency $dep"
done
echo "notices name every library dependency: $(dpkg-deb -f "$deb" Depends)"

echo "== installed manual page"
page=/usr/share/man/man1/$name.1.gz
[ -f "$page" ] || fail "$page is missing"
pages=$(man -aw "$name" 2>/dev/null || true)
grep -q -x -F -- "$page" <<<"$pages" || fail "man -aw $name does not find $page (found: $pages)"
man_err=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
[ -z "$man_err" ] || fail "man warns about $page: $man_err"
shown_page=$(MANPAGER=cat MANWIDTH=80 man "$name" 2>/dev/null) || fail "man $name failed"
grep -q '^NAME' <<<"$shown_page" || fail "man $name shows no page"
echo "man -aw $name: $(tr '\n' ' ' <<<"$pages")"

echo "== remove"
files=()
dirs=()
while IFS= read -r p; do
  [ "$p" = "/." ] && continue
  if [ -d "$p" ] && [ ! -L "$p" ]; then dirs+=("$p"); else files+=("$p"); fi
done < <(dpkg-query -L "$name")
$SUDO dpkg -r "$name"
installed=0
status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
case "$status" in
  "" | "unknown ok not-installed" | "deinstall ok config-files") ;;
  *) fail "status after dpkg -r: $status" ;;
esac
left=()
for p in "${files[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then left+=("$p"); fi
done
# A directory may stay only while something else is in it or another package owns it.
for p in "${dirs[@]}"; do
  if [ -d "$p" ] && [ -z "$(ls -A "$p")" ] && ! dpkg-query -S "$p" >/dev/null 2>&1; then
    left+=("$p/")
  fi
done
[ ${#left[@]} -eq 0 ] || fail "dpkg -r left: ${left[*]}"
$SUDO dpkg --purge "$name" >/dev/null 2>&1 || true
echo "dpkg -r: all ${#files[@]} files gone (and ${#dirs[@]} directories gone or still in use)"
echo "package-check: OK"
