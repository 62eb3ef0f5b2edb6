#!/bin/bash
# The companion commands against the programs they wrap: every case runs the
# companion on compressed files and the underlying program on the same data
# in plain files of the same names, and wants the same standard output and
# exit value. Further cases cover standard input, damaged and missing files,
# closed pipes, and names with blanks, leading dashes, newlines and wildcard
# characters.
# usage: companions_test.sh DIRECTORY   (the built tool and the companions)
set -u
bin=$(cd "$1" && pwd)
tool=$bin/qvek2
work=$(mktemp -d "${TMPDIR:-/tmp}/qvek2-companions.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    printf 'FAILED: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# Plain files in $work/plain, the same names compressed in $work/packed
# (the companions go by content, not by suffix), plus a few mixed in.
mkdir "$work/plain" "$work/packed"
weird_names=("with space" "-leading-dash" $'new\nline' "star*and?mark")
names=(fox numbers empty "${weird_names[@]}")
printf 'the quick brown fox\njumps over\nthe lazy dog\nFOX again\n' >"$work/plain/fox"
seq 1 20000 >"$work/plain/numbers"
: >"$work/plain/empty"
for name in "${weird_names[@]}"; do
    printf 'a fox named %s\nand a dog\n' "$name" >"$work/plain/$name"
done
for name in "${names[@]}"; do
    "$tool" -c <"$work/plain/$name" >"$work/packed/$name"
done
# Damage: a cut stream, and a stream whose first block CRC no longer matches.
head -c 40 "$work/packed/numbers" >"$work/packed/cut"
cp "$work/plain/fox" "$work/plain/cut"
# (The deterministic stream's byte 10 is not an X.)
{ head -c 10 "$work/packed/fox"; printf 'X'; tail -c +12 "$work/packed/fox"; } >"$work/packed/corrupt"

# same TITLE :: COMPANION ARGS... :: PROGRAM ARGS...: the companion in
# packed/, the program in plain/, same output and exit value.
same() {
    local title=$1
    shift 2
    local companion=()
    while [ "$1" != :: ]; do companion+=("$1"); shift; done
    shift
    local expected actual
    expected=$(cd "$work/plain" && "$@" 2>/dev/null; echo "status $?")
    actual=$(cd "$work/packed" && "$bin/${companion[0]}" "${companion[@]:1}" 2>/dev/null; echo "status $?")
    [ "$expected" = "$actual" ] ||
        fail "$title: expected
$expected
got
$actual"
}

# expect TITLE STATUS STDERR-PATTERN :: COMMAND...: run in packed/
expect() {
    local title=$1 status=$2 pattern=$3
    shift 4
    local err got
    err=$(cd "$work/packed" && "$bin/$1" "${@:2}" 2>&1 >/dev/null)
    got=$?
    [ "$got" -eq "$status" ] || fail "$title: exit value $got, expected $status"
    # shellcheck disable=SC2254  # the pattern is a glob by design
    case $err in
        $pattern) ;;
        *) fail "$title: standard error was: $err" ;;
    esac
}

# Closed pipes. The rule: damage the decompressor reported is exit value 2
# wherever the output goes; a decompression stopped because its reader
# stopped reading is no verdict (grep's value stands); a program cut off by
# its own closed output ends the companion as it ends. Every case is placed
# so that the outcome cannot turn on pipe timing: the reader stops reading
# megabytes before any damage, or the damage is met before the reader can
# stop (grep stops only after a match, so damage comes before the match or
# is found with no output after it).
#
# big: a million numbered lines and "needle" last; its last 900 kB block
# starts some 6 MB in, far more than a pipe (64 kB) and grep's reading ahead
# hold, so a grep that stops at line 1 always stops the decompressor first.
{ seq 1 1000000; echo needle; } >"$work/plain/big"
"$tool" -c <"$work/plain/big" >"$work/packed/big"
# damage NAME OFFSET MIN MAX: big with one byte changed, as NAME; the tool
# must write MIN to MAX bytes before it reports the damage.
damage() {
    local from=$work/packed/big to=$work/packed/$1 written
    { head -c "$2" "$from"; printf '\377'; tail -c +"$(($2 + 2))" "$from"; } >"$to"
    written=$("$tool" -dc <"$to" 2>/dev/null | wc -c)
    if cmp -s "$from" "$to" || "$tool" -t "$to" 2>/dev/null ||
       [ "$written" -lt "$3" ] || [ "$written" -gt "$4" ]; then
        fail "damage $1: byte $2 gives no damage $3 to $4 bytes in (written: $written)"
    fi
}
# late: a byte in the last block. early: in the first block, whose data
# holds only digits and newlines, so the damaged block's output never holds
# "needle" and grep reads on until the damage is reported.
damage late $(($(wc -c <"$work/packed/big") - 20000)) 5000000 7000000
damage early 50000 0 1000000
# matched-then-cut: a match in a small stream (one write) followed by a cut
# stream that yields nothing: grep may stop at the match, but the damage is
# found with no write left that a closed pipe could stop.
cat "$work/packed/fox" "$work/packed/cut" >"$work/packed/matched-then-cut"

