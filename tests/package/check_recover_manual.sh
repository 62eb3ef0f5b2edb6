#!/bin/sh
# The recovery tool's manual page renders without a single groff warning and
# names what a user of it needs: the output names, the join, the exit values.
set -eu
page=$1
warnings=$(groff -man -t -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
for word in qvek2recover --list .damaged "rec*" "EXIT STATUS" "qvek2 -dc"; do
    groff -man -t -Tutf8 "$page" 2>/dev/null | sed 's/.\x08//g' | grep -qF -- "$word" ||
        { echo "manual page lacks: $word" >&2; exit 1; }
done
