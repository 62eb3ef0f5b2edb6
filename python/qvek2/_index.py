"""BlockIndex: where each block of a compressed file lies, for reads that
decode only the blocks they need."""
from __future__ import annotations

import bisect
import collections
import io
import mmap
import os

from . import _qvek2

TYPE_CHECKING = False
if TYPE_CHECKING:  # annotations only: importing typing would triple the import time
    from typing import Any, BinaryIO, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

    Source = Union[bytes, bytearray, memoryview, mmap.mmap, str, os.PathLike[str], BinaryIO]

IndexMismatchError = _qvek2.IndexMismatchError

IndexEntry = collections.namedtuple("IndexEntry", [
    "stream", "block", "bit_offset", "bit_length", "uncompressed_offset",
    "uncompressed_length", "crc", "level"])
IndexEntry.__doc__ = """One block of a compressed file.

stream and block count from 0 (the stream within the file, the block
within its stream); bit_offset and bit_length place the block in the
compressed file, from its block marker to the bit before the next marker,
counting from the file's first bit; uncompressed_offset and
uncompressed_length are the bytes it holds in the whole uncompressed file;
crc is its stored block CRC; level its stream's level digit (1-9)."""

# Compressed bytes of a file indexed a piece at a time when it cannot be
# mapped: the window of one piece holds this much plus the library's margin.
PIECE_SIZE = 64 << 20


def entry_window(entries: Sequence[IndexEntry]) -> Tuple[int, int]:
    """The compressed bytes [start, end) that hold the consecutive blocks
    `entries` (IndexEntry or plain tuples in its order), all their bits and
    no byte more."""
    first, last = entries[0], entries[-1]
    return first[2] // 8, (last[2] + last[3] + 7) // 8


def _is_url(name: Any) -> bool:
    return isinstance(name, str) and "://" in name


def _as_buffer(source: Any) -> Optional[memoryview]:
    """source as a buffer, if it is one (bytes, mmap, ...); mmap objects
    have read() too, so this is asked before treating it as a file."""
    try:
        return memoryview(source)
    except TypeError:
        return None


def _buffer_of(fp: BinaryIO) -> Optional[Any]:
    """A read-only view of a real file's bytes from its position on, mapped
    rather than read, or None for a file object that is not a mappable
    file. The mapping lives as long as the view."""
    try:
        descriptor = fp.fileno()
        origin = fp.tell()
    except (AttributeError, OSError, io.UnsupportedOperation):
        return None
    size = os.fstat(descriptor).st_size
    if origin >= size:
        return memoryview(b"")
    try:
        mapped = mmap.mmap(descriptor, size, access=mmap.ACCESS_READ)
    except (OSError, ValueError):
        return None  # a pipe or a device: read it instead
    return memoryview(mapped)[origin:]


def _file_length(fp: BinaryIO) -> int:
    origin = fp.tell()
    end = fp.seek(0, io.SEEK_END)
    fp.seek(origin)
    return end - origin


def _read_at(fp: BinaryIO, origin: int, start: int, end: int) -> bytes:
    fp.seek(origin + start)
    data = fp.read(end - start)
    if len(data) != end - start:
        raise _qvek2.TruncatedStreamError(
            "Truncated qvek2 stream: the compressed file is shorter than its block index says")
    return data


def _fingerprint_buffer(fp: BinaryIO, origin: int, length: int) -> Any:
    """A buffer of the file's length holding its first and last 64 kB, the
    fingerprint a saved index is checked against, and zeros between, which
    cost no memory: the pages of an anonymous mapping that are never
    written are never backed."""
    if length == 0:
        return b""
    buffer = mmap.mmap(-1, length)
    end = min(65536, length)
    buffer[:end] = _read_at(fp, origin, 0, end)
    start = max(0, length - 65536)
    buffer[start:] = _read_at(fp, origin, start, length)
    return buffer


def piece_margin() -> int:
    """The compressed bytes a piece's window holds past its range's end."""
    return _qvek2.index_piece_margin()


def piece_window(start: int, end: int, file_length: int) -> Tuple[int, int]:
    """The compressed bytes [window_start, window_end) that building the
    piece [start, end) of a file of file_length bytes needs: the range, the
    library's margin after it, and for the first and the last piece the
    file's first or last 64 kB (its fingerprint)."""
    window_start = start
    window_end = min(file_length, end + piece_margin())
    if start == 0:
        window_end = max(window_end, min(65536, file_length))
    if end == file_length:
        window_start = min(window_start, max(0, file_length - 65536))
    return window_start, window_end


