#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, replays every input kept in fuzz/regressions/<name>/,
# then runs each target for SECONDS (default 20) from its seeds in fuzz/corpus/<name>/, as many
# targets at a time as there are processors.
#
#   scripts/fuzz.sh [--merge] [SECONDS] [NAME...]
#
# NAME picks targets (cmdline, codec, crlf, match, glob, longpath, fmt, quote, base64url; default
# all).
# Inputs a run finds go to build-fuzz/runs/<name>/new/; with --merge those that reach new code
# are added to fuzz/corpus/<name>/ at the end. An input that fails is kept as
# build-fuzz/runs/<name>/crashes/crash-*: once fixed, copy it to fuzz/regressions/<name>/.
# Under CI warnings are errors. ZYVREL_FUZZ_BUILD_DIR names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=20
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

dir="${ZYVREL_FUZZ_BUILD_DIR:-build-fuzz}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DZYVREL_FUZZ=ON -DZYVREL_WERROR=$werror >/dev/null
cmake --build "$dir" -j"$(nproc)" --target zyvrel_fuzzers

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$dir"/fuzz/zyvrel_fuzz_*; do names+=("${bin##*/zyvrel_fuzz_}"); done
fi

# One target: replay its regressions, then fuzz. Prints one line; fails with the log's tail.
run_one() {
  local name=$1 dir=$2 seconds=$3 merge=$4
  local bin="$dir/fuzz/zyvrel_fuzz_$name" out="$dir/runs/$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz $name: no such target"
    return 1
  fi
  rm -rf "$out"
  mkdir -p "$out/new" "$out/crashes" "fuzz/corpus/$name"
  echo failed >"$out/status"
  local kept=()
  if [ -d "fuzz/regressions/$name" ]; then
    while IFS= read -r -d '' f; do kept+=("$f"); done \
      < <(find "fuzz/regressions/$name" -type f ! -name '*.md' -print0)
  fi
  if [ ${#kept[@]} -gt 0 ] && ! "$bin" "${kept[@]}" >"$out/replay.log" 2>&1; then
    echo "fuzz $name: a kept regression input fails again"
    tail -n 40 "$out/replay.log"
    return 1
  fi
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/" "$out/new" "fuzz/corpus/$name" >"$out/run.log" 2>&1; then
    echo "fuzz $name: FAILED, input kept in $out/crashes/"
    tail -n 60 "$out/run.log"
    return 1
  fi
  if [ "$merge" = 1 ]; then
    "$bin" -merge=1 "fuzz/corpus/$name" "$out/new" >"$out/merge.log" 2>&1
  fi
  echo passed >"$out/status"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/run.log")
  echo "fuzz $name: ${runs:-?} runs in ${seconds}s, ${#kept[@]} regression inputs replayed, no failure"
}
export -f run_one

printf '%s\n' "${names[@]}" |
  xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$dir" "$seconds" "$merge" || true
passed=0
failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$dir/runs/$name/status" 2>/dev/null)" = passed ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
