#!/usr/bin/env bash
# Builds Zyvrel and runs every test (GoogleTest unit tests and the pytest black-box tests) through
# ctest. Under CI warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ -n "${CI:-}" ] && werror=ON
scripts/build.sh -DZYVREL_WERROR=$werror
cd build
ctest --output-on-failure -j"$(nproc)"
