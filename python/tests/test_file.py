"""QvekFile and qvek2.open(): the io interface, text mode, standard consumers."""
import io
import itertools
import os
import pathlib
import shutil
import tarfile

import pytest

import qvek2
from conftest import CORPUS, corpus_files, file_id


@pytest.mark.parametrize("path", corpus_files(), ids=file_id)
def test_corpus_through_files(path, tmp_path):
    data = path.read_bytes()
    target = tmp_path / "out.qv2"
    with qvek2.open(target, "wb", level=3) as f:
        for i in range(0, len(data), 300_000):
            f.write(data[i:i + 300_000])
    assert target.read_bytes() == qvek2.compress(data, 3)
    with qvek2.open(target) as f:
        assert f.read() == data


def test_names_paths_and_file_objects(tmp_path, alice):
    as_str = str(tmp_path / "a.qv2")
    for name in (as_str, pathlib.Path(as_str), os.fsencode(as_str)):
        with qvek2.QvekFile(name, "w") as f:
            assert f.write(alice) == len(alice)
            assert f.name == os.fspath(name) and f.mode == "wb" and f.writable()
        with qvek2.QvekFile(name) as f:
            assert f.readable() and not f.writable() and f.mode == "rb"
            assert f.read() == alice
    buffer = io.BytesIO()
    with qvek2.QvekFile(buffer, "wb") as f:
        f.write(memoryview(alice))
    assert not buffer.closed  # a file object handed over stays open
    buffer.seek(0)
    with qvek2.QvekFile(buffer) as f:
        assert f.read() == alice
    assert not buffer.closed


def test_reading_interface(tmp_path, alice):
    name = tmp_path / "a.qv2"
    name.write_bytes(qvek2.compress(alice))
    lines = alice.splitlines(keepends=True)
    with qvek2.open(name) as f:
        assert f.peek(1)[:1] == alice[:1]
        assert f.read(10) == alice[:10]
        assert f.tell() == 10
        chunk = f.read1(100)
        assert 0 < len(chunk) <= 100 and chunk == alice[10:10 + len(chunk)]
        f.seek(0)
        assert f.readline() == lines[0]
        assert next(f) == lines[1]
        target = bytearray(50)
        assert f.readinto(target) == 50
        position = len(lines[0]) + len(lines[1])
        assert bytes(target) == alice[position:position + 50]
        assert list(f) == (alice[position + 50:]).splitlines(keepends=True)
        assert f.read() == b"" and f.read1() == b""
        assert f.seek(-100, io.SEEK_END) == len(alice) - 100
        assert f.read() == alice[-100:]
        assert f.seek(1000) == 1000 and f.read(5) == alice[1000:1005]
        assert f.seek(7, io.SEEK_CUR) == 1012
        assert f.seek(10 ** 9) == len(alice)
        assert f.seekable()
    assert f.closed
    with pytest.raises(ValueError, match="closed"):
        f.read()
    f.close()  # closing twice is harmless


def test_mode_errors(tmp_path, alice):
    name = tmp_path / "a.qv2"
    with qvek2.open(name, "wb") as f:
        f.write(alice)
        with pytest.raises(io.UnsupportedOperation):
            f.read()
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        assert f.tell() == len(alice)
    with qvek2.open(name) as f, pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
    with pytest.raises(FileExistsError):
        qvek2.open(name, "xb")
    for mode in ("rw", "r+", "wbt", "U", "rtb"):
        with pytest.raises(ValueError):
            qvek2.open(name, mode)
    with pytest.raises(ValueError):
        qvek2.open(name, "rb", encoding="utf-8")
    with pytest.raises(TypeError):
        qvek2.QvekFile(3.5)
    with pytest.raises(ValueError):
        qvek2.QvekFile(name, "w", level=0)
    with pytest.raises(FileNotFoundError):
        qvek2.open(tmp_path / "missing.qv2")


def test_append_writes_a_second_stream_read_as_one(tmp_path, alice):
    name = tmp_path / "log.qv2"
    with qvek2.open(name, "wb") as f:
        f.write(b"first\n")
    with qvek2.open(name, "ab", level=1) as f:
        f.write(alice)
    with qvek2.open(name, "at") as f:
        f.write("third\n")
    assert name.read_bytes() == (qvek2.compress(b"first\n") + qvek2.compress(alice, 1)
                                 + qvek2.compress(b"third\n"))
    with qvek2.open(name) as f:
        assert f.read() == b"first\n" + alice + b"third\n"
    with qvek2.open(name, "rt", encoding="latin-1") as f:
        assert f.read().endswith("\x1athird\n")


