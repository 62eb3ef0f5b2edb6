#!/bin/sh
# Builds the libFuzzer targets with clang (library instrumented for coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each for the
# given number of seconds, starting from the committed seeds, on every core
# (FUZZ_JOBS=N to use fewer; 1 runs a single process).
#
#   fuzz/run-fuzzers.sh BUILD_DIR SECONDS
#
# The targets:
#   decompress   arbitrary bytes into the decoder, both modes, odd pieces
#   round_trip   arbitrary data compressed and decompressed again
#   structured   valid streams written field by field by its own mutator,
#                then damaged field by field
#   parallel     arbitrary bytes into the decoder with one worker and with
#                several, which must agree (the decompress target's seeds)
#   index        arbitrary bytes as a compressed buffer for the block index,
#                one worker against several and against decompression, and
#                as a saved index
# The decoder targets use the dictionary of the stream's markers.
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
jobs=${FUZZ_JOBS:-$(nproc)}
targets="decompress round_trip structured parallel index"

# Ninja where it is installed, for a new build folder (an old one keeps the
# generator it was made with).
generator=""
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=-GNinja
fi
# shellcheck disable=SC2086  # no argument at all without Ninja
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$source_dir" -B "$build" $generator \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQVEK2_BUILD_FUZZERS=ON -DQVEK2_SANITIZE=ON \
    -DQVEK2_BUILD_TESTS=OFF -DQVEK2_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
# shellcheck disable=SC2046  # one argument per target: the names have no blanks or wildcards
cmake --build "$build" -j "$(nproc)" --target $(for name in $targets; do printf 'fuzz_%s ' "$name"; done)

mkdir -p "$build/fuzz-artifacts"
status=0
for name in $targets; do
    corpus="$build/fuzz-corpus/$name"
    mkdir -p "$corpus"
    case $name in
        round_trip) extra="-max_len=8192" ;;
        # Room for the multi-block seeds and for large blocks' streams.
        *) extra="-max_len=16384 -dict=$source_dir/fuzz/stream.dict" ;;
    esac
    parallel=""
    [ "$jobs" -gt 1 ] && parallel="-fork=$jobs"
    echo "== fuzz_$name for $seconds s on $jobs core(s)"
    # shellcheck disable=SC2086
    "$build/fuzz/fuzz_$name" $parallel $extra \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
        -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" \
        "$corpus" "$source_dir/fuzz/seeds/$name" || status=1
done
exit $status