# piped TITLE STATUS STDERR-PATTERN SINK :: COMMAND...: COMMAND runs in
# packed/ with its output into SINK: "head" (head -1), "cat", or "null"
# (>/dev/null, which GNU grep may read differently); "ignored-head" and
# "ignored-cat" with SIGPIPE ignored, as some services run. STATUS and
# STDERR-PATTERN are COMMAND's.
piped() {
    local title=$1 status=$2 pattern=$3 sink=$4
    shift 5
    local got err
    err=$( (
        cd "$work/packed" || exit 99
        case $sink in
            ignored-*) trap '' PIPE; sink=${sink#ignored-} ;;
        esac
        case $sink in
            head) "$bin/$1" "${@:2}" 2>&3 | head -1 >/dev/null; exit "${PIPESTATUS[0]}" ;;
            cat) "$bin/$1" "${@:2}" 2>&3 | cat >/dev/null; exit "${PIPESTATUS[0]}" ;;
            null) "$bin/$1" "${@:2}" 2>&3 >/dev/null ;;
        esac
    ) 3>&1 >/dev/null )
    got=$?
    [ "$got" -eq "$status" ] || fail "$title: exit value $got, expected $status"
    # shellcheck disable=SC2254  # the pattern is a glob by design
    case $err in
        $pattern) ;;
        *) fail "$title: standard error was: $err" ;;
    esac
}

# --- grep
for options in "fox" "-n fox" "-c o" "-l fox" "-L fox" "-h fox" "-i fox" "-v o" "-q fox" \
               "-q nothing" "-A1 quick" "-m1 o" "-e fox -e dog" "-w the" "--count fox" \
               "-o f.x" "-e FOX" "-x nothing" "-Hn fox" "-c 99" "-ncv 1"; do
    # shellcheck disable=SC2086
    same "grep $options (all files)" :: qvgrep $options -- "${names[@]}" :: grep $options -- "${names[@]}"
    # shellcheck disable=SC2086
    same "grep $options (one file)" :: qvgrep $options fox :: grep $options fox
done
same "egrep" :: qvegrep 'f.x|d.g' -- "${names[@]}" :: grep -E 'f.x|d.g' -- "${names[@]}"
same "fgrep" :: qvfgrep 'f.x' fox :: grep -F 'f.x' fox
same "fgrep without a match" :: qvfgrep 'qu.ck' fox :: grep -F 'qu.ck' fox
same "a pattern with a leading dash after --" :: qvgrep -- -dash -- -leading-dash :: grep -- -dash -- -leading-dash
same "the pattern after the file names" :: qvgrep -n fox -i :: grep -n fox -i
same "a pattern file" :: qvgrep -f "$work/plain/fox" fox :: grep -f "$work/plain/fox" fox
same "standard input" :: qvgrep -c 7 - :: grep -c 7 -
same "standard input without operands" :: qvgrep -n quick :: grep -n quick
( cd "$work/packed" && [ "$("$bin/qvgrep" -c 7 <numbers)" = "$(grep -c 7 <"$work/plain/numbers")" ] ) ||
    fail "grep: compressed standard input"
( cd "$work/packed" && [ "$("$bin/qvgrep" -c 7 - <"$work/plain/numbers")" = "$(grep -c 7 <"$work/plain/numbers")" ] ) ||
    fail "grep: plain standard input"
# Plain standard input is looked at by its first four bytes and then passed
# on whole: bytes that mean something to printf or the shell must survive.
odd() { printf '%%d\\x41\0\0\nsecond line\n'; }
[ "$(odd | "$bin/qvless" | od -An -c)" = "$(odd | od -An -c)" ] ||
    fail "less: odd first bytes on standard input"
