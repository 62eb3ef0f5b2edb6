#!/bin/sh
# Installs the build tree into a staging prefix, moves the staged tree
# elsewhere (the package must not depend on where it was installed), and
# builds and runs the C and C++ consumers against it through pkg-config and
# through find_package.
#
# usage: run_package_test.sh BUILD_DIR WORK_DIR CMAKE CC CXX VERSION_NUMBER VERSION_TEXT [EXTRA_FLAGS]
set -eu
build=$1
work=$2
cmake=$3
cc=$4
cxx=$5
version=$6
version_text=$7
extra=${8:-}
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "package test: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/data"
"$cmake" --install "$build" --prefix "$work/stage" >"$work/install.log" ||
    fail "cmake --install failed (see $work/install.log)"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix

pc=$(find "$prefix" -name qvek2.pc)
[ -n "$pc" ] || fail "qvek2.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
for file in "$prefix/include/qvek2.h" "$libdir/libqvek2.a" "$libdir/libqvek2.so.$version" \
            "$libdir/cmake/qvek2/qvek2Config.cmake" \
            "$libdir/cmake/qvek2/qvek2ConfigVersion.cmake" \
            "$prefix/share/man/man1/qvek2.1" "$prefix/share/qvek2/qvek2.magic"; do
    [ -f "$file" ] || fail "not installed: $file"
done
# The companion commands, their other names and a page for every name.
for name in qvgrep qvegrep qvfgrep qvless qvmore qvdiff qvcmp; do
    [ -x "$prefix/bin/$name" ] || fail "not installed: bin/$name"
    [ -f "$prefix/share/man/man1/$name.1" ] || fail "not installed: man1/$name.1"
done
grep -q "qvek2 compressed" "$prefix/share/qvek2/qvek2.magic" || fail "magic entry"
[ "$(readlink "$libdir/libqvek2.so.2")" = "libqvek2.so.$version" ] || fail "libqvek2.so.2 link"
[ "$(readlink "$libdir/libqvek2.so")" = libqvek2.so.2 ] || fail "libqvek2.so link"
sh "$here/check_exports.sh" "$libdir/libqvek2.so.$version" "$prefix/include/qvek2.h" || fail "installed exports"

# pkg-config, resolved relative to the moved tree.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion qvek2)" = "$version" ] || fail "pkg-config version"
cflags=$(pkg-config --cflags qvek2)
libs=$(pkg-config --libs qvek2)
case "$cflags" in
    *"$prefix"*|*"$(dirname "$pc")/"*) ;;
    *) fail "pkg-config cflags do not point into the prefix: $cflags" ;;
esac
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $extra $cflags "$here/consumer.c" \
    -o "$work/c_consumer_pkgconfig" $libs -Wl,-rpath,"$libdir" || fail "C build via pkg-config"
# shellcheck disable=SC2086
"$cxx" -std=c++20 -Wall -Wextra -Werror $extra $cflags "$here/consumer.cpp" \
    -o "$work/cxx_consumer_pkgconfig" $libs -Wl,-rpath,"$libdir" || fail "C++ build via pkg-config"

# find_package from an unrelated project.
"$cmake" -S "$here" -B "$work/consumers" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_CXX_FLAGS="$extra" \
    -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/configure.log" ||
    fail "find_package configure failed (see $work/configure.log)"
"$cmake" --build "$work/consumers" >"$work/build.log" 2>&1 ||
    fail "find_package build failed (see $work/build.log)"

for program in "$work/c_consumer_pkgconfig" "$work/cxx_consumer_pkgconfig" \
               "$work/consumers/c_consumer_shared" "$work/consumers/cxx_consumer_shared" \
               "$work/consumers/c_consumer_static" "$work/consumers/cxx_consumer_static"; do
    "$program" "$work/data" "$version_text" || fail "$(basename "$program") failed"
done
# The shared consumers must really use the installed library.
ldd "$work/consumers/c_consumer_shared" | grep -q "$libdir/libqvek2.so.2" ||
    fail "c_consumer_shared does not load the installed libqvek2.so.2"
echo "package test passed"
