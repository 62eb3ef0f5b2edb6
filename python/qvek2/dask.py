"""One large .qv2 file as many dask partitions, through its block index.

    import qvek2.dask
    lines = qvek2.dask.read_text("s3://logs/huge.log.qv2", blocksize="64MB")
    frame = qvek2.dask.read_csv("data/*.csv.qv2", blocksize="64MB")
    index = qvek2.dask.build_index("s3://logs/huge.log.qv2")   # a BlockIndex

Every block of the format starts with a marker and decodes on its own, so a
file splits into partitions at block boundaries: consecutive blocks grouped
until they hold about `blocksize` compressed bytes. The blocks are found by
the file's block index; build_index() makes it on the cluster, one task per
`blocksize` byte range of the compressed file (each finds the blocks that
start in its range with the decoder's own candidate check and decodes them),
and joins the pieces on the client. An index saved with BlockIndex.save()
and given as index= skips that pass.

Which partition holds which line. Lines end with b"\\n", which stays part
of the line (b"\\r\\n" too, whole); the file's last line may lack it. A
partition owns every line that starts right after a newline lying in its
own blocks, and the first partition of a file also the line at offset 0. So
a partition needs no byte before its blocks: it decodes them, drops what
precedes their first newline (the end of a line owned by an earlier
partition), and decodes the following blocks, one at a time, only as far as
it takes to finish its last line (a line longer than a block keeps it
decoding). A partition whose blocks hold no newline owns no line. Together
the partitions hold exactly the file's lines, each once and in order, for
every blocksize.

Text is decoded after the split at b"\\n", so the encoding must be one in
which that byte is always a newline (UTF-8, ASCII, Latin-1, ...).

Tasks import qvek2 when they are unpickled, so cluster workers need no
preload for these readers (dask's own readers of .qv2 files do need it: see
the package's help). A partition that meets a damaged block raises the
library's error (CorruptStreamError) for that partition alone; building the
index of a damaged file raises it at once.
"""
from __future__ import annotations

import io
import os

from ._index import BlockIndex, decode_blocks, entry_window, piece_ranges, piece_window
from ._qvek2 import TruncatedStreamError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

    Entries = Any  # _Entries, or a sequence of entry tuples

__all__ = ["build_index", "read_text", "read_csv", "partition_ranges"]

# Compressed bytes per partition (and per index piece) by default: as
# dask's own read_csv, 64 MB.
DEFAULT_BLOCKSIZE = 64 << 20
# The readers' index pieces are never smaller than this: each piece reads
# the library's margin (about 2.3 MB) past its range, so pieces much smaller
# than that would read the file many times over.
SMALLEST_READER_PIECE = 8 << 20


def _parse_blocksize(blocksize: Union[int, str, None]) -> Optional[int]:
    if blocksize is None:
        return None
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes
        blocksize = parse_bytes(blocksize)
    if isinstance(blocksize, bool) or not isinstance(blocksize, int) or blocksize < 1:
        raise ValueError(f"blocksize must be a positive byte count, not {blocksize!r}")
    return blocksize


def _files(urlpath: Any, storage_options: Optional[dict]) -> Tuple[Any, List[str]]:
    from fsspec.core import get_fs_token_paths
    fs, _token, paths = get_fs_token_paths(urlpath, mode="rb",
                                           storage_options=storage_options or {})
    if not paths:
        raise FileNotFoundError(f"no file matches {urlpath!r}")
    return fs, list(paths)


def _read_range(fp: Any, start: int, end: int) -> bytes:
    fp.seek(start)
    data = fp.read(end - start)
    if len(data) != end - start:
        raise TruncatedStreamError(
            "Truncated qvek2 stream: the compressed file is shorter than its block index says")
    return data


# -- the index, a piece per task -----------------------------------------------

def _index_piece(fs: Any, path: str, file_length: int, start: int, end: int,
                 threads: int) -> bytes:
    window_start, window_end = piece_window(start, end, file_length)
    with fs.open(path, "rb") as fp:
        window = _read_range(fp, window_start, window_end)
    return BlockIndex.piece(window, window_start, file_length, start, end, threads=threads)


def _index_tasks(fs: Any, path: str, blocksize: int, threads: int) -> List[Any]:
    import dask
    length = fs.size(path)
    piece = dask.delayed(_index_piece, pure=True)
    return [piece(fs, path, length, start, end, threads)
            for start, end in piece_ranges(length, blocksize)]


def build_index(urlpath: Any, blocksize: Union[int, str] = DEFAULT_BLOCKSIZE,
                storage_options: Optional[dict] = None, *, threads: int = 1) -> BlockIndex:
    """The BlockIndex of one compressed file (a local path or any fsspec URL),
    built as dask tasks on the current scheduler or cluster: one piece per
    `blocksize` compressed bytes (each task reads its range and the
    library's margin after it, finds the blocks that start there and decodes
    them with `threads` workers), joined on the client. Raises as
    decompression would for a damaged or truncated file."""
    import dask
    blocksize = _parse_blocksize(blocksize) or DEFAULT_BLOCKSIZE
    fs, paths = _files(urlpath, storage_options)
    if len(paths) != 1:
        raise ValueError(f"build_index takes one file; {urlpath!r} names {len(paths)}")
    pieces = dask.compute(*_index_tasks(fs, paths[0], blocksize, threads))
    return BlockIndex.join(pieces)


