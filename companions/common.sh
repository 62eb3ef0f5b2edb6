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
# signature and a level digit 1 to 9.
qv_is_signature() {  # "51 56 68 39"
    case $1 in
        "51 56 68 3"[1-9]) return 0 ;;
    esac
    return 1
}

# The exit value for what the compressor ended with: 0, else 2 for damaged
# compressed data and 1 for a failure that is not the data's fault, with a
# message naming the operand. A compressor stopped by a closed pipe (its
# reader had seen enough, as grep -q has) has not failed.
qv_tool_outcome() {  # display-name status
    case $2 in
        0 | 141) return 0 ;;
        2) qv_say "$1: damaged compressed data (corrupt or cut short)"; return 2 ;;
        *) qv_say "$1: cannot decompress (read error or not enough memory)"; return 1 ;;
    esac
}

# True for the exit value of a data source that failed; one stopped by a
# closed pipe, because its reader had seen enough, has not.
qv_failed() {  # status
    [ "$1" -ne 0 ] && [ "$1" -ne 141 ]
}

# Standard input to standard output, decompressed if it is compressed.
# Standard input may be a pipe, so it is looked at by reading: one byte per
# read, so that exactly four bytes leave it, which are then written back in
# front of the rest.
qv_decompress_or_copy() {  # display-name
    local bytes escapes byte
    bytes=$(dd bs=1 count=4 2>/dev/null | LC_ALL=C od -An -v -tx1)
    bytes=$(echo $bytes)
    escapes=
    for byte in $bytes; do escapes="$escapes\\x$byte"; done
    if ! qv_is_signature "$bytes"; then
        { printf "$escapes"; cat; }
        return 0
    fi
    { printf "$escapes"; cat; } | "$qv_tool" -dc 2>/dev/null
    qv_tool_outcome "$1" $?
}

# The data of one operand ("-" is standard input) on standard output, with
# the exit values of qv_tool_outcome; an operand that cannot be read gives
# the reason and exit value 2. A regular file is looked at and then read
# afresh, so its data takes no detour through the shell.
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
        qv_decompress_or_copy "$1" <"$1"
        return
    fi
    if qv_is_signature "$(echo $(LC_ALL=C od -An -N4 -v -tx1 <"$1"))"; then
        "$qv_tool" -dc <"$1" 2>/dev/null
        qv_tool_outcome "$1" $?
    else
        cat <"$1"
    fi
}