def test_text_mode_newlines(tmp_path):
    name = tmp_path / "t.qv2"
    text = "ascii line\nnon-ascii \u00e9\u00e8 \u2603\nlast"
    with qvek2.open(name, "wt", encoding="utf-8", newline="\r\n") as f:
        f.write(text)
    assert qvek2.decompress(name.read_bytes()) == text.replace("\n", "\r\n").encode("utf-8")
    with qvek2.open(name, "rt", encoding="utf-8") as f:  # universal newlines
        assert f.read() == text
    with qvek2.open(name, "rt", encoding="utf-8", newline="") as f:
        assert f.readlines() == ["ascii line\r\n", "non-ascii \u00e9\u00e8 \u2603\r\n", "last"]
    with qvek2.open(name, "rt", encoding="ascii", errors="replace") as f:
        assert "\ufffd" in f.read()
    mixed = tmp_path / "mixed.qv2"
    name.write_bytes(qvek2.compress(b"unix\nold mac\rwindows\r\nend"))
    with qvek2.open(name, "rt", encoding="ascii") as f:
        assert list(f) == ["unix\n", "old mac\n", "windows\n", "end"]
    with qvek2.open(mixed, "wt", encoding="ascii", newline="") as f:
        f.write("kept\r\nas\ris")
    assert qvek2.decompress(mixed.read_bytes()) == b"kept\r\nas\ris"


