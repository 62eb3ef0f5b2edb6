#!/usr/bin/env bash
# Builds the qvek2 Python package the documented way (pip, no build
# isolation, nothing downloaded; the library built from this repository by
# setup.py's own CMake run) into a private directory and runs the pytest
# suite against it; then builds the package through the CMake option
# QVEK2_BUILD_PYTHON with AddressSanitizer and UBSan and runs the suite again.
#
# Usage: python/run-tests.sh [--heavy] [--no-sanitize] [BUILD_DIR]
#   BUILD_DIR  a Release build of the repository whose tool/qvek2 the
#              interoperability tests use (default: build/release)
#   --heavy    every corpus file through every interface at every level,
#              more hostile-stream rounds (developer run, minutes)
#   --no-sanitize  only the pip build and its suite
# QVEK2_PYTHON picks the interpreter (default /usr/bin/python3: Debian's,
# which sees Debian's python3-pytest, -fsspec, -dask and -pandas).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
heavy=0
sanitize=1
while [ $# -gt 0 ]; do
    case $1 in
        --heavy) heavy=1 ;;
        # The caller runs the CMake-built package under the sanitizers itself.
        --no-sanitize) sanitize=0 ;;
        *) break ;;
    esac
    shift
done
build=${1:-build/release}
case $build in /*) ;; *) build=$top/$build ;; esac
python=${QVEK2_PYTHON:-/usr/bin/python3}
jobs=$(nproc 2>/dev/null || echo 2)

for module in pytest setuptools wheel pip; do
    "$python" -c "import $module" 2>/dev/null || {
        echo "python/run-tests.sh: $python lacks the module $module (Debian: python3-$module)" >&2
        exit 1
    }
done

site=$build/python-site
rm -rf "$site"
# The library the build directory already holds serves the package too; a
# build directory without one lets setup.py build its own.
library=
[ -f "$build/lib/libqvek2.a" ] && library=$build/lib/libqvek2.a
echo "-- pip install --no-build-isolation --target $site ./python"
QVEK2_LIBRARY=$library QVEK2_BUILD_JOBS=$jobs "$python" -m pip install --quiet --root-user-action=ignore --no-build-isolation --no-deps \
    --no-index --target "$site" ./python

status=0
(
    cd python
    QVEK2_TOOL="$build/tool/qvek2" QVEK2_PY_HEAVY=$heavy PYTHONPATH="$site" \
        PYTHONDONTWRITEBYTECODE=1 "$python" -P -m pytest -p no:cacheprovider -q -rs tests
) || status=$?
if [ "$status" -eq 5 ]; then
    echo "python/run-tests.sh: pytest collected no tests" >&2
    exit 1
elif [ "$status" -ne 0 ]; then
    exit "$status"
fi

# The CMake option, built with AddressSanitizer and UBSan, and the suite once
# more against that build (its ctest entry loads the sanitizer runtimes): the
# extension's buffer handling under hostile streams is checked by the
# sanitizers, not only by the outcomes.
[ "$sanitize" -eq 1 ] || exit 0
echo "-- CMake option QVEK2_BUILD_PYTHON, AddressSanitizer + UBSan"
cmake_build=$build/python-sanitize
cmake -S . -B "$cmake_build" -DCMAKE_BUILD_TYPE=Release -DQVEK2_BUILD_PYTHON=ON \
    -DQVEK2_SANITIZE=ON -DQVEK2_BUILD_TESTS=ON -DQVEK2_BUILD_BENCH=OFF \
    -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$cmake_build" -j "$jobs" --target qvek2_python qvek2 >/dev/null
QVEK2_PY_HEAVY=$heavy PYTHONDONTWRITEBYTECODE=1 \
    ctest --test-dir "$cmake_build" -R '^python_package$' --no-tests=error --output-on-failure
