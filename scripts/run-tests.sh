#!/usr/bin/env bash
# Builds and runs every test: a Release build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each running the whole suite, between
# them the Debian packages built and checked (scripts/build-debs.sh --check;
# skipped, with a message, without root or the packaging tools), then each
# fuzz target for a bounded time (20 s each by default) when clang and its
# fuzzer runtime are installed (the step is skipped, with a message, when
# they are not).
# Usage: scripts/run-tests.sh [FUZZ_SECONDS]   (default 20; 0 skips fuzzing)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fuzz_seconds=${1:-20}
jobs=$(nproc 2>/dev/null || echo 2)

corpus=${QVEK2_CORPUS_DIR:-$top/../shared/corpus}
if [ ! -d "$corpus/large" ]; then
    cat >&2 <<MESSAGE
run-tests.sh: the test corpus is missing: $(realpath -m "$corpus")
The corpus tests read sample files from the data folder beside the project,
../shared (its corpus/ holds canterbury/, large/ and misc/). Put that folder
beside the project, or set QVEK2_CORPUS_DIR to a copy of the corpus.
MESSAGE
    exit 1
fi

# A fresh machine gets what the tests need (as root; QVEK2_NO_INSTALL=1
# keeps the machine as it is); elsewhere the missing packages are named, and
# the tests that need them are listed as skipped after each suite.
if [ "$(id -u)" -eq 0 ] && [ -z "${QVEK2_NO_INSTALL:-}" ]; then
    bash scripts/prerequisites.sh --install
else
    bash scripts/prerequisites.sh
fi

# A sanitizer report names functions only with a symbolizer at hand.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
    symbolizer=$(command -v llvm-symbolizer || true)
    if [ -z "$symbolizer" ]; then
        # The newest of the versioned ones (the glob sorts them).
        for candidate in /usr/lib/llvm-*/bin/llvm-symbolizer; do
            if [ -x "$candidate" ]; then symbolizer=$candidate; fi
        done
    fi
    if [ -n "$symbolizer" ]; then
        export ASAN_SYMBOLIZER_PATH=$symbolizer
    else
        echo "run-tests.sh: no llvm-symbolizer; sanitizer reports will show addresses only"
    fi
fi

# Names each test that skipped itself and why (ctest lists only the names):
# GoogleTest's skip messages and the shell tests' "...; skipped" lines.
report_skips() {  # build-dir
    local log=$1/Testing/Temporary/LastTest.log
    [ -f "$log" ] || return 0
    awk '/: Skipped$/ { getline reason; pending = reason; next }
         /^\[  SKIPPED \] / && pending != "" { print "skipped: " $4 ": " pending; pending = "" }
         /; (its cases )?skipped$/ { print "skipped: " $0 }' "$log"
}

run_ctest() {  # build-dir, ctest args...
    local dir=$1
    shift
    local status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=$?
    report_skips "$dir"
    return $status
}

# Ninja where it is installed: it compiles the test programs' files while
# the library is still compiling, where make waits for the library's archive
# first. A build folder keeps the generator it was made with.
generator() {  # build-dir
    if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null; then
        echo "-GNinja"
    fi
}

configure() {  # build-dir, extra cmake args...
    local dir=$1
    shift
    # shellcheck disable=SC2046  # no argument at all without Ninja
    cmake -S . -B "$dir" $(generator "$dir") -DCMAKE_BUILD_TYPE=Release \
        -DQVEK2_CORPUS_DIR="$corpus" -DQVEK2_WERROR=ON "$@"
}

run_suite() {  # build-dir, extra cmake args...
    local dir=$1
    shift
    configure "$dir" "$@"
    cmake --build "$dir" -j "$jobs"
    run_ctest "$dir"
}

# True when clang can build a libFuzzer program here.
fuzzing_possible() {
    command -v "${CXX:-clang++}" >/dev/null || return 1
    local probe
    probe=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' >"$probe/probe.cpp"
    "${CXX:-clang++}" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
    local status=$?
    rm -rf "$probe"
    return $status
}

echo "== Release build and tests"
run_suite build/release
echo "== Python package: pip build and pytest suite"
bash python/run-tests.sh --no-sanitize build/release
# The Debian packages: built without their test suite (the Release suite above
# is the same one), lintian-clean, their dependencies resolvable and their
# contents working. Root installs the packaging tools; elsewhere the step
# needs them installed already (QVEK2_NO_DEBS=1 skips it).
debs_possible() {
    [ -z "${QVEK2_NO_DEBS:-}" ] && command -v dpkg >/dev/null || return 1
    [ "$(id -u)" -eq 0 ] && [ -z "${QVEK2_NO_INSTALL:-}" ] && return 0
    command -v lintian >/dev/null && command -v dpkg-checkbuilddeps >/dev/null &&
        dpkg-checkbuilddeps -Pnocheck >/dev/null 2>&1
}
if debs_possible; then
    echo "== Debian packages: build (nocheck), lintian, the unpacked packages tried"
    debs_jobs=$jobs
    [ "$debs_jobs" -le 8 ] || debs_jobs=8
    DEB_BUILD_OPTIONS="nocheck parallel=$debs_jobs" bash scripts/build-debs.sh --check build/debs
else
    echo "== Debian packages skipped: they need a Debian system with dpkg-dev, lintian and the"
    echo "   build dependencies of debian/control installed, or root to install them (or QVEK2_NO_DEBS is set)"
fi
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests (the Python package too)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build/sanitize -DQVEK2_SANITIZE=ON -DQVEK2_BUILD_BENCH=OFF \
    -DQVEK2_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3
echo "== ThreadSanitizer build: the library's and the tool's tests that run workers"
# Under ThreadSanitizer code runs some ten times slower; the test programs
# that start threads carry the label "threads" (tests/CMakeLists.txt), and
# the few of their cases that cannot run here or repeat smaller ones at great
# cost skip themselves with the reason.
configure build/tsan -DQVEK2_TSAN=ON -DQVEK2_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_ctest build/tsan --timeout 900 -L threads

if [ "$fuzz_seconds" -gt 0 ]; then
    if fuzzing_possible; then
        echo "== Fuzzing, ${fuzz_seconds}s per target"
        fuzz/run-fuzzers.sh build/fuzz "$fuzz_seconds"
    else
        echo "== Fuzzing skipped: clang++ or its fuzzer runtime is not installed"
        echo "   (Debian packages clang and libclang-rt-N-dev, N the major version of clang)"
    fi
fi
echo "== All tests passed"
