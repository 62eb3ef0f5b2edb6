#!/bin/sh
# What --list costs beside -t, which checks the same CRCs: seconds (the best
# of three runs) and peak resident memory of `qvek2 -t` and `qvek2 --list`
# on one compressed file for 1, 2, 4, 8 and all usable CPUs, beside
# `xz --list` and `xz -t` of the same data compressed by xz with all its
# threads, in the same run. The peak memory of --list includes the pages of
# the mapped file it has touched (the page cache's, given back under
# pressure), not a copy.
#
# Usage: sh bench/list_bench.sh [BUILD_DIR] [INPUT]
#   BUILD_DIR  where tool/qvek2 is (default: build)
#   INPUT      an uncompressed file, compressed here at level 9 (default:
#              the 178 MB mixed input, built into /tmp by the corpus script
#              if missing)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
tool=$build/tool/qvek2
[ -x "$tool" ] || { echo "list_bench.sh: no $tool; build first" >&2; exit 1; }
input=${2:-/tmp/large-input.tar}
if [ ! -f "$input" ]; then
    sh "$top/../shared/corpus/make-large.sh" "$input" >/dev/null
fi

cpus=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" -9 -c "$input" >"$work/f.qv2"

# Runs a command three times, output to /dev/null; prints the shortest
# "seconds peak-kB".
best() {
    fastest=
    for _ in 1 2 3; do
        /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || true
        read -r seconds kilobytes <"$work/time"
        if [ -z "$fastest" ] || awk -v a="$seconds" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then
            fastest=$seconds
            peak=$kilobytes
        fi
    done
    echo "$fastest $peak"
}

row() {  # label seconds kB base-seconds
    printf '| %-30s | %7s s | %7s | %6s MB |\n' "$1" "$2" \
        "$(if [ -n "$4" ]; then awk -v a="$2" -v b="$4" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; else echo -; fi)" \
        "$(($3 / 1024))"
}

blocks=$("$tool" --list "$work/f.qv2" | awk 'NR == 2 { print $2 }')
echo "cores (nproc): $cpus; $(uname -m); the best of three runs per figure"
echo "input: $(basename "$input"), $(wc -c <"$input") bytes; at level 9 $(wc -c <"$work/f.qv2") bytes, $blocks blocks"
echo
echo "| command                        |  seconds | of -t   |  peak RSS |"
echo "|---|---|---|---|"
for n in 1 2 4 8 "$cpus"; do
    # shellcheck disable=SC2046 # the two figures, split on purpose
    set -- $(best "$tool" -t "--threads=$n" "$work/f.qv2")
    test_seconds=$1
    row "qvek2 -t --threads=$n" "$1" "$2" ""
    # shellcheck disable=SC2046 # the two figures, split on purpose
    set -- $(best "$tool" --list "--threads=$n" "$work/f.qv2")
    row "qvek2 --list --threads=$n" "$1" "$2" "$test_seconds"
done
if command -v xz >/dev/null; then
    xz -6 -T0 -c "$input" >"$work/f.xz"
    # shellcheck disable=SC2046 # the two figures, split on purpose
    set -- $(best xz -t -T0 "$work/f.xz")
    row "xz -t -T0 (xz -6 -T0 data)" "$1" "$2" ""
    # shellcheck disable=SC2046 # the two figures, split on purpose
    set -- $(best xz --list "$work/f.xz")
    row "xz --list (its stored index)" "$1" "$2" ""
fi
