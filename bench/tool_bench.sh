#!/bin/sh
# Whole-tool figures: compress and decompress a 100 MB file through qvek2,
# and through gzip -9 and xz -6 -T1 on the same data in the same run.
# Builds nothing.
#
# Usage: sh bench/tool_bench.sh TOOL [CORPUS_DIR]
#   TOOL        the built qvek2 binary
#   CORPUS_DIR  default: ../shared/corpus beside the repository
#
# The input is the corpus's text, binary and large files repeated in a fixed
# order up to 100,000,000 bytes, so every run measures the same bytes.
set -eu

tool=${1:?usage: tool_bench.sh TOOL [CORPUS_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
corpus=${2:-$here/../../shared/corpus}
size=100000000

[ -x "$tool" ] || { echo "tool_bench: $tool is not an executable" >&2; exit 1; }
[ -d "$corpus" ] || { echo "tool_bench: no corpus at $corpus" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# One round of the corpus, then as many rounds as fill the size.
for f in "$corpus"/large/* "$corpus"/canterbury/* "$corpus"/misc/*; do
    [ -f "$f" ] && cat "$f"
done >"$work/round"
round=$(wc -c <"$work/round")
[ "$round" -gt 0 ] || { echo "tool_bench: the corpus is empty" >&2; exit 1; }
rounds=$(( (size + round - 1) / round ))
i=0
while [ "$i" -lt "$rounds" ]; do cat "$work/round"; i=$((i + 1)); done | head -c "$size" >"$work/input"
rm -f "$work/round"

now() { date +%s.%N; }

# name, compress command, decompress command (both filters: stdin to stdout)
measure() {
    name=$1 pack=$2 unpack=$3
    start=$(now)
    sh -c "$pack" <"$work/input" >"$work/packed"
    middle=$(now)
    sh -c "$unpack" <"$work/packed" >"$work/unpacked"
    end=$(now)
    cmp -s "$work/input" "$work/unpacked" || { echo "tool_bench: $name did not restore the input" >&2; exit 1; }
    packed=$(wc -c <"$work/packed")
    awk -v name="$name" -v size="$size" -v packed="$packed" \
        -v start="$start" -v middle="$middle" -v end="$end" 'BEGIN {
        c = middle - start; d = end - middle
        printf "%-14s %12d %7.3f %6.3f %8.2f %8.2f %8.2f %8.2f\n", name, packed, size / packed,
               8 * packed / size, c, size / 1e6 / c, d, size / 1e6 / d
    }'
    rm -f "$work/packed" "$work/unpacked"
}

echo "input: $size bytes of corpus files repeated ($(uname -m), $(nproc) cpus)"
printf "%-14s %12s %7s %6s %8s %8s %8s %8s\n" tool "bytes out" ratio bpb "comp s" "comp MB/s" "dec s" "dec MB/s"
measure "qvek2 -9" "'$tool' -9" "'$tool' -d"
measure "qvek2 -9 -s" "'$tool' -9" "'$tool' -ds"
measure "qvek2 -1" "'$tool' -1" "'$tool' -d"
if command -v gzip >/dev/null 2>&1; then
    measure "gzip -9" "gzip -9" "gzip -d"
else
    echo "gzip: not installed"
fi
if command -v xz >/dev/null 2>&1; then
    measure "xz -6 -T1" "xz -6 -T1" "xz -d"
else
    echo "xz: not installed"
fi
