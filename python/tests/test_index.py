"""BlockIndex (entries, range reads, saved form, pieces) and QvekFile seeks
through it."""
import io
import os
import random

import pytest

import qvek2


def text_lines(seed, count, longest=200):
    """Lines of words without runs of four equal bytes, so that a level-1
    block holds the same number of input bytes wherever it starts."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta"]
    lines = []
    for _ in range(count):
        line = b" ".join(rng.choice(words) for _ in range(rng.randrange(longest // 6 + 1)))
        lines.append(line + b"\n")
    return b"".join(lines)


@pytest.fixture(scope="module")
def streams():
    """Three streams back to back (levels 1, 2 and an empty one between),
    and what they hold."""
    first = text_lines(1, 9000)
    second = text_lines(2, 5000, longest=900)
    packed = qvek2.compress(first, level=1) + qvek2.compress(b"") + qvek2.compress(second, level=2)
    return packed, first + second


def test_entries_describe_every_block_in_order(streams):
    packed, raw = streams
    index = qvek2.BlockIndex.build(packed, threads=3)
    entries = index.entries
    assert len(index) == len(entries) > 10
    assert index.uncompressed_size == len(raw)
    assert index.compressed_size == len(packed)
    offset = 0
    for entry in entries:
        assert entry.uncompressed_offset == offset
        offset += entry.uncompressed_length
        assert (entry.stream, entry.level) in ((0, 1), (2, 2))
    assert offset == len(raw)
    # Each block decodes alone from its own bytes.
    for number in (0, len(entries) // 2, len(entries) - 1):
        entry = entries[number]
        start, end = qvek2._index.entry_window([entry])
        got = qvek2._index.decode_blocks([entry], packed[start:end], start)
        assert got == raw[entry.uncompressed_offset:][:entry.uncompressed_length]
    assert qvek2.BlockIndex.build(packed, threads=1).entries == entries


def test_range_reads_from_buffer_file_and_file_object(streams, tmp_path):
    packed, raw = streams
    path = tmp_path / "three.qv2"
    path.write_bytes(b"header kept by the caller" + packed)
    index = qvek2.BlockIndex.build(packed)
    rng = random.Random(5)
    block = index.entries[0].uncompressed_length
    with open(path, "rb") as fp:
        for _ in range(40):
            length = rng.choice([1, 17, block, 3 * block + 5])
            offset = rng.randrange(len(raw) - length + 1)
            expected = raw[offset:offset + length]
            assert index.read(packed, offset, length, threads=2) == expected
            assert index.read_from(fp, 25, offset, length) == expected
    assert index.read(packed, len(raw), 0) == b""
    with pytest.raises(ValueError):
        index.read(packed, len(raw) - 3, 4)
    with pytest.raises(ValueError):
        index.read(packed[:-20], 0, 10)


def test_saved_index_round_trip_and_refusals(streams, tmp_path):
    packed, raw = streams
    index = qvek2.BlockIndex.build(packed)
    saved = index.save()
    assert len(saved) == 60 + 40 * len(index)
    path = tmp_path / "three.qv2"
    path.write_bytes(packed)
    for source in (packed, str(path), path, io.BytesIO(packed)):
        assert qvek2.BlockIndex.load(saved, source).entries == index.entries
    other = qvek2.compress(raw[::-1], level=1)
    with pytest.raises(qvek2.IndexMismatchError):
        qvek2.BlockIndex.load(saved, other)
    # Of a file object that cannot be mapped only its two ends are read,
    # and the mismatch is seen all the same.
    with pytest.raises(qvek2.IndexMismatchError):
        qvek2.BlockIndex.load(saved, io.BytesIO(other))
    damaged = bytearray(saved)
    damaged[70] ^= 1
    with pytest.raises(qvek2.CorruptStreamError):
        qvek2.BlockIndex.load(bytes(damaged), packed)
    with pytest.raises(ValueError):
        qvek2.BlockIndex.load(b"not an index at all, not even close" * 3, packed)


BAD_FILES = {
    "empty": (b"", qvek2.TruncatedStreamError),
    "not a stream": (b"plain text, not compressed" * 10, qvek2.NotStreamError),
    "cut short": (qvek2.compress(b"x y z\n" * 50000, level=1)[:-9], qvek2.TruncatedStreamError),
}


@pytest.mark.parametrize("data, error", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_refused_files_raise_as_decompression(data, error):
    with pytest.raises(error):
        qvek2.decompress(data)
    with pytest.raises(error):
        qvek2.BlockIndex.build(data)
    with pytest.raises(error):
        qvek2.BlockIndex.build(io.BytesIO(data))  # through pieces


def test_a_damaged_block_refuses_the_index(streams):
    packed, _ = streams
    damaged = bytearray(packed)
    damaged[len(damaged) // 3] ^= 0x10
    with pytest.raises(qvek2.CorruptStreamError):
        qvek2.BlockIndex.build(bytes(damaged))
    with pytest.raises(qvek2.CorruptStreamError):
        qvek2.BlockIndex.build(io.BytesIO(bytes(damaged)))


def split_points(index, file_length):
    """Piece boundaries on every byte of some block markers (the 48-bit
    marker split every way between two pieces) and a few elsewhere."""
    points = set()
    for entry in index.entries[::3]:
        first_byte = entry.bit_offset // 8
        points.update(first_byte + k for k in range(8))
    points.update((1, 2, 3, file_length // 2, file_length - 1))
    return sorted(p for p in points if 0 < p < file_length)


def test_pieces_join_into_the_built_index(streams):
    packed, _ = streams
    length = len(packed)
    index = qvek2.BlockIndex.build(packed)
    points = split_points(index, length)
    rng = random.Random(3)
    for trial in range(6):
        chosen = sorted(rng.sample(points, min(len(points), 1 + trial * 7)))
        bounds = [0] + chosen + [length]
        pieces = []
        for start, end in zip(bounds, bounds[1:]):
            window_start, window_end = qvek2._index.piece_window(start, end, length)
            pieces.append(qvek2.BlockIndex.piece(packed[window_start:window_end], window_start,
                                                 length, start, end))
        joined = qvek2.BlockIndex.join(pieces)
        assert joined.entries == index.entries
        assert joined.save() == index.save()
    with pytest.raises(ValueError):
        qvek2.BlockIndex.join(pieces[:-1])  # no longer tiles the file


def test_pieces_of_a_file_that_is_not_mapped(streams, monkeypatch):
    packed, raw = streams
    monkeypatch.setattr(qvek2._index, "PIECE_SIZE", 50_000)
    index = qvek2.BlockIndex.build(io.BytesIO(packed))
    assert index.entries == qvek2.BlockIndex.build(packed).entries


# -- QvekFile.seek -----------------------------------------------------------

class CountingFile(io.RawIOBase):
    """A seekable file object without a descriptor that counts the bytes it
    hands out."""

    def __init__(self, data):
        self._inner = io.BytesIO(data)
        self.delivered = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self._inner.seek(offset, whence)

    def tell(self):
        return self._inner.tell()

    def readinto(self, b):
        got = self._inner.readinto(b)
        self.delivered += got
        return got


def random_seeks(f, raw, seed, rounds):
    rng = random.Random(seed)
    size = len(raw)
    for _ in range(rounds):
        whence = rng.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
        here = f.tell()
        if whence == io.SEEK_SET:
            offset = rng.randrange(size + 100)
            target = min(offset, size)
        elif whence == io.SEEK_CUR:
            offset = rng.randrange(-here - 10, size // 3)
            target = min(max(here + offset, 0), size)
        else:
            offset = -rng.randrange(size + 10)
            target = max(size + offset, 0)
        assert f.seek(offset, whence) == target
        assert f.tell() == target
        length = rng.choice([1, 100, 5000, 300_000])
        if rng.random() < 0.2:
            got = f.readline()
            assert got == io.BytesIO(raw[target:]).readline()
        else:
            got = f.read(length)
            assert got == raw[target:target + length]
        assert f.tell() == target + len(got)


OPENERS = {
    "path": lambda path, packed, **kw: qvek2.open(path, "rb", **kw),
    "file object": lambda path, packed, **kw: qvek2.QvekFile(io.BytesIO(packed), **kw),
    "threads": lambda path, packed, **kw: qvek2.open(path, "rb", threads=3, **kw),
}


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_seek_anywhere_reads_the_files_bytes(streams, tmp_path, opener):
    packed, raw = streams
    path = tmp_path / "three.qv2"
    path.write_bytes(packed)
    with opener(path, packed) as f:
        assert f.seekable()
        assert f.read(1000) == raw[:1000]
        random_seeks(f, raw, seed=11, rounds=60)
        f.seek(-5, io.SEEK_END)
        assert f.read() == raw[-5:]
        assert f.read() == b""
        f.seek(0)
        assert f.read() == raw
        # read() from inside the block read last still goes to the end.
        f.seek(10)
        assert f.read(5) == raw[10:15]
        assert f.read() == raw[15:]


def test_short_forward_seeks_read_through_without_an_index(streams, monkeypatch):
    packed, raw = streams
    monkeypatch.setattr(qvek2._file, "READ_THROUGH_LIMIT", 300_000)
    with qvek2.QvekFile(io.BytesIO(packed)) as f:
        f.seek(1000)
        f.seek(290_000, io.SEEK_CUR)
        assert f.read(10) == raw[291_000:291_010]
        f.seek(0)
        assert f.read(10) == raw[:10]
        assert f._buffer.raw._index is None
        f.seek(len(raw) // 2)  # far: through the index from now on
        assert f._buffer.raw._index is not None
        assert f.read(10) == raw[len(raw) // 2:][:10]


def test_a_given_index_costs_the_blocks_read_not_the_file(streams):
    packed, raw = streams
    index = qvek2.BlockIndex.build(packed)
    for given in (index, index.save()):
        source = CountingFile(packed)
        with qvek2.QvekFile(source, index=given) as f:
            middle = len(raw) * 2 // 3
            f.seek(middle)
            assert f.read(100) == raw[middle:middle + 100]
            f.seek(-100, io.SEEK_END)
            assert f.read() == raw[-100:]
        # The two blocks, the saved index's fingerprint (two 64 kB ends)
        # and the one piece the streaming decoder read before the seek.
        longest = max(entry.bit_length for entry in index.entries) // 8 + 2
        assert source.delivered <= 2 * longest + 2 * 65536 + (1 << 20)
        assert source.delivered < len(packed)


def test_block_index_of_an_open_file_saves_for_next_time(streams, tmp_path):
    packed, raw = streams
    path = tmp_path / "three.qv2"
    path.write_bytes(packed)
    with qvek2.open(path) as f:
        saved = f.block_index().save()
    with qvek2.open(path, index=saved) as f:
        f.seek(12345)
        assert f.read(10) == raw[12345:12355]
    with qvek2.open(path, "rt", index=saved, encoding="ascii") as f:
        assert f.read(5) == raw[:5].decode()


def test_a_saved_index_of_another_file_is_refused_at_the_seek(streams):
    packed, raw = streams
    other = qvek2.BlockIndex.build(qvek2.compress(raw[:300_000], level=1)).save()
    with qvek2.QvekFile(io.BytesIO(packed), index=other) as f:
        with pytest.raises(qvek2.IndexMismatchError):
            f.seek(len(raw) // 2)
    with pytest.raises(ValueError):
        qvek2.QvekFile(io.BytesIO(), "wb", index=other)


def test_seek_on_a_damaged_file_raises_the_librarys_error(streams):
    packed, raw = streams
    damaged = bytearray(packed)
    damaged[len(damaged) // 2] ^= 0x04
    with qvek2.QvekFile(io.BytesIO(bytes(damaged))) as f:
        with pytest.raises(qvek2.CorruptStreamError):
            f.seek(-10, io.SEEK_END)


def forged(entry, **changes):
    return tuple(entry._replace(**changes))


def test_forged_entries_are_refused_without_reading_outside_the_window(streams):
    packed, raw = streams
    index = qvek2.BlockIndex.build(packed)
    entry = index.entries[1]
    start, end = qvek2._index.entry_window([entry])
    window = packed[start:end]
    refused = {
        "window ends early": ([entry], window[:-1], start, ValueError),
        "window starts late": ([entry], window, start + 1, ValueError),
        "beyond the window": ([forged(entry, bit_offset=entry.bit_offset + 8 * len(window))],
                              window, start, ValueError),
        "level out of range": ([forged(entry, level=0)], window, start, ValueError),
        "blocks overlap": ([entry, entry], window, start, ValueError),
        "length wrong": ([forged(entry, uncompressed_length=entry.uncompressed_length - 1)],
                         window, start, qvek2.CorruptStreamError),
        "CRC wrong": ([forged(entry, crc=entry.crc ^ 1)], window, start,
                      qvek2.CorruptStreamError),
        "bit length wrong": ([forged(entry, bit_length=entry.bit_length - 1)], window, start,
                             (ValueError, qvek2.CorruptStreamError)),
    }
    for name, (entries, data, offset, error) in refused.items():
        with pytest.raises(error):
            qvek2._index.decode_blocks(entries, data, offset)
    with pytest.raises(TypeError):
        qvek2._index.decode_blocks([(1, 2, 3)], window, start)
    with pytest.raises(OverflowError):
        qvek2._index.decode_blocks([forged(entry, stream=1 << 40)], window, start)
