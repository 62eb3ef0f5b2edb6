#!/bin/sh
# Single-core speed in one run: MB/s of qvek2 -9 and qvek2 -d (one worker)
# beside gzip -9, gzip -d, xz -6 -T1 and xz -d on the 40 MB text and the
# 178 MB mixed input, then ns/byte of each stage (bench/stage_bench). With a
# second build directory (an older checkout's build) its tool and stage
# figures are printed beside, as "before".
#
# Usage: sh bench/speed_bench.sh BUILD_DIR [BASELINE_BUILD_DIR]
#   TEXT=FILE   the text input (default /tmp/gcide.dict)
#   LARGE=FILE  the mixed input (default /tmp/large-input.tar)
# Missing inputs are built there with the corpus's make-text.sh and
# make-large.sh. Each command runs once: xz -6 alone takes minutes.
set -eu

build=${1:?usage: speed_bench.sh BUILD_DIR [BASELINE_BUILD_DIR]}
baseline=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../../shared/corpus
text=${TEXT:-/tmp/gcide.dict}
large=${LARGE:-/tmp/large-input.tar}

tool=$build/tool/qvek2
[ -x "$tool" ] || { echo "speed_bench: no tool at $tool" >&2; exit 1; }
[ -f "$text" ] || sh "$corpus/make-text.sh" "$text"
[ -f "$large" ] || sh "$corpus/make-large.sh" "$large"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

now() { date +%s.%N; }

# The tool uses every core unless told otherwise; builds from before the
# parallel engines have no --threads and run on one anyway.
one_worker() {
    if "$1/tool/qvek2" --threads=1 -c </dev/null >/dev/null 2>&1; then echo --threads=1; fi
}

# Prints "seconds" for: command (a filter) < input > output
timed() {
    cmd=$1 input=$2 output=$3
    start=$(now)
    sh -c "$cmd" <"$input" >"$output"
    end=$(now)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

row() {  # name, bytes, seconds, reference seconds, reference name
    awk -v name="$1" -v size="$2" -v t="$3" -v ref="$4" -v refname="$5" 'BEGIN {
        printf "  %-18s %8.2f s %8.2f MB/s %7.2fx %s\n", name, t, size / 1e6 / t, ref / t, refname
    }'
}

echo "single-core speed, $(uname -m), nproc $(nproc)"
for input in "$text" "$large"; do
    size=$(wc -c <"$input")
    echo
    echo "$(basename "$input"): $size bytes"
    gz=$(timed "gzip -9" "$input" "$work/p.gz")
    gzd=$(timed "gzip -d" "$work/p.gz" "$work/u")
    xzc=$(timed "xz -6 -T1" "$input" "$work/p.xz")
    xzd=$(timed "xz -d" "$work/p.xz" "$work/u")
    cmp -s "$work/u" "$input" || { echo "speed_bench: xz did not restore the input" >&2; exit 1; }
    echo "  compression                                    (x gzip -9)"
    row "gzip -9" "$size" "$gz" "$gz" ""
    row "xz -6 -T1" "$size" "$xzc" "$gz" ""
    for b in $baseline "$build"; do
        label="qvek2 -9"
        [ "$b" = "$build" ] || label="qvek2 -9 (before)"
        q=$(timed "'$b/tool/qvek2' $(one_worker "$b") -9" "$input" "$work/p.qv2")
        row "$label" "$size" "$q" "$gz" ""
    done
    echo "  decompression                                  (x xz -d)"
    row "gzip -d" "$size" "$gzd" "$xzd" ""
    row "xz -d" "$size" "$xzd" "$xzd" ""
    for b in $baseline "$build"; do
        label="qvek2 -d"
        [ "$b" = "$build" ] || label="qvek2 -d (before)"
        "$b/tool/qvek2" -9 <"$input" >"$work/p.qv2"
        qd=$(timed "'$b/tool/qvek2' $(one_worker "$b") -d" "$work/p.qv2" "$work/u")
        cmp -s "$work/u" "$input" || { echo "speed_bench: qvek2 did not restore the input" >&2; exit 1; }
        row "$label" "$size" "$qd" "$xzd" ""
    done
    echo "  sizes: gzip -9 $(wc -c <"$work/p.gz"), xz -6 $(wc -c <"$work/p.xz"), qvek2 -9 $(wc -c <"$work/p.qv2")"
done

echo
for b in $baseline "$build"; do
    [ -x "$b/bench/stage_bench" ] || { echo "no stage_bench in $b"; continue; }
    [ "$b" = "$build" ] && echo "after:" || echo "before:"
    "$b/bench/stage_bench" "$text" 9
    "$b/bench/stage_bench" "$large" 9 1
done
