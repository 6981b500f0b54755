#!/usr/bin/env bash
# Installs every Debian package Zyvrel needs to build, test, benchmark and package. Idempotent:
# packages already present are left alone, and apt is not touched at all when nothing is missing.
set -euo pipefail

pkgs=(
  build-essential cmake pkg-config git
  libssl-dev libxxhash-dev liburing-dev zlib1g-dev libsystemd-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest
  dbus python3-dbus python3-gi
  coreutils xxhash fio openssl util-linux tmux rhash b3sum
  lldb-14 llvm-14
  clang-14 libclang-rt-14-dev
  librsvg2-bin
  dpkg-dev file lintian man-db groff
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