def piece_ranges(file_length: int, piece_size: int) -> List[Tuple[int, int]]:
    """[start, end) ranges of at most piece_size bytes tiling the file."""
    if piece_size < 1:
        raise ValueError(f"piece size must be positive, not {piece_size}")
    if file_length == 0:
        return [(0, 0)]
    return [(start, min(file_length, start + piece_size))
            for start in range(0, file_length, piece_size)]


class BlockIndex:
    """The block index of a compressed file: for each block, where its bits
    lie and which uncompressed bytes it holds (`entries`, IndexEntry named
    tuples), so that any byte range is decoded from its own blocks alone.

    Make one with BlockIndex.build(source) (every block decoded by the
    library's workers and CRC-checked; a damaged file raises as
    decompression would), BlockIndex.load(saved, source) from the bytes of
    save(), or BlockIndex.join(pieces) from pieces built separately, on a
    cluster say (see piece()). A source is the compressed data (bytes,
    bytearray, memoryview, mmap), a file name or os.PathLike (mapped, not
    read), an fsspec URL ("s3://...", "memory://..."; needs fsspec), or a
    binary file object, whose data begins at its position at the call.

    The index keeps no reference to the data; read() is handed it again.
    """

    __slots__ = ("_native", "_entries", "_starts")

    def __init__(self, native: _qvek2.BlockIndex) -> None:
        if not isinstance(native, _qvek2.BlockIndex):
            raise TypeError("use BlockIndex.build(), load() or join()")
        self._native = native
        self._entries: Optional[Tuple[IndexEntry, ...]] = None
        self._starts: Optional[List[int]] = None

    # -- making one ----------------------------------------------------------

    @classmethod
    def build(cls, source: Source, *, threads: int = 1,
              storage_options: Optional[dict] = None) -> BlockIndex:
        """Index the compressed file `source` with `threads` library workers
        (0: one per processor). A file that cannot be mapped (an fsspec
        file, a pipe) is indexed a piece of PIECE_SIZE bytes at a time, so
        that its memory stays bounded."""
        if _is_url(source):
            import fsspec
            with fsspec.open(source, "rb", **(storage_options or {})) as fp:
                return cls.build(fp, threads=threads)
        if isinstance(source, (str, os.PathLike)):
            with io.open(source, "rb") as fp:
                return cls.build(fp, threads=threads)
        buffer = _as_buffer(source)
        if buffer is None:
            buffer = _buffer_of(source)
            if buffer is None:
                return cls._build_in_pieces(source, threads)
        with buffer:
            return cls(_qvek2.BlockIndex.build(buffer, threads=threads))

    @classmethod
    def _build_in_pieces(cls, fp: BinaryIO, threads: int) -> BlockIndex:
        origin = fp.tell()
        length = _file_length(fp)
        pieces = []
        for start, end in piece_ranges(length, PIECE_SIZE):
            window_start, window_end = piece_window(start, end, length)
            window = _read_at(fp, origin, window_start, window_end)
            pieces.append(cls.piece(window, window_start, length, start, end, threads=threads))
        return cls.join(pieces)

    @classmethod
    def load(cls, saved: Union[bytes, bytearray, memoryview], source: Source, *,
             storage_options: Optional[dict] = None) -> BlockIndex:
        """The index saved by save(), for the compressed file it was made
        from. Raises IndexMismatchError (a ValueError) for another file
        (by its length and the CRCs of its first and last 64 kB),
        CorruptStreamError for a damaged saved index and ValueError for
        bytes that are not one. No block is decoded, and of a file that
        cannot be mapped only those 128 kB are read."""
        if _is_url(source):
            import fsspec
            with fsspec.open(source, "rb", **(storage_options or {})) as fp:
                return cls.load(saved, fp)
        if isinstance(source, (str, os.PathLike)):
            with io.open(source, "rb") as fp:
                return cls.load(saved, fp)
        data = _as_buffer(source)
        if data is None:
            data = _buffer_of(source)
        if data is None:
            origin = source.tell()
            data = _fingerprint_buffer(source, origin, _file_length(source))
            source.seek(origin)
        return cls(_qvek2.BlockIndex.load(saved, data))

    @staticmethod
    def piece(window: Union[bytes, bytearray, memoryview], window_offset: int,
              file_length: int, start: int, end: int, *, threads: int = 1) -> bytes:
        """The saved piece of the compressed byte range [start, end) of a file
        of file_length bytes, built from window, the file's bytes from byte
        window_offset on, which must hold at least piece_window(start, end,
        file_length). What the piece holds: every block that starts in the
        range, found by the decoder's own candidate check and decoded; a
        piece of a damaged file still builds, and join() reports the
        damage. Pieces travel as bytes: build them anywhere, join them in
        file order."""
        return _qvek2.index_piece(window, window_offset, file_length, start, end,
                                  threads=threads)

    @classmethod
    def join(cls, pieces: Iterable[Union[bytes, bytearray, memoryview]]) -> BlockIndex:
        """The index of a whole file from its saved pieces, in file order,
        their ranges tiling the file: the same index build() gives, and for
        a file build() refuses the same error (CorruptStreamError,
        TruncatedStreamError, NotStreamError)."""
        return cls(_qvek2.BlockIndex.join(list(pieces)))

    def save(self) -> bytes:
        """The saved form: 60 + 40 bytes per block, with its own checksum and
        the fingerprint of the file it describes."""
        return self._native.save()

    # -- what it says --------------------------------------------------------

    @property
    def entries(self) -> Tuple[IndexEntry, ...]:
        """Every block, in file order, as IndexEntry named tuples."""
        if self._entries is None:
            self._entries = tuple(IndexEntry._make(e) for e in self._native.entry_tuples())
        return self._entries

    @property
    def uncompressed_size(self) -> int:
        """Uncompressed bytes of all the file's streams."""
        return self._native.uncompressed_size

    @property
    def compressed_size(self) -> int:
        """Compressed bytes up to the end of the last stream (what follows is
        ignored, as decompression ignores it)."""
        return self._native.compressed_size

    def __len__(self) -> int:
        return len(self._native)

    def __repr__(self) -> str:
        return (f"<qvek2.BlockIndex: {len(self)} blocks, {self.compressed_size} compressed "
                f"bytes, {self.uncompressed_size} uncompressed>")

    def block_at(self, offset: int) -> int:
        """The number of the block that holds uncompressed byte `offset`
        (0 <= offset < uncompressed_size)."""
        if not 0 <= offset < self.uncompressed_size:
            raise ValueError(f"offset {offset} is outside the {self.uncompressed_size} "
                             "uncompressed bytes")
        if self._starts is None:
            self._starts = [e.uncompressed_offset for e in self.entries]
        return bisect.bisect_right(self._starts, offset) - 1

    # -- reading -------------------------------------------------------------

    def read(self, source: Source, offset: int, length: int, *, threads: int = 1,
             storage_options: Optional[dict] = None) -> bytes:
        """The uncompressed bytes [offset, offset + length) of the file the
        index describes, decoding only the blocks that hold them (with
        `threads` workers when there are several), each CRC-checked. Of a
        file object or URL only the compressed bytes of those blocks are
        read; a mapped file or buffer is read where it lies."""
        size = self.uncompressed_size
        if offset < 0 or length < 0 or offset + length > size:
            raise ValueError(f"range [{offset}, {offset} + {length}) lies outside the "
                             f"{size} uncompressed bytes")
        if length == 0:
            return b""
        if _is_url(source):
            import fsspec
            with fsspec.open(source, "rb", **(storage_options or {})) as fp:
                return self.read(fp, offset, length, threads=threads)
        if isinstance(source, (str, os.PathLike)):
            with io.open(source, "rb") as fp:
                return self.read(fp, offset, length, threads=threads)
        buffer = _as_buffer(source)
        if buffer is None:
            return self.read_from(source, source.tell(), offset, length, threads=threads)
        with buffer:
            return self._native.read(buffer, offset, length, threads=threads)

    def read_from(self, fp: BinaryIO, origin: int, offset: int, length: int, *,
                  threads: int = 1) -> bytes:
        """As read(), from a seekable binary file object whose compressed data
        begins at byte `origin`; its position is left after the blocks."""
        first = self.block_at(offset)
        last = self.block_at(offset + length - 1)
        data = self.decode_blocks(fp, origin, first, last + 1, threads=threads)
        skip = offset - self.entries[first].uncompressed_offset
        return data[skip:skip + length] if skip or len(data) != length else data

    def decode_blocks(self, fp: BinaryIO, origin: int, first: int, end: int, *,
                      threads: int = 1) -> bytes:
        """The uncompressed bytes of blocks [first, end), read from their
        compressed bytes alone in fp (whose data begins at `origin`)."""
        entries = self.entries[first:end]
        if not entries:
            return b""
        start, stop = entry_window(entries)
        return decode_blocks(entries, _read_at(fp, origin, start, stop), start, threads=threads)


def decode_blocks(entries: Sequence[IndexEntry], window: Union[bytes, bytearray, memoryview],
                  window_offset: int, *, threads: int = 1) -> bytes:
    """The uncompressed bytes of the consecutive blocks `entries` (as a
    BlockIndex gives them), decoded from window, the compressed file's bytes
    from byte window_offset on, which must hold entry_window(entries). Each
    block is checked against its entry (bit length, uncompressed length,
    CRC): CorruptStreamError if it does not decode as the entry says."""
    return _qvek2.decode_blocks(entries, window, window_offset, threads=threads)
