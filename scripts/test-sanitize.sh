#!/usr/bin/env bash
# Builds the checked builds and runs their tests through ctest:
#  - build-asan/: AddressSanitizer + UndefinedBehaviorSanitizer, line tables only; the whole test
#    suite (the unit tests and the black-box tests of the sanitized binary);
#  - build-tsan/: ThreadSanitizer; the unit tests but the crash tests, and the black-box files
#    whose runs have several threads at work (tests/CMakeLists.txt names them), the fault
#    injector loaded into the sanitized binary as in the other builds.
# The two suites run side by side (each ctest -j), since each leaves processors idle while its
# longest entry runs. Under CI warnings are errors. ZYVREL_ASAN_BUILD_DIR and
# ZYVREL_TSAN_BUILD_DIR name other build folders; ZYVREL_SANITIZE_ONLY=address or thread builds
# and runs one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
asan="${ZYVREL_ASAN_BUILD_DIR:-build-asan}"
tsan="${ZYVREL_TSAN_BUILD_DIR:-build-tsan}"
only="${ZYVREL_SANITIZE_ONLY:-}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
jobs=$(nproc)

builds=()
[ "$only" != thread ] && builds+=(address)
[ "$only" != address ] && builds+=(thread)
for kind in "${builds[@]}"; do
  if [ "$kind" = address ]; then
    dir=$asan value=ON
  else
    dir=$tsan value=thread
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZYVREL_SANITIZE=$value -DZYVREL_BENCH=OFF \
    -DZYVREL_WERROR=$werror >/dev/null
  cmake --build "$dir" -j"$jobs"
done

# ThreadSanitizer's own options; the build carries the same ones (support/sanitizer/) and the
# signals it leaves to the program. No suppressions: a report anywhere fails its test.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# ThreadSanitizer maps its shadow memory at fixed addresses; on kernels that randomise more bits
# of the address space than its runtime expects it stops at start ("unexpected memory mapping").
# There the suite runs without address-space randomisation, which changes nothing else.
tsan_wrap=()
if [ "$only" != address ]; then
  if ! probe=$("$tsan/zyvrel" --ver 2>&1 </dev/null); then
    if grep -q "unexpected memory mapping" <<<"$probe"; then
      tsan_wrap=(setarch "$(uname -m)" -R)
      echo "test-sanitize: ThreadSanitizer needs a fixed address-space layout here (setarch -R)"
    else
      echo "test-sanitize: $tsan/zyvrel --ver failed:" >&2
      echo "$probe" >&2
      exit 1
    fi
  fi
fi

# Each suite's ctest output goes to its log, shown whole when both are done.
pids=()
logs=()
for kind in "${builds[@]}"; do
  if [ "$kind" = address ]; then
    dir=$asan wrap=()
  else
    dir=$tsan wrap=("${tsan_wrap[@]}")
  fi
  log="$dir/ctest.log"
  (cd "$dir" && exec ${wrap[@]+"${wrap[@]}"} ctest --output-on-failure -j"$jobs") >"$log" 2>&1 &
  pids+=($!)
  logs+=("$log")
done
failed=0
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "== ${builds[$i]} sanitizer: ${logs[$i]}"
  cat "${logs[$i]}"
  [ $rc -eq 0 ] || failed=1
done
exit $failed
