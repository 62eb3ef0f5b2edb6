#!/bin/sh
# What putting each output on disk before its input is deleted costs: 1,000
# small files and one large file, compressed and decompressed file to file
# (each run deletes its inputs, so it synchronises every output and its
# directory), against the same runs with -k (no deletion, no synchronisation)
# and, when given, a peer binary that deletes without synchronising.
# Builds nothing; each figure is the best of three runs.
#
# Usage: sh bench/durable_replacement_bench.sh TOOL [PEER_TOOL] [WORK_DIR]
#   TOOL       the built qvek2 binary
#   PEER_TOOL  an earlier qvek2 binary to compare with (optional; "" for none)
#   WORK_DIR   where the files are made (default: a new directory in TMPDIR
#              or /tmp); put it on the file system whose cost you want,
#              since synchronisation is almost free on a RAM file system
set -eu

tool=${1:?usage: durable_replacement_bench.sh TOOL [PEER_TOOL] [WORK_DIR]}
peer=${2:-}
[ -x "$tool" ] || { echo "durable_replacement_bench: $tool is not an executable" >&2; exit 1; }
[ -z "$peer" ] || [ -x "$peer" ] || { echo "durable_replacement_bench: $peer is not an executable" >&2; exit 1; }
work=$(mktemp -d "${3:-${TMPDIR:-/tmp}}/durable-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

small_count=1000
large_size=64000000

# Text-like bytes from a fixed seed: every run measures the same files.
make_text() {  # bytes, seed
    awk -v n="$1" -v seed="$2" 'BEGIN {
        split("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu", w, " ")
        srand(seed); out = 0
        while (out < n) { s = w[int(rand() * 12) + 1] (rand() < 0.1 ? "\n" : " "); printf "%s", s; out += length(s) }
    }' | head -c "$1"
}

mkdir "$work/small.src"
i=0
while [ "$i" -lt "$small_count" ]; do
    make_text $((1000 + (i * 37) % 3000)) "$i" >"$work/small.src/f$i"
    i=$((i + 1))
done
mkdir "$work/large.src"
make_text "$large_size" 1 >"$work/large.src/big"

# The compressed forms, made once, are the decompression runs' inputs.
for set in small large; do
    cp -r "$work/$set.src" "$work/$set.qv2"
    "$tool" -q "$work/$set.qv2"/*
done

now() { date +%s.%N; }

# Prints the best of three times of one file-to-file pass over a fresh copy.
# name, binary, flags, source directory, "compress" or "decompress"
best_of_three() {
    name=$1 binary=$2 flags=$3 source=$4 direction=$5
    best=""
    for _ in 1 2 3; do
        rm -rf "$work/run"
        cp -r "$work/$source" "$work/run"
        sync
        start=$(now)
        if [ "$direction" = decompress ]; then
            # shellcheck disable=SC2086 # flags: none, or several words
            "$binary" -d $flags "$work"/run/*
        else
            # shellcheck disable=SC2086 # flags: none, or several words
            "$binary" $flags "$work"/run/*
        fi
        end=$(now)
        best=$(awk -v b="$best" -v t="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" \
            'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    printf '%-52s %8.3f s\n' "$name" "$best"
}

fs_type=$(stat -f -c %T "$work")
echo "durable replacement: $small_count files of 1-4 kB, one file of $large_size bytes"
echo "nproc: $(nproc), file system of $work: $fs_type"
for set in small large; do
    for direction in compress decompress; do
        source=$set.src
        [ "$direction" = decompress ] && source=$set.qv2
        best_of_three "$set, $direction, deleting (synchronised)" "$tool" "" "$source" "$direction"
        best_of_three "$set, $direction, -k (no synchronisation)" "$tool" "-k" "$source" "$direction"
        if [ -n "$peer" ]; then
            best_of_three "$set, $direction, peer deleting (unsynchronised)" "$peer" "" "$source" "$direction"
        fi
    done
done
