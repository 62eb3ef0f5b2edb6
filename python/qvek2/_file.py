"""QvekFile and open(): qvek2 files as Python file objects."""
from __future__ import annotations

import _thread
import builtins
import codecs
import io
import os
import sys

from ._index import BlockIndex
from ._qvek2 import Compressor, FileDecoder

TYPE_CHECKING = False
if TYPE_CHECKING:  # annotations only: importing typing would triple the import time
    from typing import IO, Any, BinaryIO, Optional, Union

    FileName = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

# The decoded bytes handed to the buffered reader per call; reads of this
# size or more go straight into the caller's buffer.
BUFFER_SIZE = 128 * 1024

_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 2

_DEFAULT_LEVEL = 9


def _level_from(compresslevel: int, level: Optional[int]) -> int:
    """The level given as compresslevel (gzip's keyword) or as level (the
    package's first one); both only when they agree."""
    if level is None:
        return compresslevel
    if compresslevel != _DEFAULT_LEVEL and compresslevel != level:
        raise TypeError("give the level as compresslevel or as level, not both "
                        f"(compresslevel={compresslevel!r}, level={level!r})")
    return level


# Without an index at hand, a forward seek up to this far decodes through to
# the target, as cheap as a few blocks (at level 9 one holds 900 kB);
# farther, and backward (except to the very start), a seek goes through the
# block index and costs only the blocks it lands in. With an index given, a
# seek decodes through only within the current block.
READ_THROUGH_LIMIT = 4 << 20

# The most one read through the index decodes at once (blocks side by side
# with the workers), so that a huge read() holds one piece of this size in
# decoded form beside its result, not a second copy of all of it.
MAX_INDEXED_READ = 64 << 20


