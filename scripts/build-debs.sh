#!/usr/bin/env bash
# Builds the Debian packages (qvek2, libqvek2-2, libqvek2-dev, python3-qvek2)
# from a copy of this tree in a temporary folder, so that the tree stays as
# it was, and runs lintian over them. With --check it then checks them
# without installing anything: apt resolves their dependencies from the
# Debian archive (a simulated install), and the tool, the Python module and
# a C consumer through pkg-config and find_package run from the unpacked
# packages (the autopkgtest scripts of debian/tests, pointed at them).
#
# Usage: scripts/build-debs.sh [--check] [OUTPUT_DIR]   (default build/debs)
#   DEB_BUILD_OPTIONS is passed on: "nocheck" skips the package's test suite
#   (the project's Release suite and the Python suite), "parallel=N" sets the
#   jobs (default: the processors, at most 8).
#   QVEK2_CORPUS_DIR: the corpus the test suite reads (default ../shared/corpus).
# As root, missing build dependencies are installed from the Debian archive
# (QVEK2_NO_INSTALL=1 keeps the machine as it is); otherwise they are named.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
out=${1:-$top/build/debs}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The package's version is the version text of the header, which the
# programs print: a changelog left behind would ship a misnamed package.
version=$(sed -n '1s/^qvek2 (\([^)]*\)).*/\1/p' "$top/debian/changelog")
text=$(sed -n 's/^#define QVEK2_VERSION_TEXT "\(.*\)"$/\1/p' "$top/lib/qvek2.h")
if [ "$version" != "$text" ]; then
    echo "build-debs.sh: debian/changelog is at $version, lib/qvek2.h at $text;" \
         "add a changelog entry (dch -v $text)" >&2
    exit 1
fi

options=${DEB_BUILD_OPTIONS:-}
case " $options " in
    *" parallel="*) ;;
    *) jobs=$(nproc 2>/dev/null || echo 2)
       [ "$jobs" -le 8 ] || jobs=8
       options="$options parallel=$jobs" ;;
esac
export DEB_BUILD_OPTIONS=${options# }
profiles=()
case " $DEB_BUILD_OPTIONS " in
    *" nocheck "*) profiles=(-Pnocheck) ;;
    *) corpus=${QVEK2_CORPUS_DIR:-$top/../shared/corpus}
       if [ ! -d "$corpus/large" ]; then
           echo "build-debs.sh: the test suite's corpus is missing: $(realpath -m "$corpus")" \
                "(set QVEK2_CORPUS_DIR, or DEB_BUILD_OPTIONS=nocheck)" >&2
           exit 1
       fi
       QVEK2_CORPUS_DIR=$(realpath "$corpus")
       export QVEK2_CORPUS_DIR ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/qvek2-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT
source=$work/qvek2-$version
mkdir "$source"
# The files of the checkout as they stand (committed or not), without build
# folders and other ignored files; a tree without git is copied whole, less
# its build folders.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$top" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' name; do [ -e "$name" ] && printf '%s\0' "$name"; done |
        tar --null -T - -cf -) | tar -C "$source" -xf -
else
    tar -C "$top" --exclude=./.git --exclude='./build*' --exclude=./out -cf - . | tar -C "$source" -xf -
fi

# Debian's tools and interpreter, as on Debian's own build machines: another
# python3 first on the PATH (a pyenv one) would build for itself.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd "$source"
may_install() { [ "$(id -u)" -eq 0 ] && [ -z "${QVEK2_NO_INSTALL:-}" ]; }
updated=false
install() {  # packages...
    export DEBIAN_FRONTEND=noninteractive
    $updated || apt-get update
    updated=true
    apt-get install -y --no-install-recommends "$@"
}
# The packaging tools themselves, then what debian/control names.
tools=()
command -v dpkg-buildpackage >/dev/null || tools+=(dpkg-dev)
command -v lintian >/dev/null || tools+=(lintian)
if [ ${#tools[@]} -gt 0 ]; then
    may_install || { echo "build-debs.sh: missing Debian packages: ${tools[*]}" >&2; exit 1; }
    install "${tools[@]}"
fi
if ! dpkg-checkbuilddeps "${profiles[@]}" 2>"$work/missing"; then
    if may_install; then
        $updated || apt-get update
        updated=true
        DEBIAN_FRONTEND=noninteractive \
            apt-get build-dep -y --no-install-recommends "${profiles[@]}" "$source"
    else
        cat "$work/missing" >&2
        echo "build-debs.sh: as root, the script installs them (apt-get build-dep)" >&2
        exit 1
    fi
fi

echo "-- dpkg-buildpackage -us -uc -b ${profiles[*]} (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)"
dpkg-buildpackage -us -uc -b "${profiles[@]}"

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$work/qvek2_${version}_$arch.changes
# Only this build's files leave: the folder may hold an older version's.
rm -f "$out"/*.deb "$out"/qvek2_*.changes "$out"/qvek2_*.buildinfo
cp "$work"/*.deb "$changes" "$work"/qvek2_"${version}"_"$arch".buildinfo "$out"/
echo "-- packages in $out:"
(cd "$out" && ls -1 ./*.deb)

# Every warning that stands is overridden in debian/*.lintian-overrides with
# its reason; anything else fails the build.
echo "-- lintian"
lintian --fail-on error,warning --info --display-level '>=warning' "$out/qvek2_${version}_$arch.changes"
echo "-- lintian: no errors, no warnings"

[ "$check" -eq 1 ] || exit 0

echo "-- apt: the dependencies resolve (simulated install)"
apt-get install --simulate --no-install-recommends "$out"/*.deb >"$work/simulate" 2>&1 ||
    { cat "$work/simulate" >&2; exit 1; }
grep -E '^(Inst|Conf) ' "$work/simulate" | grep -c '' | sed 's/^/   packages to install: /'

echo "-- the unpacked packages: tool, Python module, C consumers"
root=$work/root
for deb in "$out"/*.deb; do dpkg-deb -x "$deb" "$root"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export PATH=$root/usr/bin:$PATH
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export PYTHONPATH=$root/usr/lib/python3/dist-packages
export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig
export CMAKE_PREFIX_PATH=$root/usr
found=$(/usr/bin/python3 -c 'import qvek2; print(qvek2.__file__)')
case $found in
    "$root"/*) ;;
    *) echo "build-debs.sh: python3 imported qvek2 from $found, not the package" >&2; exit 1 ;;
esac
[ "$(command -v qvek2)" = "$root/usr/bin/qvek2" ]
for test in round-trip library-consumer; do
    mkdir "$work/$test"
    AUTOPKGTEST_TMP=$work/$test sh "$source/debian/tests/$test"
done
echo "-- the packages work"
