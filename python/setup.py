"""Build of the qvek2 extension module against the libqvek2 of this repository.

The library is not compiled here a second time with flags of our own: the
repository's CMake build makes its static library (position-independent, so
it can live inside a shared extension module), and the extension links it.
Set QVEK2_LIBRARY to an existing libqvek2.a to skip that CMake build, as the
repository's own CMake option does.
"""
import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)


def repository_version():
    with open(os.path.join(REPOSITORY, "lib", "qvek2.h"), encoding="utf-8") as f:
        # The version text's leading digits, as the CMake project takes them.
        found = re.search(r'#define QVEK2_VERSION_TEXT "([0-9]+\.[0-9]+\.[0-9]+)', f.read())
    if not found:
        sys.exit("setup.py: no QVEK2_VERSION_TEXT in the repository's lib/qvek2.h")
    return found.group(1)


class BuildWithLibrary(build_ext):
    """Makes libqvek2.a with CMake (unless QVEK2_LIBRARY names one), then links it."""

    def build_extension(self, ext):
        library = os.environ.get("QVEK2_LIBRARY")
        if not library:
            library = self.build_static_library()
        if not os.path.isfile(library):
            sys.exit(f"setup.py: libqvek2 static library not found: {library}")
        ext.extra_objects = [library]
        super().build_extension(ext)

    def build_static_library(self):
        build_dir = os.path.join(os.path.abspath(self.build_temp), "libqvek2")
        configure = [
            "cmake", "-S", REPOSITORY, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQVEK2_BUILD_TESTS=OFF", "-DQVEK2_BUILD_BENCH=OFF",
            "-DQVEK2_BUILD_FUZZERS=OFF", "-DQVEK2_BUILD_PYTHON=OFF",
        ]
        jobs = os.environ.get("QVEK2_BUILD_JOBS") or str(min(os.cpu_count() or 2, 6))
        try:
            subprocess.check_call(configure)
            subprocess.check_call(["cmake", "--build", build_dir, "--target", "qvek2_static",
                                   "-j", jobs])
        except (OSError, subprocess.CalledProcessError) as error:
            sys.exit(f"setup.py: building libqvek2 with CMake failed: {error}")
        return os.path.join(build_dir, "lib", "libqvek2.a")


setup(
    version=repository_version(),
    ext_modules=[
        Extension(
            "qvek2._qvek2",
            sources=["src/qvek2_module.cpp"],
            include_dirs=[os.path.join(REPOSITORY, "lib")],
            language="c++",
            extra_compile_args=["-std=c++20", "-fvisibility=hidden"],
            # The library's worker threads need the thread runtime.
            extra_link_args=["-pthread"],
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
)
