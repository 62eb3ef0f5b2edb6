#!/usr/bin/env bash
# Builds and runs every test: a Release build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each running the whole suite, then each
# fuzz target for a bounded time when clang's fuzzer runtime is present.
# Usage: scripts/run-tests.sh [FUZZ_SECONDS]   (default 60; 0 skips fuzzing)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fuzz_seconds=${1:-60}
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {  # build-dir, extra cmake args...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== Release build and tests"
run_suite build/release
echo "== Python package: pip build and pytest suite, then the CMake-built package under ASan + UBSan"
bash python/run-tests.sh build/release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DQVEK2_SANITIZE=ON -DQVEK2_BUILD_BENCH=OFF

if [ "$fuzz_seconds" -gt 0 ] && [ -x fuzz/run-fuzzers.sh ]; then
    echo "== Fuzzing, ${fuzz_seconds}s per target"
    fuzz/run-fuzzers.sh build/fuzz "$fuzz_seconds"
fi
echo "== All tests passed"
