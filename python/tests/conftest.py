"""Shared fixtures: corpus files, the built qvek2 tool, the heavy switch.

QVEK2_CORPUS   corpus directory (default: ../shared/corpus beside the repository)
QVEK2_TOOL     the built qvek2 tool (default: build/release/tool/qvek2)
QVEK2_PY_HEAVY set to 1 for the developer run: every corpus file through
               every interface at every level.
"""
import os
import pathlib

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("QVEK2_CORPUS", REPOSITORY.parent / "shared" / "corpus"))
HEAVY = os.environ.get("QVEK2_PY_HEAVY") == "1"

# Files up to this size go through every interface in the normal run; the
# larger ones through the one-shot calls and QvekFile only.
SMALL_LIMIT = 600_000


def corpus_files():
    files = sorted(p for sub in ("canterbury", "misc", "large")
                   for p in (CORPUS / sub).glob("*") if p.is_file())
    if not files:
        raise RuntimeError(f"no corpus files under {CORPUS} (set QVEK2_CORPUS)")
    return files


def small_corpus_files():
    return [p for p in corpus_files() if HEAVY or p.stat().st_size <= SMALL_LIMIT]


def file_id(path):
    return f"{path.parent.name}/{path.name}"


@pytest.fixture(scope="session")
def tool():
    configured = os.environ.get("QVEK2_TOOL")
    path = pathlib.Path(configured) if configured else REPOSITORY / "build" / "release" / "tool" / "qvek2"
    if not path.is_file():
        if configured:
            raise RuntimeError(f"QVEK2_TOOL names no file: {path}")
        pytest.skip(f"the qvek2 tool is not built at {path} (set QVEK2_TOOL)")
    return path


@pytest.fixture(scope="session")
def alice():
    return (CORPUS / "canterbury" / "alice29.txt").read_bytes()
