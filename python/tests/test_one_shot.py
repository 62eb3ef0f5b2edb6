"""qvek2.compress / qvek2.decompress: round trips, several streams, bad data."""
import array
import io
import random

import pytest

import qvek2
from conftest import HEAVY, corpus_files, file_id


@pytest.mark.parametrize("path", corpus_files(), ids=file_id)
def test_corpus_round_trip(path):
    data = path.read_bytes()
    for level in (range(1, 10) if HEAVY else (1, 9)):
        assert qvek2.decompress(qvek2.compress(data, level)) == data


@pytest.mark.parametrize("data", [b"", b"a", b"\0" * 100_000, bytes(range(256)) * 3000],
                         ids=["empty", "one byte", "zeros", "all bytes"])
def test_edge_inputs_round_trip(data):
    assert qvek2.decompress(qvek2.compress(data)) == data


def test_bytes_like_inputs(alice):
    packed = qvek2.compress(alice)
    assert qvek2.compress(bytearray(alice)) == packed
    assert qvek2.compress(memoryview(alice)) == packed
    words = array.array("I", alice[: len(alice) // 4 * 4])
    assert qvek2.decompress(qvek2.compress(words)) == words.tobytes()
    assert qvek2.decompress(bytearray(packed)) == alice
    assert qvek2.decompress(memoryview(packed)) == alice


def test_level_sets_block_size_and_threads_change_nothing(alice):
    data = alice * 4  # 600 kB: one block at level 9, several at level 1
    assert len(qvek2.compress(data, 1)) != len(qvek2.compress(data, 9))
    assert qvek2.compress(data, level=5, threads=4) == qvek2.compress(data, 5)
    assert qvek2.compress(data, threads=0) == qvek2.compress(data)
    packed = qvek2.compress(data)
    assert qvek2.decompress(packed, threads=3) == data


def test_concatenated_streams(alice):
    parts = [alice[:1000], b"", alice, b"tail"]
    packed = b"".join(qvek2.compress(p, level) for p, level in zip(parts, (1, 9, 5, 2)))
    assert qvek2.decompress(packed) == b"".join(parts)


@pytest.mark.parametrize("garbage", [b"x", b"garbage after the stream", b"\0" * 5000])
def test_trailing_garbage_is_ignored(alice, garbage):
    assert qvek2.decompress(qvek2.compress(alice) + garbage) == alice


def read_empty_file(mode, **options):
    def read(tmp_path):
        name = tmp_path / "empty.qv2"
        name.write_bytes(b"")
        with qvek2.open(name, mode, **options) as f:
            return f.read()
    return read


EMPTY_DATA_READERS = {
    "decompress": lambda tmp_path: qvek2.decompress(b""),
    "decompress with workers": lambda tmp_path: qvek2.decompress(bytearray(), threads=2),
    "open, binary": read_empty_file("rb"),
    "open, text": read_empty_file("rt", encoding="utf-8"),
    "open with workers": read_empty_file("rb", threads=2),
    "QvekFile over a file object": lambda tmp_path: qvek2.QvekFile(io.BytesIO()).read(),
}


@pytest.mark.parametrize("read", EMPTY_DATA_READERS.values(), ids=EMPTY_DATA_READERS.keys())
def test_empty_data_is_a_stream_cut_off_everywhere(read, tmp_path):
    """Every stream, of empty data too, has a header and a trailer, so empty
    data is a stream cut off before its first byte: for the tool (exit 2),
    for lzma.decompress and lzma.open, and here for every interface alike."""
    with pytest.raises(qvek2.TruncatedStreamError):
        read(tmp_path)
    assert len(qvek2.compress(b"")) > 0


BAD_ARGUMENTS = [
    (lambda: qvek2.compress("text"), TypeError),
    (lambda: qvek2.compress(b"x", 0), ValueError),
    (lambda: qvek2.compress(b"x", 10), ValueError),
    (lambda: qvek2.compress(b"x", "9"), TypeError),
    (lambda: qvek2.compress(b"x", threads=-1), ValueError),
    (lambda: qvek2.compress(b"x", threads=qvek2.MAX_THREADS + 1), ValueError),
    (lambda: qvek2.compress(b"x", threads=1.5), TypeError),
    (lambda: qvek2.decompress("text"), TypeError),
    (lambda: qvek2.decompress(b"x", threads=1000), ValueError),
    (lambda: qvek2.Compressor(11), ValueError),
    (lambda: qvek2.Decompressor(threads=0.5), TypeError),
]


@pytest.mark.parametrize("call,error", BAD_ARGUMENTS)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_damage_is_reported_by_kind(alice):
    packed = qvek2.compress(alice)
    with pytest.raises(qvek2.NotStreamError, match="wrong magic"):
        qvek2.decompress(b"PK\3\4 not a qvek2 stream")
    with pytest.raises(qvek2.NotStreamError):
        qvek2.decompress(bytes([packed[0] ^ 0x20]) + packed[1:])
    damaged = bytearray(packed)
    damaged[len(packed) // 2] ^= 0x10
    with pytest.raises(qvek2.CorruptStreamError, match="CRC"):
        qvek2.decompress(bytes(damaged))
    with pytest.raises(qvek2.TruncatedStreamError, match="ended before"):
        qvek2.decompress(packed[:-1])
    # A second stream cut short is not trailing garbage: its bytes are lost.
    with pytest.raises(qvek2.TruncatedStreamError):
        qvek2.decompress(packed + packed[:3])
    for kind in (qvek2.NotStreamError, qvek2.CorruptStreamError, qvek2.TruncatedStreamError):
        assert issubclass(kind, qvek2.QvekError) and issubclass(kind, OSError)
    # Code written for the standard modules' EOFError keeps working.
    assert issubclass(qvek2.TruncatedStreamError, EOFError)


def test_every_truncation_of_a_small_stream():
    data = b"the quick brown fox jumps over the lazy dog\n" * 50
    packed = qvek2.compress(data)
    for cut in range(1, len(packed)):
        with pytest.raises(qvek2.TruncatedStreamError):
            qvek2.decompress(packed[:cut])


def test_hostile_mutations_raise_or_decode():
    """Random damage never crashes: every outcome is bytes or a QvekError."""
    rng = random.Random(14)
    sources = [qvek2.compress(b"abracadabra " * 400 + bytes(range(256)), level)
               for level in (1, 9)]
    rounds = 3000 if HEAVY else 600
    outcomes = {"decoded": 0, "error": 0}
    for _ in range(rounds):
        packed = bytearray(rng.choice(sources))
        original = qvek2.decompress(packed)
        for _ in range(rng.randint(1, 4)):
            position = rng.randrange(len(packed))
            action = rng.random()
            if action < 0.6:
                packed[position] ^= 1 << rng.randrange(8)
            elif action < 0.8:
                packed[position] = rng.randrange(256)
            else:
                del packed[position:position + rng.randint(1, 8)]
        try:
            decoded = qvek2.decompress(bytes(packed))
        except qvek2.QvekError:
            outcomes["error"] += 1
        else:
            # Damage that decodes at all (a padding bit, a larger level digit)
            # must not change the data: the CRCs stand guard.
            assert decoded == original
            outcomes["decoded"] += 1
    assert outcomes["error"] > rounds // 2


def test_random_bytes_after_a_signature_are_rejected():
    rng = random.Random(2)
    signature = qvek2.compress(b"")[:4]
    for _ in range(200):
        junk = signature + bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
        with pytest.raises(qvek2.QvekError):
            qvek2.decompress(junk)
