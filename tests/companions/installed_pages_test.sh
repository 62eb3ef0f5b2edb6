#!/bin/sh
# Every installed command has a manual page that opens: the build tree is
# installed into a fresh prefix, and for each program in its bin directory
# the page of that name must open, without a message, both with man -l from
# an unrelated directory and with man NAME, and must be the page whose NAME
# line names it. (The tool's and the companions' other names are here too.)
# usage: installed_pages_test.sh BUILD_DIR WORK_DIR CMAKE BINDIR MANDIR
#        (BINDIR and MANDIR relative to the prefix, as CMake installs them)
set -u
build=$1
work=$2
cmake=$3
bindir=$4
mandir=$5
command -v man >/dev/null || { echo "no man here; skipped"; exit 77; }
case $bindir$mandir in
    /*) echo "absolute install directories; skipped"; exit 77 ;;
esac
failures=0
fail() {
    printf 'FAILED: %s\n' "$*" >&2
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
mkdir "$work/no-pages"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { echo "cmake --install failed (see $work/install.log)" >&2; exit 1; }

# show NAME MANPATH ARGUMENTS...: man's text, or FAILED with what it said.
show() {
    name=$1
    path=$2
    shift 2
    if ! text=$(cd / && LC_ALL=C MANWIDTH=80 MANPAGER=cat PAGER=cat MANPATH=$path \
            man "$@" 2>"$work/messages") ||
       [ -s "$work/messages" ]; then
        fail "$name: man $*: $(cat "$work/messages")"
        return 1
    fi
    # The line after the NAME heading lists the names the page is for.
    printf '%s\n' "$text" | sed -n '/^NAME/{n;p;q;}' | grep -qE "(^|[ ,])$name([ ,]|$)" ||
        { fail "$name: man $* shows a page that does not name it"; return 1; }
}

count=0
for program in "$prefix/$bindir"/*; do
    name=${program##*/}
    count=$((count + 1))
    page=$prefix/$mandir/man1/$name.1
    if ! [ -f "$page" ]; then
        fail "$name: no page $mandir/man1/$name.1"
        continue
    fi
    # By file, with a manual path of no pages: a page that only refers to
    # another (.so) is not found that way outside the manual path.
    show "$name" "$work/no-pages" -l "$page" || continue
    by_file=$text
    show "$name" "$prefix/$mandir" "$name" || continue
    [ "$text" = "$by_file" ] || fail "$name: man $name and man -l $mandir/man1/$name.1 differ"
done
[ "$count" -gt 0 ] || fail "no programs installed in $bindir"

if [ $failures -gt 0 ]; then
    echo "$failures manual page case(s) failed" >&2
    exit 1
fi
echo "installed manual pages: all $count commands have one that opens"
