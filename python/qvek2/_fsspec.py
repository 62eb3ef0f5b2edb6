"""Registration of the format with fsspec (name "qvek2", suffix "qv2").

Importing fsspec costs about 100 ms, a hundred times the rest of this
package, so `import qvek2` does not import it: if fsspec is already loaded
the format is registered at once, otherwise the registration runs the moment
fsspec's compression table is first imported, whatever the order of the
program's imports.
"""
from __future__ import annotations

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # kept out of the import: typing alone costs 15 ms
    from types import ModuleType
    from typing import Any, BinaryIO, Optional, Sequence

NAME = "qvek2"
SUFFIX = "qv2"
_TABLE = "fsspec.compression"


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


class _RegisterOnImport:
    """A meta path finder that finds nothing itself: it lets the table's own
    loader run, then registers."""

    def find_spec(self, name: str, path: Optional[Sequence[str]],
                  target: Optional[ModuleType] = None):
        if name != _TABLE:
            return None
        sys.meta_path.remove(self)  # one use; the module is imported once
        found = None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            found = find(name, path, target) if find is not None else None
            if found is not None:
                break
        loader = found.loader if found is not None else None
        # Loaders that are classes serve many modules: leave those alone.
        if loader is None or isinstance(loader, type) or not hasattr(loader, "exec_module"):
            return found
        run_module = loader.exec_module

        def exec_then_register(module: ModuleType) -> None:
            run_module(module)
            register(module)

        loader.exec_module = exec_then_register  # this file's loader only
        return found


def register_now_or_on_import() -> None:
    table = sys.modules.get(_TABLE)
    if table is not None:
        register(table)
    elif not any(isinstance(finder, _RegisterOnImport) for finder in sys.meta_path):
        sys.meta_path.insert(0, _RegisterOnImport())
