# What every companion command shares: finding the compressor, telling
# compressed data from plain data, and handing out the data of one operand,
# decompressed where it is compressed. The build puts this part in front of
# each command's own part, so every installed command is a single file.
#
# Operands never reach a command line of the compressor: each is opened by a
# redirection, so a name with blanks, a leading dash, a newline or a wildcard
# character is read as exactly that file.

qv_program=${0##*/}

# The compressor installed beside this command, else the one on PATH.
qv_tool=qvek2
case $0 in
    */*) [ -x "${0%/*}/qvek2" ] && qv_tool=${0%/*}/qvek2 ;;
esac

qv_say() {  # message...
    printf '%s: %s\n' "$qv_program" "$*" >&2
}

# True if the hexadecimal bytes given begin a compressed stream: the
# signature and a level digit 1 to 9. The bytes are od's text as it is;
# its blanks and line ends are not counted.
qv_is_signature() {  # " 51 56 68 39"
    case ${1//[[:space:]]/} in
        5156683[1-9]) return 0 ;;
    esac
    return 1
}

# Temporary files and directories of the command, removed however it ends.
qv_temporaries=()
qv_clean_up() {
    [ ${#qv_temporaries[@]} -eq 0 ] || rm -rf -- "${qv_temporaries[@]}"
}
trap qv_clean_up EXIT

# Ends the command with the exit value of the program it wraps. A program
# killed by SIGPIPE (its output was closed, as by "| head") ends this command
# the same way, so that the caller sees what it would see of the program.
qv_end() {  # status
    if [ "$1" -eq 141 ]; then
        qv_clean_up
        trap - EXIT PIPE
        kill -PIPE $$
    fi
    exit "$1"
}

# The exit values of a data source (qv_data_of and the routines it uses):
#   0    all of the data was delivered, and checked where it was compressed;
#   2    the compressed data is damaged, or the operand cannot be read;
#   1    any other failure (a read error, not enough memory);
#   141  the reader stopped reading before the end, as grep -l or -m does:
#        no failure, but no verdict either, as the rest was never checked.
# 2 and 1 come with a message naming the operand.

# True for a data source that failed: 1 or 2, not a reader that left.
qv_failed() {  # status
    # shellcheck disable=SC2317  # not every command calls it
    [ "$1" -ne 0 ] && [ "$1" -ne 141 ]
}

# Standard input decompressed to standard output. The compressor's messages
# are kept, not shown: with its exit value they tell damage from a reader
# that left. Damage is what it reported: by exit value 2, or by its message
# alone where SIGPIPE killed it afterwards, as the data it still held went
# out at its end.
# A closed pipe kills it with SIGPIPE, or where that signal is ignored makes
# its write fail with "Broken pipe" (messages are asked for in the C locale).
qv_decompress() {  # display-name
    local messages status
    { messages=$(LC_ALL=C "$qv_tool" -dc 2>&1 >&3 3>&-); } 3>&1
    status=$?
    case $status:$messages in
        2:* | *"Data integrity error"* | *"ends unexpectedly"* | *"whilst decompressing"*)
            qv_say "$1: damaged compressed data (corrupt or cut short)"
            return 2
            ;;
        0:*) return 0 ;;
        141:* | 1:*"Broken pipe"*) return 141 ;;
    esac
    qv_say "$1: cannot decompress (read error or not enough memory)"
    return 1
}

# Standard input copied to standard output, with the same exit values (0, 1
# with cat's reason, 141).
qv_copy() {  # display-name
    local messages status
    { messages=$(LC_ALL=C cat 2>&1 >&3 3>&-); } 3>&1
    status=$?
    case $status:$messages in
        0:*) return 0 ;;
        141:* | *"Broken pipe"*) return 141 ;;
    esac
    messages=${messages%%$'\n'*}
    qv_say "$1: ${messages##*: }"
    return 1
}

# Standard input to standard output, decompressed if it is compressed.
# Standard input may be a pipe, so it is looked at by reading: one byte per
# read, so that exactly four bytes leave it, which are then written back in
# front of the rest.
qv_decompress_or_copy() {  # display-name
    local bytes escapes byte
    bytes=$(dd bs=1 count=4 2>/dev/null | LC_ALL=C od -An -v -tx1)
    escapes=
    for byte in $bytes; do escapes="$escapes\\x$byte"; done
    if ! qv_is_signature "$bytes"; then
        { printf '%b' "$escapes"; qv_copy "$1"; }
        return
    fi
    { printf '%b' "$escapes"; cat; } | qv_decompress "$1"
}

# The data of one operand ("-" is standard input) on standard output, with
# the exit values above; an operand that cannot be read gives the reason and
# exit value 2. A regular file is looked at and then read afresh, so its
# data takes no detour through the shell.
qv_data_of() {  # operand
    if [ "$1" = - ]; then
        qv_decompress_or_copy "(standard input)"
        return
    fi
    if [ -d "$1" ]; then
        qv_say "$1: Is a directory"
        return 2
    fi
    if ! [ -e "$1" ]; then
        qv_say "$1: No such file or directory"
        return 2
    fi
    if ! [ -r "$1" ]; then
        qv_say "$1: Permission denied"
        return 2
    fi
    if ! [ -f "$1" ]; then
        # shellcheck disable=SC2094  # the argument is only the name shown in messages
        qv_decompress_or_copy "$1" <"$1"
        return
    fi
    if qv_is_signature "$(LC_ALL=C od -An -N4 -v -tx1 <"$1")"; then
        # shellcheck disable=SC2094  # the argument is only the name shown in messages
        qv_decompress "$1" <"$1"
    else
        # shellcheck disable=SC2094  # the argument is only the name shown in messages
        qv_copy "$1" <"$1"
    fi
}