@pytest.mark.parametrize("threads", [1, 3])
def test_damaged_files_raise_on_read(tmp_path, alice, threads):
    packed = qvek2.compress(alice)
    damaged = bytearray(packed)
    damaged[len(packed) // 2] ^= 0x01
    # Damage in a late block of many, where workers are decoding ahead.
    several = bytearray(qvek2.compress(alice * 6, 1))
    several[len(several) * 4 // 5] ^= 0x20
    cases = [
        (b"not compressed at all", qvek2.NotStreamError),
        (bytes(damaged), qvek2.CorruptStreamError),
        (bytes(several), qvek2.CorruptStreamError),
        (packed[:-3], qvek2.TruncatedStreamError),
        (packed + packed[:40], qvek2.TruncatedStreamError),
        (packed + packed[:2], qvek2.TruncatedStreamError),  # as the tool: a cut signature
        (b"", qvek2.TruncatedStreamError),
    ]
    for content, error in cases:
        name = tmp_path / "bad.qv2"
        name.write_bytes(content)
        with qvek2.open(name, threads=threads) as f, pytest.raises(error):
            f.read()
        with qvek2.open(name, "rt", encoding="latin-1", threads=threads) as f, \
                pytest.raises(error):
            for _ in f:
                pass
        with qvek2.open(name, threads=threads) as f:
            with pytest.raises(error):
                f.read(1 << 20)
            with pytest.raises(error):  # and again: the failure sticks
                f.read(1 << 20)
    name.write_bytes(packed + b"trailing junk")
    with qvek2.open(name, threads=threads) as f:
        assert f.read() == alice


def test_file_object_in_the_middle_of_a_file(alice):
    """Rewinding returns to where the stream began, not to byte 0."""
    container = io.BytesIO(b"header bytes" + qvek2.compress(alice))
    container.seek(len(b"header bytes"))
    with qvek2.QvekFile(container) as f:
        assert f.read(100) == alice[:100]
        f.seek(5)
        assert f.read(5) == alice[5:10]


def test_unseekable_source_reads_forward_only(alice):
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self._data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, b):
            return self._data.readinto(memoryview(b)[:1000])

    with qvek2.QvekFile(Pipe(qvek2.compress(alice))) as f:
        assert not f.seekable()
        assert f.read(10) == alice[:10]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        assert f.read() == alice[10:]


def test_tarfile_round_trip_of_a_directory(tmp_path):
    source = CORPUS / "canterbury"
    archive = tmp_path / "corpus.tar.qv2"
    with qvek2.open(archive, "wb") as raw, tarfile.open(fileobj=raw, mode="w") as tar:
        tar.add(source, arcname="canterbury")
    for mode in ("r:", "r|"):  # random access (seeks) and streaming
        out = tmp_path / mode.replace(":", "random").replace("|", "stream")
        with qvek2.open(archive) as raw, tarfile.open(fileobj=raw, mode=mode) as tar:
            tar.extractall(out)
        for original in source.iterdir():
            assert (out / "canterbury" / original.name).read_bytes() == original.read_bytes()


def test_shutil_copyfileobj_both_ways(tmp_path):
    source = CORPUS / "large" / "world192.txt"
    packed = tmp_path / "w.qv2"
    with open(source, "rb") as src, qvek2.open(packed, "wb") as dst:
        shutil.copyfileobj(src, dst, 64 * 1024)
    restored = tmp_path / "w.txt"
    with qvek2.open(packed) as src, open(restored, "wb") as dst:
        shutil.copyfileobj(src, dst)
    assert restored.read_bytes() == source.read_bytes()


def test_pandas_reads_from_file_objects(tmp_path):
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame({"id": range(5000), "word": ["alpha", "beta", "gamma", "delta"] * 1250,
                              "value": [i * 0.5 for i in range(5000)]})
    name = tmp_path / "frame.csv.qv2"
    with qvek2.open(name, "wt", encoding="utf-8", newline="") as f:
        frame.to_csv(f, index=False)
    with qvek2.open(name, "rb") as f:
        assert pandas.read_csv(f).equals(frame)
    with qvek2.open(name, "rt", encoding="utf-8") as f:
        assert pandas.read_csv(f).equals(frame)
    # pandas' own binary handle path: to_csv into a binary QvekFile.
    with qvek2.open(tmp_path / "b.csv.qv2", "wb") as f:
        frame.to_csv(f, index=False, encoding="utf-8")
    with qvek2.open(tmp_path / "b.csv.qv2") as f:
        assert pandas.read_csv(f).equals(frame)


def test_io_helpers(tmp_path, alice):
    name = tmp_path / "a.qv2"
    with qvek2.open(name, "wb") as f:
        f.writelines([alice[:100], alice[100:]])
        f.flush()
        assert os.fstat(f.fileno()).st_ino == os.stat(name).st_ino
        assert isinstance(f, io.BufferedIOBase)
    lines = alice.splitlines(keepends=True)
    with qvek2.open(name) as f:
        first = f.readlines(200)  # whole lines until 200 bytes are reached
        assert first == lines[:len(first)] and sum(map(len, first)) >= 200
        assert sum(map(len, first[:-1])) < 200
    with qvek2.open(name) as f:
        assert b"".join(f.readlines()) == alice
    with io.BufferedReader(qvek2.open(name)) as f:  # as a raw stream for another reader
        assert f.read() == alice


def test_reader_and_writer_options(tmp_path, alice):
    name = tmp_path / "o.qv2"
    with qvek2.QvekFile(name, "w", level=2, threads=3) as f:
        f.write(alice * 2)
    assert name.read_bytes() == qvek2.compress(alice * 2, 2)
    for options in ({"small": True}, {"threads": 2}, {"threads": 0, "small": True}):
        with qvek2.QvekFile(name, **options) as f:
            assert f.read() == alice * 2
    before = name.read_bytes()
    # Bad arguments are refused before the file is opened: nothing is lost.
    for call in (lambda: qvek2.QvekFile(name, threads=-2),
                 lambda: qvek2.open(name, "wb", threads=qvek2.MAX_THREADS + 1),
                 lambda: qvek2.open(name, "wt", level=10),
                 lambda: qvek2.open(name, "wt", newline="\t"),
                 lambda: qvek2.open(tmp_path / "new.qv2", "xb", threads=-1)):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(LookupError):
        qvek2.open(name, "wt", encoding="no-such-codec")
    assert name.read_bytes() == before
    assert not (tmp_path / "new.qv2").exists()


# -- reading through the library's workers ---------------------------------

@pytest.fixture(scope="module")
def two_streams():
    """Many small blocks in one stream, large ones in a second, junk after."""
    first = (CORPUS / "large" / "bible.txt").read_bytes()[:1_500_000]
    second = (CORPUS / "large" / "world192.txt").read_bytes()[:1_900_000]
    packed = qvek2.compress(first, 1) + qvek2.compress(second, 9) + b"junk that is no stream"
    return first + second, packed


def read_in_megabytes(f):
    chunks = []
    while chunk := f.read(1 << 20):
        chunks.append(chunk)
    return b"".join(chunks)


def readinto_odd_sizes(f):
    out = bytearray()
    for size in itertools.cycle([1, 4095, 65_537, 1 << 20, 3]):
        target = bytearray(size)
        got = f.readinto(target)
        if not got:
            return bytes(out)
        out += target[:got]


def read1_loop(f):
    chunks = []
    while chunk := f.read1(200_000):
        chunks.append(chunk)
    return b"".join(chunks)


def seek_about(f):
    end = f.seek(-1000, io.SEEK_END)
    tail = f.read()
    f.seek(10)
    head = f.read(10)
    f.seek(2_000_000)  # inside the second stream, from the start again
    middle = f.read(10)
    return end, tail, head, middle, f.tell()


READ_PATTERNS = {
    "read()": (lambda f: f.read(), lambda d: d),
    "read(1 MB) loop": (read_in_megabytes, lambda d: d),
    "readinto of odd sizes": (readinto_odd_sizes, lambda d: d),
    "read1": (read1_loop, lambda d: d),
    "lines": (lambda f: list(f), lambda d: d.splitlines(keepends=True)),
    "seek and tell": (seek_about, lambda d: (len(d) - 1000, d[-1000:], d[10:20],
                                             d[2_000_000:2_000_010], 2_000_010)),
}


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("pattern", READ_PATTERNS.values(), ids=READ_PATTERNS.keys())
def test_reading_gives_the_same_whatever_the_workers(two_streams, tmp_path, threads, pattern):
    data, packed = two_streams
    name = tmp_path / "two.qv2"
    name.write_bytes(packed)
    read, expected = pattern
    with qvek2.open(name, threads=threads) as f:
        assert read(f) == expected(data)


class Trickle(io.RawIOBase):
    """A pipe that hands over at most 1000 bytes a call."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(memoryview(b)[:1000])


class ReadOnly:
    """A file-like object with read() alone."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def read(self, size=-1):
        return self._data.read(size)


class KeepsViews(io.RawIOBase):
    """Keeps a view of every buffer it was handed, 100 kB a call, and
    scribbles over the old ones on each call: what it gave earlier must not
    change on its way to the library, nor may any of it be freed."""

    def __init__(self, data):
        self._data = io.BytesIO(data)
        self._kept = []

    def readable(self):
        return True

    def readinto(self, b):
        for old in self._kept:
            old[:] = b"\xff" * len(old)
        self._kept.append(memoryview(b)[:100_000])
        return self._data.readinto(self._kept[-1])


SOURCES = {"trickle": Trickle, "read() only": ReadOnly, "keeps its buffers": KeepsViews}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_sources_of_every_shape(two_streams, source, threads):
    data, packed = two_streams
    with qvek2.QvekFile(source(packed), threads=threads) as f:
        assert read_in_megabytes(f) == data


class Answers(io.RawIOBase):
    """A source whose readinto gives the answer it is set up with."""

    def __init__(self, answer):
        self._answer = answer

    def readable(self):
        return True

    def readinto(self, b):
        return self._answer(b)


class ReadsTooMuch(ReadOnly):
    def read(self, size=-1):
        return b"x" * (size + 1)


def fail(b):
    raise PermissionError("the source failed")


MISBEHAVIOUR = {
    "nothing ready (non-blocking)": (lambda: Answers(lambda b: None), BlockingIOError),
    "readinto more than asked": (lambda: Answers(lambda b: len(b) + 1), OSError),
    "readinto a negative count": (lambda: Answers(lambda b: -1), OSError),
    "readinto no count": (lambda: Answers(lambda b: "many"), TypeError),
    "read() more than asked": (lambda: ReadsTooMuch(b""), OSError),
    "the source's own error": (lambda: Answers(fail), PermissionError),
}


@pytest.mark.parametrize("source,error", MISBEHAVIOUR.values(), ids=MISBEHAVIOUR.keys())
def test_sources_that_misbehave_raise(source, error):
    with qvek2.QvekFile(source(), threads=2) as f, pytest.raises(error):
        f.read(10)
    with pytest.raises(TypeError):
        qvek2.QvekFile(object())
