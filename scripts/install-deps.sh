#!/usr/bin/env bash
# Installs every Debian package Zyvrel needs to build, test, benchmark and package. Idempotent:
# packages already present are left alone, and apt is not touched at all when nothing is missing.
# With --win32 it installs the Windows cross build's tools instead: mingw-w64 for i686, its zlib,
# Wine with its 32-bit half (which needs the i386 architecture) and the source lines apt needs
# to fetch OpenSSL's source package; it exits 3 when they cannot be installed here.
# With --all it installs both sets in one apt transaction, as CI does first of all: Wine's i386
# packages pull matching versions of the C library, libssl and zlib, and one transaction means
# every later step builds and runs against the same libraries. When the Windows tools cannot be
# installed here it installs the Linux set alone (the Windows step then says it is skipped).
set -euo pipefail
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

linux=(
  build-essential cmake pkg-config git
  libssl-dev libxxhash-dev liburing-dev zlib1g-dev libsystemd-dev libcurl4-openssl-dev
  librust-blake3-dev libb2-dev nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest
  dbus python3-dbus python3-gi
  coreutils xxhash fio openssl util-linux tmux rhash b3sum linux-perf strace valgrind
  openssh-server openssh-client parallel slurm-wlm munge
  lldb-14 llvm-14
  clang-14 libclang-rt-14-dev clang-format-14
  librsvg2-bin
  dpkg-dev file lintian man-db groff desktop-file-utils
)
win32=(
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  libz-mingw-w64-dev libxxhash-dev librust-blake3-dev nlohmann-json3-dev wine wine32 xvfb xdotool dpkg-dev python3-pytest
)

# The named packages that are not installed yet, one a line.
missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_install() {
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

# The i386 architecture and the source lines (apt-get source) that the Windows build needs.
# Returns 0 when both were already there, 2 when it added one of them, 1 when it could not.
prepare_win32() {
  local changed=0 f
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386 || return 1
    changed=1
  fi
  if ! grep -rqs '^deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
      $SUDO sed -i -n 'p; s/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list
    fi
    changed=1
  fi
  [ $changed -eq 0 ] || return 2
}

case "${1:-}" in
  --win32)
    mapfile -t missing < <(missing_of "${win32[@]}")
    rc=0
    prepare_win32 || rc=$?
    [ $rc -eq 1 ] && exit 3
    [ ${#missing[@]} -eq 0 ] && [ $rc -eq 0 ] && exit 0
    echo "installing the Windows cross tools: ${missing[*]}"
    $SUDO apt-get update -qq || exit 3
    apt_install "${missing[@]}" || exit 3
    exit 0
    ;;
  --all)
    mapfile -t missing < <(missing_of "${linux[@]}" "${win32[@]}")
    rc=0
    prepare_win32 || rc=$?
    [ ${#missing[@]} -eq 0 ] && [ $rc -eq 0 ] && exit 0
    $SUDO apt-get update -qq
    if [ $rc -ne 1 ]; then
      echo "installing: ${missing[*]}"
      apt_install "${missing[@]}" && exit 0
      echo "install-deps: the Windows cross tools cannot be installed here; the Linux set alone"
    fi
    mapfile -t missing < <(missing_of "${linux[@]}")
    [ ${#missing[@]} -eq 0 ] && exit 0
    echo "installing: ${missing[*]}"
    apt_install "${missing[@]}"
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: install-deps.sh [--win32 | --all]" >&2
    exit 2
    ;;
esac

mapfile -t missing < <(missing_of "${linux[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
apt_install "${missing[@]}"
