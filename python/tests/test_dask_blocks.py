"""qvek2.dask: one file as many partitions, split at block boundaries."""
import io
import random

import pytest

import qvek2

dask = pytest.importorskip("dask")
pytest.importorskip("dask.bag")
fsspec = pytest.importorskip("fsspec")
import qvek2.dask as qdask  # noqa: E402  (after the skips: it needs dask)

WORDS = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta"]


def words(rng, count):
    return b" ".join(rng.choice(WORDS) for _ in range(count))


def short_lines(seed=1, count=12000):
    rng = random.Random(seed)
    return b"".join(words(rng, rng.randrange(30)) + b"\n" for _ in range(count))


def level1_block_length(raw):
    """The input bytes a level-1 block takes of data without runs of four."""
    return qvek2.BlockIndex.build(qvek2.compress(raw, level=1)).entries[0].uncompressed_length


def newline_at(raw, position):
    """raw with a newline put at `position` (and none in the byte before or
    after, so that no run appears)."""
    raw = bytearray(raw)
    raw[position] = ord("\n")
    for near in (position - 1, position + 1):
        if raw[near] == ord("\n"):
            raw[near] = ord("x")
    return bytes(raw)


def long_lines():
    rng = random.Random(2)
    return b"".join(words(rng, 40000 + 3000 * k) + b"\n" for k in range(4)) + b"short\n"


def spoofed_markers():
    """Data full of the format's own stream headers and block markers."""
    inner = qvek2.compress(short_lines(4, 3000), level=1)
    return b"\n".join(inner[k:k + 5000] for k in range(0, len(inner), 5000))


def no_newline():
    return words(random.Random(3), 60000)


def crlf():
    rng = random.Random(5)
    return b"".join(words(rng, rng.randrange(12)) + b"\r\n" for _ in range(20000))


def boundary_cases():
    base = short_lines(6, 20000)
    block = level1_block_length(base)
    return {
        "newline ends a block": (newline_at(base, block - 1), block - 1),
        "newline starts a block": (newline_at(base, block), block),
        "newline ends the second block": (newline_at(base, 2 * block - 1), 2 * block - 1),
    }


# name: the streams of the file, each (level, data)
FILES = {
    "short lines": [(1, short_lines())],
    "lines longer than a block": [(1, long_lines())],
    "no newline at all": [(1, no_newline())],
    "CRLF": [(1, crlf())],
    "empty stream": [(1, b"")],
    "one newline": [(1, b"\n")],
    "concatenated streams": [(1, short_lines(7, 6000)), (3, b""), (2, long_lines()),
                             (1, b"no newline at the end of this stream"),
                             (1, b"\nand a line after it\n")],
    "spoofed markers in the data": [(1, spoofed_markers())],
}

BLOCKSIZES = [1, 3000, 40_000, 150_000, None]


def binary_lines(raw):
    return [line.decode("latin-1") for line in io.BytesIO(raw)]


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="sync"):
        yield


def put(name, streams, where, tmp_path):
    packed = b"".join(qvek2.compress(data, level=level) for level, data in streams)
    raw = b"".join(data for _, data in streams)
    if where == "memory":
        url = f"memory://qvek2-dask-tests/{abs(hash(name))}.qv2"
        with fsspec.open(url, "wb") as f:
            f.write(packed)
    else:
        path = tmp_path / "file.qv2"
        path.write_bytes(packed)
        url = str(path)
    return url, packed, raw


@pytest.mark.parametrize("where", ["memory", "local"])
@pytest.mark.parametrize("streams", FILES.values(), ids=FILES.keys())
def test_partitions_hold_every_line_once_in_order(streams, where, tmp_path):
    url, packed, raw = put(repr(streams)[:40], streams, where, tmp_path)
    expected = binary_lines(raw)
    for blocksize in BLOCKSIZES:
        bag = qdask.read_text(url, blocksize=blocksize, encoding="latin-1")
        assert bag.compute() == expected, blocksize
        if blocksize == 1:
            assert bag.npartitions == max(1, len(qvek2.BlockIndex.build(packed)))


@pytest.mark.parametrize("case", ["newline ends a block", "newline starts a block",
                                  "newline ends the second block"])
