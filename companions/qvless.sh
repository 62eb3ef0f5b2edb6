# qvless and qvmore: less and more over files that may be compressed, with
# less's or more's own options. The exit value is the pager's, or 2 when a
# file could not be read or its compressed data turned out to be damaged.
# qvless says so after less ends, so that the message is not lost with
# less's screen; more leaves its text standing, so qvmore says it at once.
#
# less gets the data through its input preprocessor, so that it keeps the
# file names, moves between files and takes every option as it always does:
# it starts this same command once per file with the hidden first argument
# below. more has no preprocessor: each file is piped into it in turn, under
# the header more itself would give it.

qv_filter_argument=--qvek2-data-for-pager

# The preprocessor: the data of one file for less. A file that cannot be
# read is left to less (exit value 1 makes it open the file itself and
# report why). Damaged data is shown as far as it goes, with a line saying
# so, and its name goes on the list the pager's caller reports from.
if [ "${1-}" = "$qv_filter_argument" ]; then
    if [ "$2" != - ] && { ! [ -r "$2" ] || [ -d "$2" ]; }; then
        exit 1
    fi
    qv_data_of "$2" 2>/dev/null
    if qv_failed $?; then
        [ -n "${QVEK2_PAGER_DAMAGE-}" ] && printf '%s\0' "$2" >>"$QVEK2_PAGER_DAMAGE"
        printf '\n%s: %s: damaged compressed data: the text above is incomplete\n' \
            "$qv_program" "$2"
    fi
    exit 0
fi

damaged=()
failed=false
case $qv_program in
    *more*)
        # Operands are the arguments that are neither options nor "--"
        # (more's options take their values attached).
        options=()
        operands=()
        only_operands=false
        for argument; do
            if ! $only_operands && [ "$argument" = -- ]; then
                only_operands=true
            elif ! $only_operands && [ "$argument" != - ] &&
                 { [ "${argument#-}" != "$argument" ] || [ "${argument#+}" != "$argument" ]; }; then
                options+=("$argument")
            else
                operands+=("$argument")
            fi
        done
        [ ${#operands[@]} -gt 0 ] || operands=(-)
        status=0
        for operand in "${operands[@]}"; do
            {
                # more heads each named file when it shows several, and
                # every one when its output is not a terminal.
                if [ "$operand" != - ] && { [ ${#operands[@]} -gt 1 ] || ! [ -t 1 ]; }; then
                    printf '::::::::::::::\n%s\n::::::::::::::\n' "$operand"
                fi
                qv_data_of "$operand"
            } | more "${options[@]}"
            statuses=("${PIPESTATUS[@]}")
            qv_failed "${statuses[0]}" && failed=true
            [ "${statuses[1]}" -eq 0 ] || status=${statuses[1]}
            # more killed by SIGPIPE: its output is closed for the rest too.
            [ "$status" -eq 141 ] && break
        done
        ;;
    *)
        damage_list=$(mktemp "${TMPDIR:-/tmp}/qvless.XXXXXX") || exit 2
        qv_temporaries+=("$damage_list")
        QVEK2_PAGER_DAMAGE=$damage_list
        qv_self=$0
        case $qv_self in
            */*) ;;
            *) qv_self=$(command -v -- "$0") ;;
        esac
        QVEK2_PAGER_FILTER=$qv_self
        export QVEK2_PAGER_DAMAGE QVEK2_PAGER_FILTER
        # Two bars: the filter's text stands even when it is empty (an empty
        # compressed file), and a file the filter leaves alone is opened by
        # less itself. The dash sends standard input through the filter too.
        # shellcheck disable=SC2089  # the quotes are for the shell less starts it with
        LESSOPEN="||-\"\$QVEK2_PAGER_FILTER\" $qv_filter_argument %s"
        # shellcheck disable=SC2090  # less's shell reads the quotes; an array cannot be exported
        export LESSOPEN
        unset LESSCLOSE
        less "$@"
        status=$?
        while IFS= read -r -d '' name; do damaged+=("$name"); done <"$damage_list"
        ;;
esac

if [ ${#damaged[@]} -gt 0 ]; then
    for name in "${damaged[@]}"; do
        qv_say "$name: damaged compressed data (corrupt or cut short)"
    done
    exit 2
fi
$failed && exit 2
qv_end "$status"
