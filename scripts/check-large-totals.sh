#!/usr/bin/env bash
# Developer check, too slow for CI: the -v statistics line stays exact above
# 4 GiB through pipes. Zeros give an input count above 4 GiB in about a
# minute; with --random, 4.4 GB of random bytes also give a compressed count
# above 4 GiB (several minutes on one core) and are decompressed back.
#
# Usage: scripts/check-large-totals.sh TOOL [--random]
#   TOOL  the built qvek2 binary
set -euo pipefail
tool=${1:?usage: check-large-totals.sh TOOL [--random]}
random=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/large-totals.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# name, input bytes, source device, level
check() {
    local name=$1 size=$2 source=$3 level=$4
    head -c "$size" "$source" | tee >(sha1sum >"$work/sum.in") |
        "$tool" "-$level" -v 2>"$work/line" | tee >(wc -c >"$work/count") >"$work/packed"
    sleep 1  # the process substitutions finish after the pipeline
    local out line
    out=$(tr -d ' ' <"$work/count")
    line=$(cat "$work/line")
    case $line in
        *" $size in, $out out.") echo "ok: $name: $line" ;;
        *) echo "FAILED: $name: expected $size in, $out out; the tool said: $line" >&2; exit 1 ;;
    esac
    "$tool" -dc "$work/packed" | sha1sum >"$work/sum.out"
    cmp -s "$work/sum.in" "$work/sum.out" || { echo "FAILED: $name: the round trip changed the data" >&2; exit 1; }
    echo "ok: $name: restored"
}

check "4.5 GB of zeros" 4500000000 /dev/zero 9
if [ "$random" = --random ]; then
    check "4.4 GB of random bytes" 4400000000 /dev/urandom 1
fi