# -- partitions ------------------------------------------------------------------

def partition_ranges(index: BlockIndex, blocksize: Optional[int]) -> List[Tuple[int, int]]:
    """The blocks [first, end) of each partition: consecutive blocks until
    they hold at least `blocksize` compressed bytes (None: one partition).
    A file of no blocks (every stream empty) is one empty partition."""
    count = len(index)
    if blocksize is None or count == 0:
        return [(0, count)]
    ranges = []
    first = 0
    bits = 0
    for number, entry in enumerate(index.entries):
        bits += entry.bit_length
        if bits >= 8 * blocksize:
            ranges.append((first, number + 1))
            first = number + 1
            bits = 0
    if first < count:
        ranges.append((first, count))
    return ranges


def _decode(fp: Any, entries: Entries, first: int, end: int, threads: int) -> bytes:
    chosen = entries[first:end]
    start, stop = entry_window(chosen)
    return decode_blocks(chosen, _read_range(fp, start, stop), start, threads=threads)


def _owned_bytes(fs: Any, path: str, entries: Entries, first: int, end: int,
                 threads: int) -> bytes:
    """The bytes of the lines partition [first, end) owns (the rule in the
    module's help), whole lines, newlines kept."""
    if first == end:
        return b""
    with fs.open(path, "rb") as fp:
        data = _decode(fp, entries, first, end, threads)
        if first == 0:
            start = 0
        else:
            newline = data.find(b"\n")
            if newline < 0:
                return b""
            start = newline + 1
        # The last owned line starts after the blocks' last newline (at
        # `start` if that is the only one, or at 0 in a first partition
        # without any) and ends in the blocks that follow, if it has not
        # ended with them.
        parts = [data[start:] if start else data]
        following = end
        while following < len(entries):
            more = _decode(fp, entries, following, following + 1, threads)
            newline = more.find(b"\n")
            if newline >= 0:
                parts.append(more[:newline + 1])
                break
            parts.append(more)
            following += 1
    return parts[0] if len(parts) == 1 else b"".join(parts)


def _partition_lines(fs: Any, path: str, entries: Entries, first: int, end: int,
                     encoding: str, errors: str, include_path: bool, threads: int) -> list:
    # Binary lines end at b"\n" alone; splitting the bytes and decoding each
    # line is also faster than splitting the decoded text.
    owned = _owned_bytes(fs, path, entries, first, end, threads)
    lines = [line.decode(encoding, errors) for line in io.BytesIO(owned)]
    if include_path:
        return [(line, path) for line in lines]
    return lines


def _indexes(fs: Any, paths: List[str], index: Any, blocksize: int,
             threads: int) -> List[BlockIndex]:
    """Each file's index: the one given (one file only), else built as
    tasks, all the files' pieces in one computation."""
    import dask
    if index is not None:
        if len(paths) != 1:
            raise ValueError(f"index= is for one file; the path names {len(paths)}")
        if not isinstance(index, BlockIndex):
            with fs.open(paths[0], "rb") as fp:
                index = BlockIndex.load(index, fp)
        return [index]
    tasks = [_index_tasks(fs, path, blocksize, threads) for path in paths]
    computed = dask.compute(*[t for file_tasks in tasks for t in file_tasks])
    indexes = []
    at = 0
    for file_tasks in tasks:
        indexes.append(BlockIndex.join(computed[at:at + len(file_tasks)]))
        at += len(file_tasks)
    return indexes


class _Entries:
    """A file's index entries, flat, eight numbers each. One graph key per
    file holds them for all its partitions (a partition may need any block
    after its own to finish its last line): an array pickles small and
    fast, and dask takes it as one value, where it would walk a tuple of
    tuples as a task."""

    __slots__ = ("numbers",)

    def __init__(self, numbers: Any) -> None:
        self.numbers = numbers

    def __reduce__(self) -> Any:
        return _Entries, (self.numbers,)

    def __len__(self) -> int:
        return len(self.numbers) // 8

    def __getitem__(self, blocks: slice) -> List[Tuple[int, ...]]:
        start, stop, _ = blocks.indices(len(self))
        numbers = self.numbers
        return [tuple(numbers[8 * k:8 * k + 8]) for k in range(start, stop)]


def _plain(index: BlockIndex) -> _Entries:
    import array
    numbers = array.array("Q")
    for entry in index.entries:
        numbers.extend(entry)
    return _Entries(numbers)


def _partitions(urlpath: Any, blocksize: Any, storage_options: Optional[dict], index: Any,
                threads: int) -> List[Tuple[Any, str, _Entries, Any, List[Tuple[int, int]]]]:
    """Per file: its file system and path, its entries (as plain tuples and
    as the one graph key that carries them) and its partitions' blocks."""
    import dask
    size = _parse_blocksize(blocksize)
    fs, paths = _files(urlpath, storage_options)
    indexes = _indexes(fs, paths, index, max(size or DEFAULT_BLOCKSIZE, SMALLEST_READER_PIECE),
                       threads)
    files = []
    for path, file_index in zip(paths, indexes):
        plain = _plain(file_index)
        files.append((fs, path, plain, dask.delayed(plain, pure=True, traverse=False),
                      partition_ranges(file_index, size)))
    return files


