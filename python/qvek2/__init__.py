"""Compression and decompression of qvek2 (.qv2) streams.

The interface follows Python's gzip and lzma modules, so switching a
program to qvek2 is a change of module name:

    import qvek2
    packed = qvek2.compress(b"some data" * 1000)
    assert qvek2.decompress(packed) == b"some data" * 1000
    with qvek2.open("notes.txt.qv2", "wt", encoding="utf-8") as f:
        f.write("first line\\n")

One-shot calls:    compress(), decompress()
Command line:      python3 -m qvek2 [-d | -t] [-c] [-1 .. -9] [file ...]
Incremental use:   Compressor, Decompressor
Files:             open(), QvekFile (an io.BufferedIOBase, seekable through
                   the block index)
Random access:     BlockIndex (entries, read(), save()/load(), pieces
                   built apart and joined), IndexEntry
Dask:              qvek2.dask.read_text(), read_csv(), build_index(): one
                   large file as many partitions
Errors:            QvekError (an OSError) and its subclasses NotStreamError,
                   CorruptStreamError and TruncatedStreamError (also an
                   EOFError); IndexMismatchError (a ValueError) for a
                   saved index of another file; bad arguments raise
                   ValueError or TypeError.

All the work is done by libqvek2, with the global interpreter lock released,
so several Python threads compress or decompress in parallel. threads=N asks
the library for N workers on one stream (1 to MAX_THREADS; 0 means one per
processor); QvekFile and open() use them for reading as well as writing.

Importing the package also registers the format with fsspec (when fsspec is
used, without importing it before then) under the name "qvek2" and the
suffix "qv2", so that dask and other fsspec-based engines read and write .qv2
files as they do .gz files. Cluster workers must import qvek2 too: start
them with preload=["qvek2"].
"""
# No "from __future__ import annotations" here: it would leave a public
# name `annotations` in the package. The annotations below are valid at run
# time on every Python the package supports.
from ._qvek2 import (
    MAX_THREADS,
    Compressor,
    CorruptStreamError,
    Decompressor,
    NotStreamError,
    QvekError,
    TruncatedStreamError,
    library_version,
)
from ._qvek2 import compress as _compress
from ._file import _DEFAULT_LEVEL, QvekFile, _level_from, open
from ._index import BlockIndex, IndexEntry, IndexMismatchError

__all__ = [
    "compress",
    "decompress",
    "Compressor",
    "Decompressor",
    "open",
    "QvekFile",
    "QvekError",
    "NotStreamError",
    "CorruptStreamError",
    "TruncatedStreamError",
    "IndexMismatchError",
    "BlockIndex",
    "IndexEntry",
    "MAX_THREADS",
    "library_version",
]

__version__ = library_version()


def compress(data: bytes | bytearray | memoryview, compresslevel: int = _DEFAULT_LEVEL, *,
             threads: int = 1, level: int | None = None) -> bytes:
    """Compress bytes-like data into one qvek2 stream.

    compresslevel 1-9 (the keyword of gzip.compress; level= is the same)
    sets the block size to 100 kB x level; threads is the number of library
    workers (0: one per processor). The bytes are the same for every thread
    count and equal to those of the qvek2 tool at that level.
    """
    return _compress(data, _level_from(compresslevel, level), threads=threads)


def decompress(data: bytes | bytearray | memoryview, *, threads: int = 1) -> bytes:
    """Decompress qvek2 data, which may hold several streams back to back.

    The result is the concatenation of every stream's contents. Bytes after
    the last stream that do not begin with the stream signature are ignored,
    as the qvek2 tool ignores such trailing garbage; bytes that do begin a
    stream must form a complete, undamaged one.

    Raises NotStreamError if data does not begin with a stream,
    CorruptStreamError for damaged data and TruncatedStreamError if the data
    ends inside a stream (all subclasses of QvekError, an OSError). Empty
    data is a stream cut off before its first byte, as for the qvek2 tool,
    lzma.decompress and reading an empty file.
    """
    results = []
    view = memoryview(data)
    streams = 0
    while not streams or view.nbytes:
        decompressor = Decompressor(threads=threads)
        try:
            results.append(decompressor.decompress(view))
        except NotStreamError:
            if streams:
                break  # trailing bytes that are not a stream
            raise
        streams += 1
        if not decompressor.eof:
            raise TruncatedStreamError(
                "Truncated qvek2 stream: the compressed data ended before the "
                "end-of-stream marker was reached")
        view = memoryview(decompressor.unused_data)
    return b"".join(results)


from ._fsspec import register_now_or_on_import as _register_with_fsspec

_register_with_fsspec()
