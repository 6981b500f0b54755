#!/usr/bin/env bash
# Builds the Debian package in build-deb/ and prints its path (the only line on standard output).
# The package build leaves out everything that only the tests need: no test signing key, no test
# report service, no tests, no benchmarks. Extra arguments go to the configure step (a release
# key, a report host: -DZYVREL_SIGNING_PUBKEY=... -DZYVREL_UPLOAD_HOST=...).
# SOURCE_DATE_EPOCH, when not set, is the last commit's time, so the build date that --self shows
# and the changelog's date are those of the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git log -1 --format=%ct 2>/dev/null) &&
  [ -n "$epoch" ]; then
  export SOURCE_DATE_EPOCH=$epoch
fi
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release \
  -DZYVREL_TEST_SIGNING=OFF -DZYVREL_TEST_UPLOAD=OFF \
  -DZYVREL_TESTS=OFF -DZYVREL_BENCH=OFF -DZYVREL_SANITIZE=OFF -DZYVREL_FUZZ=OFF \
  -DZYVREL_WERROR=OFF "$@" >&2
cmake --build build-deb -j"$(nproc)" >&2
rm -f build-deb/*.deb
(cd build-deb && cpack -G DEB) >&2
debs=(build-deb/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: cpack made no single .deb in build-deb/" >&2
  exit 1
fi
echo "$PWD/${debs[0]}"
