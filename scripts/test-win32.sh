#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program and runs its tests under Wine (the Win32 back end's
# unit tests and the black-box suite against zyvrel.exe), through ctest in build-win32/. Says so
# plainly and exits 0 when the cross tools are not installed and cannot be (exit 3 of
# install-deps.sh --win32 or of build-win32.sh); any other failure fails.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ -n "${CI:-}" ] && werror=ON
set +e
bash scripts/install-deps.sh --win32
rc=$?
# The Linux build, when one was made, for the side-by-side digest check.
linux=""
for bin in build/zyvrel build-deb/zyvrel; do
  [ -x "$bin" ] && { linux=$PWD/$bin; break; }
done
if [ $rc -eq 0 ]; then
  bash scripts/build-win32.sh -DZYVREL_WERROR=$werror -DZYVREL_LINUX_BIN="$linux"
  rc=$?
fi
set -e
if [ $rc -eq 3 ]; then
  echo "test-win32: SKIPPED: the Windows cross tools (mingw-w64, wine32) cannot be installed here"
  exit 0
fi
[ $rc -eq 0 ] || exit $rc
cd build-win32
# The black-box suite's entries spend most of their time waiting on Wine, so all of them run at
# once even on two processors.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
ctest --output-on-failure -j"$jobs"
