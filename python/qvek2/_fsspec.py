"""Registration of the format with fsspec (name "qvek2", suffix "qv2")."""
from __future__ import annotations

from types import ModuleType
from typing import Any, BinaryIO

NAME = "qvek2"
SUFFIX = "qv2"


def open_for_fsspec(infile: BinaryIO, mode: str = "rb", **kwargs: Any):
    """fsspec's compression callback: wraps an open binary file."""
    from ._file import QvekFile
    return QvekFile(infile, mode=mode, **kwargs)


def register(compression: ModuleType) -> None:
    # A second registration (the package imported again after a reload)
    # would be refused as a duplicate; the first one stands.
    if NAME in compression.compr:
        return
    compression.register_compression(NAME, open_for_fsspec, SUFFIX)
