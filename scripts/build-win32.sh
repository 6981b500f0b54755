#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program (build-win32/zyvrel.exe) with mingw-w64 for i686:
# libcrypto from the upstream OpenSSL tarball inside Debian's openssl source package (built once
# and kept in build-win32/openssl), libb2's reference BLAKE2b unit from Debian's libb2 source
# package (kept in build-win32/libb2), zlib from Debian's mingw zlib package, xxhash.h from
# libxxhash-dev. Extra arguments go to the configure step; ZYVREL_WIN32_OUT names another build
# folder (scripts/package-win32.sh builds the release there), which shares the one libcrypto.
# Exits 3 when the cross tools are missing (scripts/install-deps.sh --win32 installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${ZYVREL_WIN32_OUT:-$root/build-win32}
triple=i686-w64-mingw32
need=("$triple-gcc-posix" "$triple-g++-posix" "$triple-windres" wine)
for tool in "${need[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-win32: $tool is not installed (scripts/install-deps.sh --win32)" >&2
    exit 3
  fi
done
for f in "/usr/$triple/lib/libz.a" /usr/include/xxhash.h /usr/include/nlohmann/json.hpp; do
  if [ ! -f "$f" ]; then
    echo "build-win32: $f is missing (scripts/install-deps.sh --win32)" >&2
    exit 3
  fi
done
mkdir -p "$out" "$root/build-win32"

# libcrypto, built once into build-win32/openssl for every Windows build folder, with OpenSSL's
# license beside it (for the zip's notices). Only the upstream tarball of the source package is
# used: Debian's patches are for its own targets.
# What the program uses: the digests (SM3 among them), EVP signatures (Ed25519, EC, RSA) and PEM
# keys. Everything else (protocols, sockets, legacy and national ciphers) is left out, which
# halves the build.
# The library reads no configuration file (no-autoload-config) and loads no engine, module or
# DSO, and its compiled-in folders (OPENSSLDIR, ENGINESDIR, MODULESDIR, also shown in its
# "compiler:" text) come from a fixed prefix below C:\Windows, which only administrators can
# create, instead of the build folder: nothing of the build machine is left in the program.
# no-filenames leaves the source file names out of its error records.
prefix=C:/Windows/zyvrel-openssl
options=(mingw no-shared no-tests no-module no-engine no-dso no-legacy no-idea no-camellia
  no-seed no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-sm2 no-sm4
  no-gost no-siphash no-aria no-srp no-ct no-ts no-ocsp no-cms no-cmp no-comp no-sock no-ssl
  no-tls no-dtls no-async no-ui-console no-padlockeng no-capieng no-autoload-config
  no-filenames --prefix=$prefix)
ssl=$root/build-win32/openssl
if [ ! -f "$ssl/lib/libcrypto.a" ] || [ ! -f "$ssl/LICENSE.txt" ] ||
    [ "$(cat "$ssl/options" 2>/dev/null)" != "${options[*]}" ]; then
  rm -rf "$ssl"
  src=$root/build-win32/openssl-src
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && { apt-get source --download-only openssl >apt-source.log 2>&1 || true; })
  tarball=$(ls "$src"/openssl_*.orig.tar.gz 2>/dev/null | head -n1 || true)
  if [ -z "$tarball" ]; then
    echo "build-win32: no OpenSSL source from apt-get source (deb-src lines missing?):" >&2
    tail -n 5 "$src/apt-source.log" >&2
    exit 3
  fi
  echo "build-win32: building libcrypto from $(basename "$tarball")"
  tar -xzf "$tarball" -C "$src"
  dir=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
  # A cross build (--cross-compile-prefix) takes a prefix that is no absolute path here. The
  # prefix is never installed to: the library and the headers (the source's and the generated
  # ones) are copied out of the build tree.
  (cd "$dir" &&
    ./Configure "${options[@]}" --libdir=lib --cross-compile-prefix="$triple-" CC=gcc-posix \
      AR=ar RANLIB=ranlib RC=windres >"$src/configure.log" 2>&1 &&
    make -j"$(nproc)" build_libs >"$src/make.log" 2>&1 &&
    mkdir -p "$ssl/lib" "$ssl/include/openssl" &&
    cp libcrypto.a "$ssl/lib/" &&
    cp LICENSE.txt "$ssl/" &&
    cp include/openssl/*.h "$ssl/include/openssl/") || {
      echo "build-win32: the OpenSSL build failed; see $src/*.log" >&2
      exit 1
    }
  rm -rf "$dir"
  echo "${options[*]}" >"$ssl/options"
fi

# libb2's sources (BLAKE2b at the lengths OpenSSL lacks), fetched once with the upstream tarball of
# Debian's source package; CMake builds its portable unit.
b2=$root/build-win32/libb2
if [ ! -f "$b2/src/blake2b-ref.c" ]; then
  rm -rf "$b2" "$b2-src" && mkdir -p "$b2-src"
  (cd "$b2-src" && { apt-get source --download-only libb2 >apt-source.log 2>&1 || true; })
  tarball=$(ls "$b2-src"/libb2_*.orig.tar.gz 2>/dev/null | head -n1 || true)
  if [ -z "$tarball" ]; then
    echo "build-win32: no libb2 source from apt-get source (deb-src lines missing?):" >&2
    tail -n 5 "$b2-src/apt-source.log" >&2
    exit 3
  fi
  tar -xzf "$tarball" -C "$b2-src"
  mv "$(find "$b2-src" -mindepth 1 -maxdepth 1 -type d -name 'libb2-*' | head -n1)" "$b2"
  rm -rf "$b2-src"
fi

# xxhash.h alone, so the cross compiler never sees the host's other headers.
mkdir -p "$out/xxhash"
cp -u /usr/include/xxhash.h "$out/xxhash/"
# nlohmann/json (header-only) the same way: its own folder, nothing else of the host's.
mkdir -p "$out/json"
cp -ruT /usr/include/nlohmann "$out/json/nlohmann"

cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DOPENSSL_INCLUDE_DIR="$ssl/include" -DOPENSSL_CRYPTO_LIBRARY="$ssl/lib/libcrypto.a" \
  -DZYVREL_XXHASH_INCLUDE_DIR="$out/xxhash" -DZYVREL_LIBB2_DIR="$b2/src" \
  -DZYVREL_JSON_INCLUDE_DIR="$out/json" "$@" >/dev/null
cmake --build "$out" -j"$(nproc)"
