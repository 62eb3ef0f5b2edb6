#!/bin/sh
# The file command, given the magic entry, names compressed streams of every
# level and an empty stream, and nothing else that begins like one.
# usage: magic_test.sh MAGIC_FILE QVEK2_TOOL   (exit value 77: no file command)
set -eu
magic=$1
tool=$2
command -v file >/dev/null || { echo "no file command; skipped"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qvek2-magic.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
expect() {  # file expected-description
    got=$(file -b -m "$magic" "$1")
    if [ "$got" != "$2" ]; then
        printf 'magic: %s: expected "%s", got "%s"\n' "$1" "$2" "$got" >&2
        failed=1
    fi
}
for level in 1 2 3 4 5 6 7 8 9; do
    printf 'some text\n' | "$tool" -"$level" >"$work/level$level"
    expect "$work/level$level" "qvek2 compressed data, block level $level (${level}00k blocks)"
done
"$tool" -3 </dev/null >"$work/empty"
expect "$work/empty" "qvek2 compressed data, block level 3 (300k blocks), empty"
# Text that begins like a stream, a level digit out of range, a stream cut
# before its first marker: none is a stream.
printf 'QVh1 is how a stream begins\n' >"$work/text"
printf 'QVh0' >"$work/level0"
head -c 6 "$work/level9" >"$work/cut"
for name in text level0 cut; do
    case $(file -b -m "$magic" "$work/$name") in
        *qvek2*) echo "magic: $name taken for a stream" >&2; failed=1 ;;
    esac
done
[ "$(file -b --mime-type -m "$magic" "$work/level9")" = application/x-qvek2 ] ||
    { echo "magic: no MIME type" >&2; failed=1; }
exit $failed
