#!/bin/sh
# A manual page renders without a single groff warning, carries the
# configured version and says what it must (the words given).
# usage: check_manual.sh PAGE VERSION_TEXT WORD...
set -eu
page=$1
version=$2
shift 2
grep -q "^\.TH .* \"qvek2 $version\" " "$page" || { echo "manual page lacks version $version" >&2; exit 1; }
warnings=$(groff -man -t -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
for word in "$@"; do
    groff -man -t -Tutf8 "$page" 2>/dev/null | sed 's/.\x08//g' | grep -qF -- "$word" ||
        { echo "manual page lacks: $word" >&2; exit 1; }
done