[ "$(odd | "$bin/qvgrep" -c -a line)" = 1 ] || fail "grep: odd first bytes on standard input"
expect "grep: a cut file is trouble" 2 "*qvgrep: cut: damaged compressed data*" :: qvgrep fox cut
expect "grep: a corrupt file is trouble even beside a match" 2 "*qvgrep: corrupt: damaged*" -- \
    qvgrep fox fox corrupt
expect "grep: -q settles with a match" 0 "*" :: qvgrep -q fox cut fox
expect "grep: a missing file" 2 "*qvgrep: missing: No such file or directory*" :: qvgrep fox missing
expect "grep: no pattern" 2 "*" -- qvgrep
expect "grep: recursion is refused" 2 "*not supported*" :: qvgrep -r fox .
( cd "$work/packed" && "$bin/qvgrep" fox <./cut 2>/dev/null; [ $? -eq 2 ] ) ||
    fail "grep: a damaged file on standard input"
# 141: killed by SIGPIPE, as grep is with its output closed.
while IFS='|' read -r title status pattern sink command; do
    # shellcheck disable=SC2086
    piped "grep, $title" "$status" "$pattern" "$sink" :: qvgrep $command
done <<'CASES'
an intact file, output cut|141||head|1 big
several files, output cut at the first|141||head|1 big big
output cut after a damaged file|2|*qvgrep: cut: damaged*|head|1 cut big
output cut, SIGPIPE ignored: grep's write error|2|*grep: write error*|ignored-head|1 big
an intact file, -m1|0||cat|-m1 ^1$ big
damage after where grep stops, -m1|0||cat|-m1 ^1$ late
damage after where grep stops, -m1 into /dev/null|0||null|-m1 ^1$ late
damage after where grep stops, -l|0||cat|-l ^1$ late
damage after where grep stops, output cut|141||head|1 late
damage after where grep stops, SIGPIPE ignored|0||ignored-cat|-m1 ^1$ late
damage before any match, -m1|2|*qvgrep: early: damaged*|cat|-m1 needle early
damage before any match, -l|2|*qvgrep: early: damaged*|cat|-l needle early
damage before any match, -l into /dev/null|2|*qvgrep: early: damaged*|null|-l needle early
damage right after the match, -m1|2|*qvgrep: matched-then-cut: damaged*|cat|-m1 fox matched-then-cut
damage right after the match, -l|2|*qvgrep: matched-then-cut: damaged*|cat|-l fox matched-then-cut
damage right after the match, -l into /dev/null|2|*qvgrep: matched-then-cut: damaged*|null|-l fox matched-then-cut
damage right after the match, -q: grep's rule|0|*qvgrep: matched-then-cut: damaged*|cat|-q fox matched-then-cut
CASES
# Where grep stops just before the end of a damaged block, the tool may
# report the damage and then die of SIGPIPE writing out the data it held:
# the report counts. That timing cannot be arranged with the real tool, so
# a stand-in replays the tool's own messages and then dies that way; a
# message that is not damage (trailing bytes) must not count.
mkdir "$work/stand-in"
ln -s "$bin/qvgrep" "$work/stand-in/qvgrep"
"$tool" -dc <"$work/packed/corrupt" >/dev/null 2>"$work/stand-in/corrupt.messages"
{ cat "$work/packed/fox"; printf 'junk'; } | "$tool" -dc 2>"$work/stand-in/trailing.messages" >/dev/null
cat >"$work/stand-in/qvek2" <<'STAND_IN'
#!/bin/bash
cat >/dev/null
echo fox
cat "${0%/*}/$QVEK2_STAND_IN.messages" >&2
kill -PIPE $$
exit 141
STAND_IN
chmod +x "$work/stand-in/qvek2"
for case in "corrupt 2" "trailing 0"; do
    read -r messages want <<<"$case"
    ( cd "$work/packed" &&
      QVEK2_STAND_IN=$messages "$work/stand-in/qvgrep" -m1 fox fox 2>/dev/null | cat >/dev/null
      [ "${PIPESTATUS[0]}" -eq "$want" ] ) ||
        fail "grep: the tool's $messages messages, then SIGPIPE: expected exit value $want"
done

# --- diff and cmp
printf 'the quick brown fox\njumps under\nthe lazy dog\nFOX again\n' >"$work/plain/fox2"
"$tool" -c <"$work/plain/fox2" >"$work/packed/fox2"
cp "$work/plain/fox" "$work/plain/fox-copy"
cp "$work/plain/fox" "$work/packed/fox-copy"  # plain against compressed
for options in "" "-u" "-c" "-q" "-i" "-y -W 60" "--brief"; do
    # shellcheck disable=SC2086
    same "diff $options" :: qvdiff $options fox fox2 :: diff $options --label fox --label fox2 fox fox2
    # shellcheck disable=SC2086
    same "diff $options, same data" :: qvdiff $options fox fox-copy :: \
        diff $options --label fox --label fox-copy fox fox-copy
