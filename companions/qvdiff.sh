# qvdiff and qvcmp: diff and cmp over files that may be compressed, with
# diff's or cmp's own options. With one operand NAME.qv2 (or .qv, .tqv2,
# .tqv) the comparison is with NAME (NAME.tar); "-" is standard input, as
# for diff and cmp. The exit value is theirs (0 the same, 1 different, 2
# trouble); a damaged compressed operand is trouble, and then nothing is
# compared.
#
# A compressed operand is decompressed into a private temporary directory
# before the comparison starts, so that damage is found before any output;
# diff's headers then carry the operand's name (--label), and cmp's lines
# have the temporary name replaced by it.

case $qv_program in
    *cmp*) comparer="cmp" ;;
    *) comparer="diff" ;;
esac

# The options that take a value as the next argument.
if [ $comparer = diff ]; then
    short_with_argument=CDFIlLSWxX
    long_with_argument=" --context --unified --ifdef --line-format --old-line-format
 --new-line-format --unchanged-line-format --old-group-format --new-group-format
 --changed-group-format --unchanged-group-format --show-function-line --label
 --starting-file --exclude --exclude-from --ignore-matching-lines --width --tabsize
 --horizon-lines --to-file --from-file --color --palette "
else
    short_with_argument=iIn
    long_with_argument=" --ignore-initial --bytes "
fi

options=()
operands=()
labelled=false
while [ $# -gt 0 ]; do
    argument=$1
    shift
    case $argument in
        --)
            operands+=("$@")
            break
            ;;
        --label | --label=*) labelled=true ;;&
        --to-file* | --from-file*)
            qv_say "$argument is not supported; name both operands"
            exit 2
            ;;
        --*=*) options+=("$argument"); continue ;;
        --*)
            options+=("$argument")
            case $long_with_argument in
                *" $argument "*)
                    if [ $# -gt 0 ]; then
                        options+=("$1")
                        shift
                    fi
                    ;;
            esac
            continue
            ;;
        -?*)
            options+=("$argument")
            cluster=${argument#-}
            while [ -n "$cluster" ]; do
                letter=${cluster:0:1}
                cluster=${cluster:1}
                case $short_with_argument in
                    *"$letter"*)
                        [ "$letter" = L ] && labelled=true
                        if [ -z "$cluster" ] && [ $# -gt 0 ]; then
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

if [ ${#operands[@]} -eq 1 ]; then
    first=${operands[0]}
    case $first in
        *.qv2) second=${first%.qv2} ;;
        *.qv) second=${first%.qv} ;;
        *.tqv2) second=${first%.tqv2}.tar ;;
        *.tqv) second=${first%.tqv}.tar ;;
        *)
            qv_say "$first: with one operand, it must be a compressed file (.qv2, .qv, .tqv2, .tqv)"
            exit 2
            ;;
    esac
    operands=("$first" "$second")
fi
if [ ${#operands[@]} -ne 2 ]; then
    "$comparer" "${options[@]}" -- "${operands[@]}"  # its own message and exit value
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/$qv_program.XXXXXX") || exit 2
qv_temporaries+=("$work")

# Each operand as the comparer gets it: a plain file by its own name, a
# compressed one or standard input as a temporary file.
paths=()
labels=()
replaced=()
for index in 0 1; do
    operand=${operands[$index]}
    if [ "$operand" != - ] && [ -f "$operand" ] &&
       ! qv_is_signature "$(LC_ALL=C od -An -N4 -v -tx1 <"$operand" 2>/dev/null)"; then
        paths+=("$operand")
        continue
    fi
    if [ "$operand" = - ] && [ "$index" -eq 1 ] && [ "${operands[0]}" = - ]; then
        paths+=("${paths[0]}")  # "- -": standard input against itself
        continue
    fi
    path=$work/$index
    qv_data_of "$operand" >"$path" || exit 2
    paths+=("$path")
    labels+=(--label="$operand")
    replaced+=("$index")
done

if [ $comparer = diff ]; then
    # diff names an operand by its label wherever it names it.
    if ! $labelled && [ ${#replaced[@]} -gt 0 ]; then
        labels=()
        for index in 0 1; do labels+=(--label="${operands[$index]}"); done
    else
        labels=()
    fi
    diff "${labels[@]}" "${options[@]}" -- "${paths[@]}"
    qv_end $?
fi

# cmp has no labels: its lines that name the temporary files get the
# operands' names instead. Only lines that begin with a name are touched.
rename() {
    local line
    while IFS= read -r line || [ -n "$line" ]; do
        for index in "${replaced[@]}"; do
            line=${line//"$work/$index"/"${operands[$index]}"}
        done
        printf '%s\n' "$line"
    done
}
if [ ${#replaced[@]} -eq 0 ]; then
    cmp "${options[@]}" -- "${paths[@]}"
    qv_end $?
fi
{ cmp "${options[@]}" -- "${paths[@]}" 2>&1 1>&3 3>&- | rename >&2; exit "${PIPESTATUS[0]}"; } 3>&1 |
    { IFS= read -r first || { [ -n "$first" ] || exit 0; }
      printf '%s\n' "$first" | rename
      exec cat; }
qv_end "${PIPESTATUS[0]}"
