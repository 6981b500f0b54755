#!/usr/bin/env bash
# Builds the checked build (AddressSanitizer + UndefinedBehaviorSanitizer, line tables only) in
# build-asan/ and runs the whole test suite there through ctest: the unit tests and the black-box
# tests of the sanitized binary. Under CI warnings are errors. ZYVREL_ASAN_BUILD_DIR names
# another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${ZYVREL_ASAN_BUILD_DIR:-build-asan}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZYVREL_SANITIZE=ON -DZYVREL_BENCH=OFF \
  -DZYVREL_WERROR=$werror >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(nproc)"
