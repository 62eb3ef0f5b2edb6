#!/bin/sh
# The manual page renders without a single groff warning and carries the
# configured version.
# usage: check_manual.sh PAGE VERSION_TEXT
set -eu
page=$1
version=$2
grep -q "^\.TH .* \"qvek2 $version\" " "$page" || { echo "manual page lacks version $version" >&2; exit 1; }
warnings=$(groff -man -t -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
fi
# And it says what the tool does.
for word in QVEK2 QVEK qunvek2 qvcat .qv2 .tqv .out "EXIT STATUS" "MEMORY USE"; do
    groff -man -t -Tutf8 "$page" 2>/dev/null | sed 's/.\x08//g' | grep -qF -- "$word" ||
        { echo "manual page lacks: $word" >&2; exit 1; }
done
