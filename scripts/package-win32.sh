#!/usr/bin/env bash
# Builds the Windows release zip, zyvrel-<version>-win32.zip (zyvrel.exe, README.txt, LICENSE.txt,
# THIRD-PARTY-NOTICES.txt), in build-win32/release/ and prints its path (the only line on
# standard output). The release build leaves out everything that only the tests need: no test
# signing key, no test report service, no tests; cpack refuses a build that carries either.
# Extra arguments go to the configure step (the release key and the report service:
# -DZYVREL_SIGNING_PUBKEY=... -DZYVREL_UPLOAD_HOST=... -DZYVREL_UPLOAD_PORT=...);
# ZYVREL_SIGNING_KEY names the private half of the release key: the built zyvrel.exe is then signed
# with it (openssl, EC, RSA or Ed25519) and its detached signature, zyvrel.exe.sig, goes into the
# zip beside it. ZYVREL_WIN32_OUT names another build folder. SOURCE_DATE_EPOCH, when not set, is
# the last commit's time, so the build date that --self shows is that of the sources.
# Exits 3 when the cross tools are missing (scripts/install-deps.sh --win32 installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${ZYVREL_WIN32_OUT:-$PWD/build-win32/release}
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git log -1 --format=%ct 2>/dev/null) &&
  [ -n "$epoch" ]; then
  export SOURCE_DATE_EPOCH=$epoch
fi
ZYVREL_WIN32_OUT=$out bash scripts/build-win32.sh -DCMAKE_BUILD_TYPE=Release \
  -DZYVREL_TEST_SIGNING=OFF -DZYVREL_TEST_UPLOAD=OFF -DZYVREL_TESTS=OFF -DZYVREL_WERROR=OFF \
  "$@" >&2
rm -f "$out"/zyvrel-*-win32.zip "$out/zyvrel.exe.sig"
if [ -n "${ZYVREL_SIGNING_KEY:-}" ]; then
  if openssl pkey -in "$ZYVREL_SIGNING_KEY" -noout -text 2>/dev/null | grep -q '^ED25519'; then
    openssl pkeyutl -sign -rawin -inkey "$ZYVREL_SIGNING_KEY" -in "$out/zyvrel.exe" \
      -out "$out/zyvrel.exe.sig"
  else
    openssl dgst -sha256 -sign "$ZYVREL_SIGNING_KEY" -out "$out/zyvrel.exe.sig" "$out/zyvrel.exe"
  fi
fi
(cd "$out" && cpack -G ZIP) >&2
zips=("$out"/zyvrel-*-win32.zip)
if [ ${#zips[@]} -ne 1 ] || [ ! -f "${zips[0]}" ]; then
  echo "package-win32: cpack made no single zip in $out" >&2
  exit 1
fi
echo "${zips[0]}"
