#!/usr/bin/env bash
# Installs every Debian package Zyvrel needs to build, test, benchmark and package. Idempotent:
# packages already present are left alone, and apt is not touched at all when nothing is missing.
# With --win32 it installs the Windows cross build's tools instead: mingw-w64 for i686, its zlib,
# Wine with its 32-bit half (which needs the i386 architecture) and the source lines apt needs
# to fetch OpenSSL's source package; it exits 3 when they cannot be installed here.
set -euo pipefail

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

if [ "${1:-}" = "--win32" ]; then
  win32=(
    gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
    libz-mingw-w64-dev libxxhash-dev wine wine32 xvfb xdotool dpkg-dev python3-pytest
  )
  missing=()
  for p in "${win32[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # apt-get source needs source lines beside the binary ones.
  need_src=0
  if ! grep -rqs '^deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    need_src=1
  fi
  [ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && exit 0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386 || exit 3
  fi
  if [ $need_src -eq 1 ]; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
      $SUDO sed -i -n 'p; s/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list
    fi
  fi
  echo "installing the Windows cross tools: ${missing[*]}"
  $SUDO apt-get update -qq || exit 3
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" || exit 3
  exit 0
fi

pkgs=(
  build-essential cmake pkg-config git
  libssl-dev libxxhash-dev liburing-dev zlib1g-dev libsystemd-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest
  dbus python3-dbus python3-gi
  coreutils xxhash fio openssl util-linux tmux rhash b3sum linux-perf strace valgrind
  lldb-14 llvm-14
  clang-14 libclang-rt-14-dev
  librsvg2-bin
  dpkg-dev file lintian man-db groff desktop-file-utils
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