class _StreamReader(io.RawIOBase):
    """Raw reader over a FileDecoder, which decodes every stream of the file
    in turn straight into the buffers it is handed, the library's workers
    kept busy by compressed input read in large pieces.

    Bytes after a complete stream that do not begin with the stream
    signature end the data, as in the qvek2 tool; anything else must be a
    further complete stream.

    The first seek that a short read-through cannot serve switches the
    reader to the block index for good: it is built then (or taken from the
    index given), and from then on every read decodes the blocks it needs
    from their compressed bytes alone. Blocks start at arbitrary bits, so
    the streaming decoder cannot be restarted at one; reading through the
    index is the way on.
    """

    def __init__(self, fp: BinaryIO, decoder: FileDecoder, threads: int = 1,
                 index: Any = None) -> None:
        super().__init__()
        self._fp = fp
        self._decoder = decoder
        self._threads = threads
        self._size = -1
        # Where the compressed data starts, for rewinding: a file object
        # handed over mid-file (an archive member, say) is not rewound to 0.
        try:
            self._origin = fp.tell() if fp.seekable() else 0
        except (AttributeError, OSError):
            self._origin = 0
        self._index_given = index
        self._index: Optional[BlockIndex] = index if isinstance(index, BlockIndex) else None
        self._indexed = False  # reading through the index
        self._pos = 0  # the position while reading through the index
        # The block read last through the index: buffered reads of 128 kB
        # then cost one decode per block, not one per read.
        self._cached_block = -1
        self._cached = b""
        decoder.reset(fp)

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        seekable = getattr(self._fp, "seekable", None)
        return bool(seekable and seekable())

    def close(self) -> None:
        self._decoder = None
        self._cached = b""
        super().close()

    def readinto(self, b: Any) -> int:
        if self._indexed:
            return self._read_indexed(b)
        return self._decoder.readinto(b)

    def read(self, size: Optional[int] = -1) -> bytes:
        if self._indexed:
            if size is None or size < 0:
                return self.readall()
            buffer = bytearray(min(size, MAX_INDEXED_READ))
            got = self._read_indexed(buffer)
            del buffer[got:]
            return bytes(buffer)
        return self._decoder.read(size)

    def readall(self) -> bytes:
        if not self._indexed:
            return self._decoder.read()
        pieces = []
        while True:
            piece = self.read(MAX_INDEXED_READ)
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)

    def _skip(self, count: int) -> None:
        """Decodes and drops count bytes, or up to the end of the data."""
        scratch = memoryview(bytearray(min(count, 4 * BUFFER_SIZE)))
        while count > 0:
            wanted = min(count, len(scratch))
            got = self._decoder.readinto(scratch[:wanted])
            count -= got
            if got < wanted:
                self._size = self._decoder.position
                break

    def index(self) -> BlockIndex:
        """The file's block index: the one given, else built now, once."""
        if self._index is None:
            origin = self._fp.tell()
            self._fp.seek(self._origin)
            try:
                if self._index_given is not None:
                    self._index = BlockIndex.load(self._index_given, self._fp)
                else:
                    self._index = BlockIndex.build(self._fp, threads=self._threads)
            finally:
                self._fp.seek(origin)
        return self._index

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self.tell() + offset
        elif whence == io.SEEK_END:
            if self._size < 0 and not self._indexed and self._index is None:
                # The size comes with the index, cheaper than decoding
                # everything, and the read after such a seek needs it anyway.
                self._switch_to_index()
            offset = (self._index.uncompressed_size if self._index is not None
                      else self._size) + offset
        else:
            raise ValueError(f"Invalid value for whence: {whence}")
        offset = max(offset, 0)
        here = self.tell()
        if not self._indexed and here <= offset <= here + self._read_through_limit(here):
            self._skip(offset - here)
        elif not self._indexed and offset == 0:
            # Back to the start (a reader sniffing the first bytes, say):
            # decoding again costs only what is read next, where building
            # the index would cost the whole file first.
            self._fp.seek(self._origin)
            self._decoder.reset(self._fp)
        elif offset != here or self._indexed:
            if not self._indexed:
                self._switch_to_index()
            self._pos = min(offset, self._index.uncompressed_size)
        return self.tell()

    def _read_through_limit(self, here: int) -> int:
        """How far forward a seek from `here` decodes through: a few blocks'
        worth when the index would have to be built first, and only to the
        end of the current block when it is at hand."""
        if self._index is None and self._index_given is None:
            return READ_THROUGH_LIMIT
        index = self.index()
        if here >= index.uncompressed_size:
            return 0
        entry = index.entries[index.block_at(here)]
        return entry.uncompressed_offset + entry.uncompressed_length - here

    def _switch_to_index(self) -> None:
        self.index()
        self._indexed = True
        self._pos = self._decoder.position
        # The streaming decoder's workers and buffers are not needed again.
        self._decoder.reset(io.BytesIO())

    def _read_indexed(self, b: Any) -> int:
        index = self._index
        size = index.uncompressed_size
        view = memoryview(b).cast("B")
        wanted = min(len(view), size - self._pos, MAX_INDEXED_READ)
        if wanted <= 0:
            return 0
        first = index.block_at(self._pos)
        entry = index.entries[first]
        if first != self._cached_block and self._pos + wanted > (
                entry.uncompressed_offset + entry.uncompressed_length):
            # A read spanning blocks decodes them all at once, by the
            # workers side by side; its last block is kept for what follows.
            last = index.block_at(self._pos + wanted - 1)
            data = index.decode_blocks(self._fp, self._origin, first, last + 1,
                                       threads=self._threads)
            start = self._pos - entry.uncompressed_offset
            view[:wanted] = data[start:start + wanted]
            final = index.entries[last]
            self._cached_block = last
            self._cached = data[final.uncompressed_offset - entry.uncompressed_offset:]
        else:
            if first != self._cached_block:
                self._cached = index.decode_blocks(self._fp, self._origin, first, first + 1)
                self._cached_block = first
            start = self._pos - entry.uncompressed_offset
            wanted = min(wanted, len(self._cached) - start)
            view[:wanted] = self._cached[start:start + wanted]
        self._pos += wanted
        return wanted

    def tell(self) -> int:
        if self._indexed:
            return self._pos
        return self._decoder.position


