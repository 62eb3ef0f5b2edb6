# qvgrep, qvegrep, qvfgrep: grep, grep -E and grep -F over files that may be
# compressed. Options go to grep unchanged, anywhere before "--" as grep
# takes them; the first operand is the pattern unless -e or -f gave one.
# Each file is searched on its own, labelled with its name; the exit value
# is grep's (0 a line selected, 1 none, 2 trouble), and a damaged compressed
# file is trouble.

options=()
case $qv_program in
    *egrep*) options+=(-E) ;;
    *fgrep*) options+=(-F) ;;
esac
have_pattern=false
no_filename=false
quiet=false
operands=()

# grep's options that take an argument: the short ones, and the long ones
# that take it as the next argument when it is not attached with "=".
short_with_argument=efmABCdD
long_with_argument=" --regexp --file --max-count --after-context --before-context --context
 --directories --devices --label --include --exclude --exclude-from --exclude-dir
 --binary-files --group-separator "

while [ $# -gt 0 ]; do
    argument=$1
    shift
    case $argument in
        --)
            operands+=("$@")
            break
            ;;
        --*=*)
            options+=("$argument")
            case ${argument%%=*} in
                --regexp | --file) have_pattern=true ;;
            esac
            continue
            ;;
        --*)
            case $argument in
                --recursive | --dereference-recursive)
                    qv_say "recursive searches are not supported"
                    exit 2
                    ;;
                --no-filename) no_filename=true ;;
                --quiet | --silent) quiet=true ;;
                --regexp | --file) have_pattern=true ;;
            esac
            options+=("$argument")
            case $long_with_argument in
                *" $argument "*)
                    [ $# -gt 0 ] || { grep "${options[@]}"; exit 2; }
                    options+=("$1")
                    shift
                    ;;
            esac
            continue
            ;;
        -?*)
            options+=("$argument")
            # Walk the cluster: a letter that takes an argument ends it,
            # with the rest of the cluster or the next argument as its value.
            cluster=${argument#-}
            while [ -n "$cluster" ]; do
                letter=${cluster:0:1}
                cluster=${cluster:1}
                case $letter in
                    r | R) qv_say "recursive searches are not supported"; exit 2 ;;
                    h) no_filename=true ;;
                    q) quiet=true ;;
                esac
                case $short_with_argument in
                    *"$letter"*)
                        case $letter in e | f) have_pattern=true ;; esac
                        if [ -z "$cluster" ]; then
                            [ $# -gt 0 ] || { grep "${options[@]}"; exit 2; }
                            options+=("$1")
                            shift
                        fi
                        break
                        ;;
                esac
            done
            continue
            ;;
    esac
    operands+=("$argument")
done

if ! $have_pattern; then
    if [ ${#operands[@]} -eq 0 ]; then
        grep "${options[@]}"  # grep's own usage message and exit value
        exit 2
    fi
    options+=(-e "${operands[0]}")
    operands=("${operands[@]:1}")
fi
[ ${#operands[@]} -gt 0 ] || operands=(-)
# Several files are named in grep's output, as grep names them.
if [ ${#operands[@]} -gt 1 ] && ! $no_filename; then
    options=(-H "${options[@]}")
fi

# A file named on standard error (damaged or unreadable) makes the exit
# value 2 wherever the output goes; only -q's selected line overrides it.
# A decompression stopped because grep read no further is no verdict.
result=1
named=false
for operand in "${operands[@]}"; do
    if [ "$operand" = - ]; then
        label=()
    else
        label=(--label="$operand")
    fi
    qv_data_of "$operand" | grep "${label[@]}" "${options[@]}"
    statuses=("${PIPESTATUS[@]}")
    data=${statuses[0]}
    found=${statuses[1]}
    # As grep -q does: a selected line settles it, whatever else happens.
    if $quiet && [ "$found" -eq 0 ]; then
        exit 0
    fi
    qv_failed "$data" && named=true
    # grep killed by SIGPIPE: no one reads the output, and grep itself
    # would have ended here.
    if [ "$found" -eq 141 ]; then
        $named && exit 2
        qv_end 141
    fi
    if [ "$found" -ge 2 ]; then
        result=2
    elif [ "$found" -eq 0 ] && [ $result -eq 1 ]; then
        result=0
    fi
done
$named && exit 2
exit $result