def test_a_newline_at_a_block_boundary(case, tmp_path):
    raw, position = boundary_cases()[case]
    packed = qvek2.compress(raw, level=1)
    index = qvek2.BlockIndex.build(packed)
    starts = {e.uncompressed_offset for e in index.entries}
    assert position in starts or position + 1 in starts  # the case is what it says
    path = tmp_path / "edge.qv2"
    path.write_bytes(packed)
    for blocksize in (1, 2 * len(packed) // len(index), None):
        assert qdask.read_text(str(path), blocksize=blocksize).compute() == binary_lines(raw)


def test_the_index_is_built_in_pieces_that_split_markers(tmp_path):
    streams = FILES["concatenated streams"]
    url, packed, raw = put("pieces", streams, "local", tmp_path)
    built = qvek2.BlockIndex.build(packed)
    # Ranges that end inside markers (on every byte of them, in
    # test_index.py) and ranges holding several blocks or none.
    for blocksize in (4093, 10_007, len(packed) // 3, len(packed)):
        assert qdask.build_index(url, blocksize=blocksize).entries == built.entries


def test_a_damaged_block_fails_its_partition_alone(tmp_path):
    raw = short_lines(8, 60000)
    packed = qvek2.compress(raw, level=1)
    index = qvek2.BlockIndex.build(packed)
    saved = index.save()
    ranges = qdask.partition_ranges(index, 3 * len(packed) // len(index))
    assert len(ranges) >= 8 and all(end - first >= 3 for first, end in ranges[:-1])
    # The middle block of a partition in the middle: its neighbours never
    # need it, and the saved index's fingerprint (the file's two 64 kB ends)
    # still matches.
    hit = len(ranges) // 2
    first, end = ranges[hit]
    victim = index.entries[first + 1]
    damaged = bytearray(packed)
    where = (victim.bit_offset + victim.bit_length // 2) // 8
    assert 65536 < where < len(packed) - 65536
    damaged[where] ^= 0x20
    path = tmp_path / "damaged.qv2"
    path.write_bytes(bytes(damaged))
    (tmp_path / "sound.qv2").write_bytes(packed)
    blocksize = 3 * len(packed) // len(index)
    good = qdask.read_text(str(tmp_path / "sound.qv2"), blocksize=blocksize).to_delayed()
    parts = qdask.read_text(str(path), blocksize=blocksize, index=saved).to_delayed()
    assert len(parts) == len(good) == len(ranges)
    for number, (part, sound) in enumerate(zip(parts, good)):
        if number == hit:
            with pytest.raises(qvek2.CorruptStreamError):
                part.compute()
        else:
            assert part.compute() == sound.compute()
    # Without a saved index, building one finds the damage at once.
    with pytest.raises(qvek2.CorruptStreamError):
        qdask.read_text(str(path), blocksize=blocksize)


def test_refusals(tmp_path):
    raw = short_lines(9, 3000)
    (tmp_path / "a.qv2").write_bytes(qvek2.compress(raw, level=1))
    (tmp_path / "b.qv2").write_bytes(qvek2.compress(raw[::-1], level=1))
    (tmp_path / "empty.qv2").write_bytes(b"")
    (tmp_path / "plain.qv2").write_bytes(raw)
    other = qvek2.BlockIndex.build(str(tmp_path / "b.qv2")).save()
    with pytest.raises(qvek2.IndexMismatchError):
        qdask.read_text(str(tmp_path / "a.qv2"), index=other)
    with pytest.raises(ValueError):
        qdask.read_text([str(tmp_path / "a.qv2"), str(tmp_path / "b.qv2")], index=other)
    with pytest.raises(qvek2.TruncatedStreamError):
        qdask.read_text(str(tmp_path / "empty.qv2"))
    with pytest.raises(qvek2.NotStreamError):
        qdask.read_text(str(tmp_path / "plain.qv2"))
    with pytest.raises(ValueError):
        qdask.read_text(str(tmp_path / "a.qv2"), blocksize=0)


def test_several_files_and_paths(tmp_path):
    raws = [short_lines(10 + k, 4000) for k in range(3)]
    for k, raw in enumerate(raws):
        (tmp_path / f"part-{k}.qv2").write_bytes(qvek2.compress(raw, level=1))
    bag = qdask.read_text(str(tmp_path / "part-*.qv2"), blocksize=20_000, include_path=True)
    got = bag.compute()
    assert [line for line, _ in got] == [line for raw in raws for line in binary_lines(raw)]
    assert {path for _, path in got} == {str(tmp_path / f"part-{k}.qv2") for k in range(3)}
    assert bag.npartitions > 3


def csv_text(rows, newline=b"\n"):
    lines = [b"id,word,value"]
    rng = random.Random(12)
    for key in range(rows):
        lines.append(b"%d,%s,%d" % (key, rng.choice(WORDS), key * 3))
    return newline.join(lines) + newline


@pytest.mark.parametrize("newline", [b"\n", b"\r\n"], ids=["LF", "CRLF"])
def test_read_csv_by_blocks(newline, tmp_path):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("dask.dataframe")
    raw = csv_text(40000, newline)
    path = tmp_path / "table.csv.qv2"
    path.write_bytes(qvek2.compress(raw, level=1))
    expected = pandas.read_csv(io.BytesIO(raw))
    for blocksize in (1, 50_000, None):
        frame = qdask.read_csv(str(path), blocksize=blocksize)
        assert list(frame.columns) == ["id", "word", "value"]
        got = frame.compute().reset_index(drop=True)
        pandas.testing.assert_frame_equal(got, expected)
    assert qdask.read_csv(str(path), blocksize=1).npartitions > 3

    headless = raw.split(newline, 1)[1]
    path.write_bytes(qvek2.compress(headless, level=1))
    frame = qdask.read_csv(str(path), blocksize=1, header=None, names=["a", "b", "c"])
    assert int(frame["c"].sum().compute()) == int(expected["value"].sum())
    with pytest.raises(ValueError):
        qdask.read_csv(str(path), skiprows=3)
