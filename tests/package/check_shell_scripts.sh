#!/bin/sh
# Every shell script of the project passes shellcheck at its default
# severity, style notes included: those of the source tree, and the
# companion commands as the build writes them out (their shared part and
# their own part are checked together, as each alone lacks the other's
# definitions). A finding that is intended carries its own disable comment
# with the reason, on the line it is about.
# usage: check_shell_scripts.sh SOURCE_DIR COMPANION...   (exit value 77: no shellcheck)
set -eu
source_dir=$1
shift
command -v shellcheck >/dev/null || { echo "no shellcheck here; skipped"; exit 77; }

cd "$source_dir"
set -- .ci/run bench/*.sh scripts/*.sh fuzz/run-fuzzers.sh python/run-tests.sh \
    tests/companions/*.sh tests/package/*.sh debian/tests/round-trip \
    debian/tests/library-consumer "$@"
# A pattern that matches nothing stays as written: a directory emptied or
# a script moved must not quietly drop out of the check.
for script; do
    [ -f "$script" ] || { echo "no such script: $script" >&2; exit 1; }
done
# --norc: a .shellcheckrc of whoever runs the tests changes nothing here.
if ! shellcheck --norc --severity=style --color=never -- "$@"; then
    echo "shellcheck: findings in the scripts above" >&2
    exit 1
fi
echo "shell scripts: all $# pass shellcheck"