done
same "diff with names of every kind" :: qvdiff -u -- -leading-dash $'new\nline' :: \
    diff -u --label -leading-dash --label $'new\nline' -- -leading-dash $'new\nline'
same "diff with a wildcard character in a name" :: qvdiff "star*and?mark" fox :: \
    diff --label "star*and?mark" --label fox "star*and?mark" fox
for options in "" "-l" "-s" "-b" "-n 5" "-i 4"; do
    # shellcheck disable=SC2086
    same "cmp $options" :: qvcmp $options fox fox2 :: cmp $options fox fox2
    # shellcheck disable=SC2086
    same "cmp $options, same data" :: qvcmp $options fox-copy fox :: cmp $options fox-copy fox
done
same "cmp with names with blanks" :: qvcmp "with space" fox :: cmp "with space" fox
same "cmp at the end of the shorter" :: qvcmp empty fox :: cmp empty fox
( cd "$work/packed" && "$bin/qvdiff" - fox2 <fox >/dev/null; [ $? -eq 1 ] ) || fail "diff: standard input"
( cd "$work/packed" && "$bin/qvcmp" - fox-copy <fox ) || fail "cmp: standard input against a plain file"
mkdir "$work/one"
cp "$work/packed/fox" "$work/one/fox.qv2"
cp "$work/plain/fox" "$work/one/fox"
( cd "$work/one" && "$bin/qvdiff" fox.qv2 ) || fail "diff: one operand compares with the name without .qv2"
cp "$work/plain/fox2" "$work/one/fox"
( cd "$work/one" && "$bin/qvdiff" fox.qv2 >/dev/null; [ $? -eq 1 ] ) || fail "diff: one operand, different"
expect "diff: a damaged operand" 2 "*qvdiff: cut: damaged compressed data*" :: qvdiff fox cut
expect "cmp: a damaged operand" 2 "*qvcmp: corrupt: damaged compressed data*" :: qvcmp corrupt fox
expect "diff: one operand without a suffix" 2 "*must be a compressed file*" :: qvdiff fox
expect "diff: a missing operand" 2 "*missing: No such file or directory*" :: qvdiff fox missing
piped "diff, output cut" 141 "" head :: qvdiff big fox
seq 0 19999 | "$tool" -c >"$work/packed/numbers-from-0"  # differs from numbers in most bytes
piped "cmp, output cut" 141 "" head :: qvcmp -l numbers numbers-from-0

# --- less and more: with standard output not a terminal they copy the files.
if command -v less >/dev/null; then
    same "less" :: qvless fox numbers :: cat fox numbers
    same "less with names of every kind" :: qvless -- "${weird_names[@]}" empty :: cat -- "${weird_names[@]}" empty
    ( cd "$work/packed" && [ "$("$bin/qvless" <numbers)" = "$(cat "$work/plain/numbers")" ] ) ||
        fail "less: standard input"
    expect "less: a damaged file" 2 "*qvless: corrupt: damaged compressed data*" :: qvless corrupt
    got=$(cd "$work/packed" && "$bin/qvless" cut 2>/dev/null)
    case $got in
        *"the text above is incomplete") ;;
        *) fail "less: the damage is marked in the text" ;;
    esac
    piped "less, output cut" 141 "" head :: qvless big
    # less stops reading, so the damage 6 MB on is no verdict.
    piped "less, damage after where less stops, output cut" 141 "" head :: qvless late
else
    echo "no less here; its cases skipped"
fi
if command -v more >/dev/null; then
    same "more" :: qvmore fox :: more fox
    same "more with several files" :: qvmore fox "with space" :: more fox "with space"
    same "more with a leading dash" :: qvmore -- -leading-dash :: more -- -leading-dash
    expect "more: a damaged file" 2 "*qvmore: cut: damaged compressed data*" :: qvmore cut
    piped "more, output cut, at the first file" 141 "" head :: qvmore big fox
else
    echo "no more here; its cases skipped"
fi

if [ $failures -gt 0 ]; then
    echo "$failures companion case(s) failed" >&2
    exit 1
fi
echo "companion commands: all cases passed"
