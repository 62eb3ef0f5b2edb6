#!/bin/sh
# Builds the libFuzzer targets with clang (library instrumented for coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each for the
# given number of seconds, starting from the committed seeds.
#
#   fuzz/run-fuzzers.sh BUILD_DIR SECONDS
#
# New inputs accumulate in BUILD_DIR/fuzz-corpus/<target>; a crash leaves its
# input in BUILD_DIR/fuzz-artifacts/ and makes the script fail. A crash input,
# once fixed, belongs in fuzz/regressions/<target>/ so the ordinary tests
# replay it.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build=$1
seconds=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$source_dir" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQVEK2_BUILD_FUZZERS=ON -DQVEK2_SANITIZE=ON \
    -DQVEK2_BUILD_TESTS=OFF -DQVEK2_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build" -j "$(nproc)" --target fuzz_decompress fuzz_round_trip

mkdir -p "$build/fuzz-artifacts"
status=0
for name in decompress round_trip; do
    corpus="$build/fuzz-corpus/$name"
    mkdir -p "$corpus"
    echo "== fuzz_$name for $seconds s"
    "$build/fuzz/fuzz_$name" \
        -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=2560 \
        -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" \
        "$corpus" "$source_dir/fuzz/seeds/$name" || status=1
done
exit $status
