"""The threads= argument shared by every entry point."""
from __future__ import annotations

import operator
import os

from ._qvek2 import MAX_THREADS


def resolve_threads(threads: int) -> int:
    """The worker count for the library: 0 means one per processor."""
    if isinstance(threads, bool):
        raise TypeError("threads must be an integer, not bool")
    threads = operator.index(threads)
    if threads == 0:
        return max(1, min(os.cpu_count() or 1, MAX_THREADS))
    return threads  # the extension rejects counts out of range
