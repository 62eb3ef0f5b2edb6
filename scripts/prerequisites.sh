#!/usr/bin/env bash
# The Debian packages that the build, the tests and the benchmarks need.
# Without arguments, names those missing here; with --install (as root),
# installs them from the Debian archive. .ci/run and scripts/run-tests.sh
# both start with it, so a fresh machine needs nothing installed by hand.
#
#   scripts/prerequisites.sh [--install]
set -euo pipefail

need=()
have_command() { command -v "$1" >/dev/null 2>&1; }
want_command() {  # command package
    have_command "$1" || need+=("$2")
}
want_command cmake cmake
want_command g++ g++
want_command make make
# The builds use Ninja where it is installed (scripts/run-tests.sh), make otherwise.
want_command ninja ninja-build
want_command clang++ clang
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
want_command pkg-config pkg-config
want_command gzip gzip
want_command xz xz-utils
want_command groff groff-base
want_command nm binutils
want_command script bsdutils
want_command file file
want_command less less
want_command more util-linux
want_command strace strace
want_command git git
want_command shellcheck shellcheck
want_command nohup coreutils
# The Python package and its tests use Debian's interpreter and modules.
py_has() { [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import $1" 2>/dev/null; }
py_has sysconfig && /usr/bin/python3 -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    || need+=(python3-dev)
py_has setuptools || need+=(python3-setuptools)
py_has wheel || need+=(python3-wheel)
py_has pip || need+=(python3-pip)
py_has pytest || need+=(python3-pytest)
py_has fsspec || need+=(python3-fsspec)
py_has dask.bag || need+=(python3-dask)
py_has distributed || need+=(python3-distributed)
py_has pandas || need+=(python3-pandas)

# The fuzzer runtime and the symbolizer come in one package per clang
# version: that of the clang installed (or about to be).
fuzz_packages() {
    have_command clang++ || return 0
    local major
    major=$(clang++ -dumpversion | cut -d. -f1)
    if ! ls /usr/lib/llvm-"$major"/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
        # libclang-rt-N-dev since clang 13; libclang-common-N-dev held it before.
        if apt-cache show "libclang-rt-$major-dev" >/dev/null 2>&1; then
            echo "libclang-rt-$major-dev"
        else
            echo "libclang-common-$major-dev"
        fi
    fi
    [ -x /usr/lib/llvm-"$major"/bin/llvm-symbolizer ] || echo "llvm-$major"
}

if [ "${1:-}" != --install ]; then
    missing=("${need[@]}")
    while read -r package; do [ -n "$package" ] && missing+=("$package"); done < <(fuzz_packages)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "prerequisites.sh: missing Debian packages: ${missing[*]}"
        echo "   (as root: bash scripts/prerequisites.sh --install; the tests that need them are skipped)"
    fi
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
updated=false
install() {  # packages...
    if ! $updated; then
        apt-get update
        updated=true
    fi
    apt-get install -y --no-install-recommends "$@"
}
[ ${#need[@]} -eq 0 ] || install "${need[@]}"
# Which runtime package exists is known only from a fresh package list.
if have_command clang++ && [ -n "$(fuzz_packages)" ] && ! $updated; then
    apt-get update
    updated=true
fi
extra=()
while read -r package; do [ -n "$package" ] && extra+=("$package"); done < <(fuzz_packages)
[ ${#extra[@]} -eq 0 ] || install "${extra[@]}"
