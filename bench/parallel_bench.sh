#!/bin/sh
# Scaling of the parallel compressor and decompressor: MB/s (of the
# uncompressed data) and speed-up over 1 worker for 1, 2, 4, 8 and all
# usable CPUs, with the peak resident memory of each run, beside xz and zstd
# with all their threads in the same run. Every command reads a file and
# writes to /dev/null; figures are of one run each.
#
# Usage: sh bench/parallel_bench.sh [BUILD_DIR] [INPUT...]
#   BUILD_DIR  where tool/qvek2 is (default: build)
#   INPUT      files to measure (default: the 178 MB mixed input and the
#              40 MB text, built into /tmp by the corpus scripts if missing)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
tool=$build/tool/qvek2
[ -x "$tool" ] || { echo "parallel_bench.sh: no $tool; build first" >&2; exit 1; }
corpus=$top/../shared/corpus

if [ $# -eq 0 ]; then
    [ -f /tmp/large-input.tar ] || sh "$corpus/make-large.sh" /tmp/large-input.tar >/dev/null
    [ -f /tmp/gcide.dict ] || sh "$corpus/make-text.sh" /tmp/gcide.dict >/dev/null
    set -- /tmp/large-input.tar /tmp/gcide.dict
fi

cpus=$(nproc)
counts="1 2 4 8 $cpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command with standard input from $1, standard output to /dev/null;
# prints "seconds peak-kB".
measure() {
    input=$1
    shift
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" <"$input" >/dev/null
    cat "$work/time"
}

# MB/s of `bytes` in `seconds`.
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }

row() {  # label bytes seconds kB base-seconds
    printf '| %-26s | %8s | %7s | %8s MB |\n' "$1" "$(rate "$2" "$3")" \
        "$(if [ -n "$5" ]; then ratio "$5" "$3"; else echo -; fi)" "$(($4 / 1024))"
}

echo "cores (nproc): $cpus; $(uname -m); one run per figure"
for input in "$@"; do
    bytes=$(wc -c <"$input")
    name=$(basename "$input")
    echo
    echo "## $name ($bytes bytes)"
    for level in 1 9; do
        echo
        echo "Compression, level $level"
        echo
        echo "| command                    |     MB/s | speed-up |  peak RSS   |"
        echo "|---|---|---|---|"
        base=
        for n in $counts; do
            # shellcheck disable=SC2046 # the two figures, split on purpose
            set -- $(measure "$input" "$tool" "-$level" -c "--threads=$n")
            [ -n "$base" ] || base=$1
            row "qvek2 -$level --threads=$n" "$bytes" "$1" "$2" "$base"
        done
        if [ "$level" = 9 ]; then
            if command -v xz >/dev/null; then
                # shellcheck disable=SC2046 # the two figures, split on purpose
                set -- $(measure "$input" xz -6 -T0 -c)
                row "xz -6 -T0" "$bytes" "$1" "$2" ""
            fi
            if command -v zstd >/dev/null; then
                # shellcheck disable=SC2046 # the two figures, split on purpose
                set -- $(measure "$input" zstd -19 -T0 -q -c)
                row "zstd -19 -T0" "$bytes" "$1" "$2" ""
            fi
        fi
    done

    "$tool" -9 -c --threads=0 <"$input" >"$work/packed.qv2"
    command -v xz >/dev/null && xz -6 -T0 -c <"$input" >"$work/packed.xz"
    command -v zstd >/dev/null && zstd -19 -T0 -q -c <"$input" >"$work/packed.zst"
    for mode in "-d" "-t" "-ds" "-ts"; do
        echo
        echo "Decompression \`$mode\`, one level-9 stream (MB/s of output)"
        echo
        echo "| command                    |     MB/s | speed-up |  peak RSS   |"
        echo "|---|---|---|---|"
        base=
        case $mode in -t*) to= ;; *) to=-c ;; esac
        for n in $counts; do
            # shellcheck disable=SC2046 # the two figures, split on purpose
            set -- $(measure "$work/packed.qv2" "$tool" "$mode" $to "--threads=$n")
            [ -n "$base" ] || base=$1
            row "qvek2 $mode --threads=$n" "$bytes" "$1" "$2" "$base"
        done
        if [ "$mode" = "-d" ]; then
            if [ -f "$work/packed.xz" ]; then
                # shellcheck disable=SC2046 # the two figures, split on purpose
                set -- $(measure "$work/packed.xz" xz -d -T0 -c)
                row "xz -d -T0" "$bytes" "$1" "$2" ""
            fi
            if [ -f "$work/packed.zst" ]; then
                # shellcheck disable=SC2046 # the two figures, split on purpose
                set -- $(measure "$work/packed.zst" zstd -d -q -c)
                row "zstd -d" "$bytes" "$1" "$2" ""
            fi
        fi
    done
done
