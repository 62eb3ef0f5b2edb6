#!/bin/sh
# What the terminal progress indicator costs: the same compression and test
# with -v, both under script(1), with standard error once a file and once the
# pseudo-terminal script provides, best of three runs each.
# usage: sh bench/progress_bench.sh QVEK2_TOOL [INPUT]   (default: 40 MB of corpus text)
set -eu
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qvek2-progress-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
input=${2:-}
if [ -z "$input" ]; then
    corpus=$(cd "$(dirname "$0")/../../shared/corpus" && pwd)
    input=$work/input
    : >"$input"
    while [ "$(wc -c <"$input")" -lt 40000000 ]; do
        cat "$corpus"/large/* "$corpus"/canterbury/* >>"$input"
    done
fi
"$tool" -c <"$input" >"$work/packed"
best() {  # command...: the best wall time of three runs, in seconds
    b=
    for _ in 1 2 3; do
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        t=$(awk "BEGIN { print $end - $start }")
        if [ -z "$b" ] || awk "BEGIN { exit !($t < $b) }"; then b=$t; fi
    done
    echo "$b"
}
echo "cores: $(nproc); input: $(wc -c <"$input") bytes"
for mode in compress test; do
    if [ $mode = compress ]; then args="-v -c"; file=$input; else args="-v -t"; file=$work/packed; fi
    plain=$(best script -qec "\"$tool\" $args <\"$file\" >/dev/null 2>\"$work/err\"" /dev/null)
    shown=$(best script -qec "\"$tool\" $args <\"$file\" >/dev/null" /dev/null)
    printf '%-8s  stderr a file %6.2f s   stderr a terminal (indicator) %6.2f s\n' "$mode" "$plain" "$shown"
done