def read_text(urlpath: Any, blocksize: Union[int, str, None] = DEFAULT_BLOCKSIZE,
              encoding: str = "utf-8", errors: str = "strict", include_path: bool = False,
              storage_options: Optional[dict] = None, *, index: Any = None,
              threads: int = 1) -> Any:
    """A dask bag of the lines of .qv2 files, each file split into
    partitions of about `blocksize` compressed bytes (None: one per file)
    at block boundaries. Lines keep their newline, as with
    dask.bag.read_text, but untranslated, as iterating the file in binary
    mode gives them: b"\r\n" stays whole, and a lone b"\r" ends no line.

    urlpath is a path, a glob or a list of them (local or any fsspec URL,
    with storage_options). Each file's block index is built first, as tasks
    (see build_index), unless index= gives it (a BlockIndex or its saved
    bytes; one file only). include_path=True gives (line, path) pairs.
    threads is the library workers each task decodes with."""
    import dask
    import dask.bag
    values = []
    lines = dask.delayed(_partition_lines, pure=True)
    for fs, path, _plain_entries, entries, ranges in _partitions(
            urlpath, blocksize, storage_options, index, threads):
        for first, end in ranges:
            values.append(lines(fs, path, entries, first, end, encoding, errors, include_path,
                                threads))
    return dask.bag.from_delayed(values)


def _header_line(fs: Any, path: str, entries: Entries, threads: int) -> bytes:
    """The file's first line, its newline kept: its blocks decoded one at a
    time up to the first newline."""
    parts = []
    with fs.open(path, "rb") as fp:
        for number in range(len(entries)):
            data = _decode(fp, entries, number, number + 1, threads)
            newline = data.find(b"\n")
            if newline >= 0:
                parts.append(data[:newline + 1])
                break
            parts.append(data)
    return b"".join(parts)


def _partition_frame(fs: Any, path: str, entries: Entries, first: int, end: int,
                     header: bytes, meta: Any, kwargs: Dict[str, Any], threads: int) -> Any:
    import pandas
    owned = _owned_bytes(fs, path, entries, first, end, threads)
    if first == 0 and header:
        owned = owned[len(header):]
    if not owned.strip():
        return meta
    return pandas.read_csv(io.BytesIO(header + owned), **kwargs)


def read_csv(urlpath: Any, blocksize: Union[int, str, None] = DEFAULT_BLOCKSIZE,
             storage_options: Optional[dict] = None, *, index: Any = None, threads: int = 1,
             **pandas_kwargs: Any) -> Any:
    """A dask dataframe of CSV data in .qv2 files, each file split into
    partitions of about `blocksize` compressed bytes (None: one per file)
    at line boundaries found as read_text finds them.

    The header is each file's first line (header=None: the files have none,
    give names=); every partition is parsed by pandas.read_csv with that
    header and pandas_kwargs, so options that count rows from the start of
    the file (skiprows, nrows, skipfooter) do not apply. The columns and
    their types come from the first block of the first file. urlpath,
    storage_options, index and threads as for read_text."""
    import dask
    import dask.dataframe
    import pandas
    kwargs = dict(pandas_kwargs)
    for refused in ("skiprows", "nrows", "skipfooter", "chunksize", "iterator"):
        if kwargs.get(refused):
            raise ValueError(f"read_csv parses each partition alone: {refused}= does not apply")
    has_header = kwargs.get("header", "infer") is not None
    if has_header and kwargs.get("header", "infer") not in ("infer", 0):
        raise ValueError("header must be 'infer', 0 or None: the header is the file's first line")
    files = _partitions(urlpath, blocksize, storage_options, index, threads)

    # The sample for the columns and types: the first file's first block,
    # up to its last whole line (or its first line, however long).
    fs, path, plain, _entries, _ranges = files[0]
    if plain:
        with fs.open(path, "rb") as fp:
            sample = _decode(fp, plain, 0, 1, threads)
        cut = sample.rfind(b"\n")
        if cut >= 0 and (not has_header or sample.find(b"\n") < cut):
            sample = sample[:cut + 1]
        else:
            sample = _owned_bytes(fs, path, plain, 0, 1, threads)
    else:
        sample = b""
    meta = pandas.read_csv(io.BytesIO(sample), **kwargs).iloc[:0]

    frame = dask.delayed(_partition_frame, pure=True)
    header_of = dask.delayed(_header_line, pure=True)
    parts = []
    for fs, path, _plain_entries, entries, ranges in files:
        header = header_of(fs, path, entries, threads) if has_header else b""
        for first, end in ranges:
            parts.append(frame(fs, path, entries, first, end, header, meta, kwargs, threads))
    return dask.dataframe.from_delayed(parts, meta=meta, verify_meta=False)