class QvekFile(io.BufferedIOBase):
    """A file object reading or writing qvek2 compressed data.

    filename is a file name (str, bytes or os.PathLike) or an existing binary
    file object to read from or write to (it is not closed with the
    QvekFile). mode is "r" (read, the default), "w" (write, truncating),
    "x" (create exclusively) or "a" (append a further stream), with or
    without "b". For text use qvek2.open(..., "rt"/"wt").

    Reading decodes every stream in the file, one after another, so a file
    appended to with mode "a" reads back as one. Until the block index is
    needed, seek() moves a short way forward (up to 4 MB) by decoding
    through and back to 0 by decoding again from the start; any other seek,
    and SEEK_END, switches the file to its block index, built then (once;
    every block decoded by the workers) unless given as index= (a
    BlockIndex, or the bytes of BlockIndex.save() for this file), and from
    then on a seek costs nothing and each read decodes only the blocks it
    needs. block_index() gives the index, to save it for the next time.

    compresslevel (1-9; level= is the same) and threads apply to writing;
    threads and small (the low-memory decoder) to reading. threads is the
    number of library workers (1 to MAX_THREADS, 0 for one per processor):
    they decode or code blocks side by side, and the bytes are the same for
    every count.
    """

    def __init__(self, filename: Union[FileName, BinaryIO], mode: str = "r", *,
                 compresslevel: int = _DEFAULT_LEVEL, threads: int = 1, small: bool = False,
                 level: Optional[int] = None,
                 index: Union[BlockIndex, bytes, bytearray, memoryview, None] = None) -> None:
        level = _level_from(compresslevel, level)
        self._fp: Optional[BinaryIO] = None
        self._close_fp = False
        self._mode = _MODE_CLOSED
        self._buffer: Optional[io.BufferedReader] = None
        self._compressor: Optional[Compressor] = None
        self._pos = 0
        # Compressed pieces must reach the file in the order the compressor
        # made them, also when several threads write to one QvekFile.
        self._write_lock = _thread.allocate_lock()

        if not isinstance(mode, str):
            raise TypeError(f"mode must be a str, not {type(mode).__name__}")
        if isinstance(level, bool) or not isinstance(level, int):
            raise TypeError(f"level must be an integer, not {type(level).__name__}")
        if not 1 <= level <= 9:
            raise ValueError(f"level must be between 1 and 9, not {level}")
        if mode in ("", "r", "rb"):
            mode = "rb"
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            mode = mode[0] + "b"
            mode_code = _MODE_WRITE
        else:
            raise ValueError(f"Invalid mode: {mode!r}")

        # The library stream is made before the file is opened, so that bad
        # arguments never truncate or create a file.
        if mode_code == _MODE_READ:
            decoder = FileDecoder(threads=threads, small=bool(small))
            if index is not None and not isinstance(index, BlockIndex):
                index = bytes(index)  # the saved form, checked against the file when used
        else:
            if index is not None:
                raise ValueError("index= applies to reading only")
            self._compressor = Compressor(level, threads=threads)

        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, mode)
            self._close_fp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object, "
                            f"not {type(filename).__name__}")

        if mode_code == _MODE_READ:
            try:
                raw = _StreamReader(self._fp, decoder, threads, index)
                self._buffer = io.BufferedReader(raw, BUFFER_SIZE)
            except BaseException:
                if self._close_fp:
                    self._fp.close()
                raise
        self._mode = mode_code
        self._mode_text = mode

    # -- state ---------------------------------------------------------------

    def close(self) -> None:
        """Finish writing (the stream's last block and trailer) and close.

        A file object handed to the constructor stays open.
        """
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
            elif self._mode == _MODE_WRITE:
                with self._write_lock:
                    self._fp.write(self._compressor.flush())
                    self._compressor = None
        finally:
            try:
                if self._close_fp:
                    self._fp.close()
            finally:
                self._fp = None
                self._close_fp = False
                self._buffer = None
                self._mode = _MODE_CLOSED

    @property
    def closed(self) -> bool:
        return self._mode == _MODE_CLOSED

    @property
    def mode(self) -> str:
        """'rb' for reading; 'wb', 'ab' or 'xb' for writing."""
        return self._mode_text

    @property
    def name(self) -> Any:
        """The underlying file's name (AttributeError if it has none)."""
        self._check_not_closed()
        return self._fp.name

    def fileno(self) -> int:
        """The file descriptor of the underlying (compressed) file."""
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self) -> bool:
        return self.readable() and self._buffer.seekable()

    def readable(self) -> bool:
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self) -> bool:
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def _check_not_closed(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self) -> None:
        if not self.readable():
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self) -> None:
        if not self.writable():
            raise io.UnsupportedOperation("File not open for writing")

    # -- reading -------------------------------------------------------------

    def peek(self, n: int = 0) -> bytes:
        """Return buffered bytes without advancing; at least one unless at EOF."""
        self._check_can_read()
        return self._buffer.peek(n)

    def read(self, size: Optional[int] = -1) -> bytes:
        """Read up to size uncompressed bytes; all that remain if size < 0 or None."""
        self._check_can_read()
        return self._buffer.read(-1 if size is None else size)

    def read1(self, size: int = -1) -> bytes:
        """Read up to size bytes with at most one decoding step; b'' at EOF."""
        self._check_can_read()
        if size < 0:
            size = BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b: Any) -> int:
        """Read bytes into a writable bytes-like object; return their count."""
        self._check_can_read()
        return self._buffer.readinto(b)

    def readinto1(self, b: Any) -> int:
        self._check_can_read()
        return self._buffer.readinto1(b)

    def readline(self, size: Optional[int] = -1) -> bytes:
        """Read one line, b'\\n' included; at most size bytes if size >= 0."""
        self._check_can_read()
        return self._buffer.readline(-1 if size is None else size)

    def readlines(self, hint: Optional[int] = -1) -> list:
        self._check_can_read()
        return self._buffer.readlines(-1 if hint is None else hint)

    def __iter__(self):
        self._check_can_read()
        return self._buffer.__iter__()

    def __next__(self) -> bytes:
        self._check_can_read()
        return self._buffer.__next__()

    # -- writing -------------------------------------------------------------

    def write(self, data: Any) -> int:
        """Compress and write bytes-like data; return the uncompressed length."""
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        with self._write_lock:
            compressed = self._compressor.compress(data)
            if compressed:
                self._fp.write(compressed)
            self._pos += length
        return length

    def flush(self) -> None:
        """Flush the underlying file.

        Compressed data of the block being collected is not forced out: that
        would end the block early; close() writes it.
        """
        self._check_not_closed()
        if self._mode == _MODE_WRITE and hasattr(self._fp, "flush"):
            self._fp.flush()

    # -- position ------------------------------------------------------------

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to an uncompressed position (reading only).

        Until the block index is needed, a forward move of up to 4 MB (or
        to the end of the current block, when index= was given) decodes
        through and a move to 0 starts decoding again. Any other move, and
        one relative to the end, goes through the block index: the first
        such seek builds it (decoding the file once with the workers)
        unless index= was given, and from then on a seek costs nothing and
        a read only the blocks it touches.
        """
        self._check_can_read()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("The underlying file object does not support seeking")
        return self._buffer.seek(offset, whence)

    def block_index(self) -> BlockIndex:
        """The file's block index (reading only): the one given as index=, or
        the one a seek built, or built now. Its save() bytes given as
        index= next time make the first far seek cost one block."""
        self._check_can_read()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("The underlying file object does not support seeking")
        return self._buffer.raw.index()

    def tell(self) -> int:
        """The uncompressed position."""
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos


def open(filename: Union[FileName, BinaryIO], mode: str = "rb",
         compresslevel: int = _DEFAULT_LEVEL, encoding: Optional[str] = None,
         errors: Optional[str] = None, newline: Optional[str] = None, *,
         threads: int = 1, level: Optional[int] = None,
         index: Union[BlockIndex, bytes, bytearray, memoryview, None] = None) -> IO[Any]:
    """Open a qvek2 compressed file in binary or text mode.

    filename is a file name (str, bytes or os.PathLike) or an existing file
    object. mode is "r", "rb", "w", "wb", "x", "xb", "a" or "ab" for binary
    use (a QvekFile), or "rt", "wt", "xt" or "at" for text (an
    io.TextIOWrapper over one, with encoding, errors and newline as in
    builtins.open). The default is "rb". compresslevel (1-9, as in gzip.open;
    level= is the same) sets the block size for writing; threads the number
    of library workers for reading and writing (0: one per processor).
    index, for reading, is the file's BlockIndex or its saved bytes, used by
    seeks (see QvekFile).
    """
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, not {type(mode).__name__}")
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
        # Checked before the file is opened (and perhaps truncated), where
        # io.TextIOWrapper would only refuse them afterwards.
        if encoding is not None:
            codecs.lookup(encoding)
        if newline not in (None, "", "\n", "\r", "\r\n"):
            raise ValueError(f"illegal newline value: {newline!r}")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    binary = QvekFile(filename, mode.replace("t", ""),
                      compresslevel=_level_from(compresslevel, level), threads=threads,
                      index=index)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary
