#!/bin/sh
# The shared library exports its public calls and nothing else: every
# defined dynamic symbol is a call declared in the public header (with
# QV_API), every such call is exported, and the soname names the major
# version. The list of calls is read from the header, so a new call is
# checked as soon as it is declared.
# usage: check_exports.sh LIBRARY HEADER
set -eu
library=$1
header=$2

symbols=$(nm -D --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u)
if [ -z "$symbols" ]; then
    echo "no dynamic symbols found in $library" >&2
    exit 1
fi
# Every declaration starts on one line: "QV_API <type> <name>(". The header
# declares over 30 calls; finding fewer means this pattern no longer reads it.
declared=$(sed -n 's/^QV_API[^(]*[ *]\(qv[A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
if [ "$(printf '%s\n' "$declared" | wc -l)" -lt 30 ]; then
    echo "found only these calls in $header:" >&2
    printf '%s\n' "$declared" >&2
    exit 1
fi

status=0
foreign=$(printf '%s\n' "$symbols" | grep -vxF "$declared" || true)
if [ -n "$foreign" ]; then
    echo "exported symbols that the header does not declare:" >&2
    printf '%s\n' "$foreign" >&2
    status=1
fi
missing=$(printf '%s\n' "$declared" | grep -vxF "$symbols" || true)
if [ -n "$missing" ]; then
    echo "public calls not exported:" >&2
    printf '%s\n' "$missing" >&2
    status=1
fi

soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != "libqvek2.so.2" ]; then
    echo "soname is '$soname', expected libqvek2.so.2" >&2
    status=1
fi
exit $status
