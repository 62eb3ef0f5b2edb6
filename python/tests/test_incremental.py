"""Compressor and Decompressor: pieces, output caps, the end of the stream."""
import pytest

import qvek2
from conftest import file_id, small_corpus_files


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def decompress_capped(packed, piece_size, max_length):
    """Feeds piece_size bytes at a time and asks for max_length at most."""
    d = qvek2.Decompressor()
    out = []
    for piece in pieces(packed, piece_size):
        chunk = d.decompress(piece, max_length)
        assert len(chunk) <= max_length
        out.append(chunk)
        # Output the decoder still holds comes out without any new input.
        while not d.eof and not d.needs_input:
            chunk = d.decompress(b"", max_length)
            assert len(chunk) <= max_length
            out.append(chunk)
    assert d.eof and d.unused_data == b""
    return b"".join(out)


@pytest.mark.parametrize("path", small_corpus_files(), ids=file_id)
def test_corpus_through_incremental_objects(path):
    data = path.read_bytes()
    c = qvek2.Compressor(6)
    packed = b"".join(c.compress(p) for p in pieces(data, 40_000)) + c.flush()
    # The encoder is deterministic: pieces give the bytes of one call.
    assert packed == qvek2.compress(data, 6)
    assert decompress_capped(packed, 16_384, 50_000) == data


@pytest.mark.parametrize("piece_size,max_length", [(1, 1), (1, 7), (3, 1000), (1, 65536),
                                                   (5000, 1), (5000, 13)])
def test_small_caps_and_pieces_lose_nothing(alice, piece_size, max_length):
    data = alice[:30_000] if max_length < 10 else alice
    assert decompress_capped(qvek2.compress(data, 1), piece_size, max_length) == data


def test_needs_input_and_eof_states(alice):
    packed = qvek2.compress(alice)
    d = qvek2.Decompressor()
    assert d.needs_input and not d.eof and d.unused_data == b""
    assert d.decompress(packed[:10]) == b""
    assert d.needs_input
    first = d.decompress(packed[10:], max_length=100)
    assert len(first) == 100
    assert not d.needs_input and not d.eof
    assert d.decompress(b"", max_length=0) == b""
    rest = d.decompress(b"")
    assert first + rest == alice
    assert d.eof and not d.needs_input
    with pytest.raises(EOFError, match="already reached"):
        d.decompress(b"more")


def test_unused_data_after_the_stream(alice):
    packed = qvek2.compress(alice)
    after = b"next thing in the file"
    d = qvek2.Decompressor()
    assert d.decompress(packed + after) == alice
    assert d.eof and d.unused_data == after
    # Also when the end arrives in pieces and under a cap: what followed the
    # stream within the piece that held its end.
    d = qvek2.Decompressor()
    whole = packed + after
    out = b""
    for piece in pieces(whole, 777):
        if d.eof:
            break
        out += d.decompress(piece, 10_000)
        while not d.eof and not d.needs_input:
            out += d.decompress(b"", 10_000)
    assert out == alice
    piece_end = -(-len(packed) // 777) * 777
    assert d.unused_data == whole[len(packed):piece_end]


def test_unused_data_is_exactly_what_followed(alice):
    packed = qvek2.compress(alice[:5000])
    second = qvek2.compress(b"second")
    d = qvek2.Decompressor()
    assert d.decompress(packed + second) == alice[:5000]
    assert d.unused_data == second
    assert qvek2.Decompressor().decompress(d.unused_data) == b"second"


def test_errors_stick_to_the_decompressor(alice):
    damaged = bytearray(qvek2.compress(alice))
    damaged[len(damaged) // 2] ^= 0xFF
    d = qvek2.Decompressor()
    with pytest.raises(qvek2.CorruptStreamError):
        d.decompress(bytes(damaged))
    with pytest.raises(qvek2.CorruptStreamError):
        d.decompress(b"")
    d = qvek2.Decompressor()
    with pytest.raises(qvek2.NotStreamError):
        d.decompress(b"plain text")


def test_compressor_after_flush(alice):
    c = qvek2.Compressor()
    c.compress(alice)
    packed = c.flush()
    assert qvek2.decompress(packed) == alice
    with pytest.raises(ValueError, match="flushed"):
        c.compress(b"x")
    with pytest.raises(ValueError):
        c.flush()


def test_empty_compressor_makes_an_empty_stream():
    c = qvek2.Compressor()
    assert c.compress(b"") == b""
    assert c.flush() == qvek2.compress(b"")


def test_small_decoder_and_workers_decode_the_same(alice):
    packed = qvek2.compress(alice * 3, 2)
    for d in (qvek2.Decompressor(small=True), qvek2.Decompressor(threads=4),
              qvek2.Decompressor(threads=0, small=True)):
        assert d.decompress(packed) == alice * 3 and d.eof


def test_compressor_workers_give_the_same_bytes(alice):
    data = alice * 5
    c = qvek2.Compressor(1, threads=3)
    packed = b"".join(c.compress(p) for p in pieces(data, 100_000)) + c.flush()
    assert packed == qvek2.compress(data, 1)


def test_objects_without_or_with_repeated_initialisation():
    bare_c = qvek2.Compressor.__new__(qvek2.Compressor)
    bare_d = qvek2.Decompressor.__new__(qvek2.Decompressor)
    with pytest.raises(ValueError, match="not initialised"):
        bare_c.compress(b"x")
    with pytest.raises(ValueError, match="not initialised"):
        bare_c.flush()
    with pytest.raises(ValueError, match="not initialised"):
        bare_d.decompress(b"x")
    c, d = qvek2.Compressor(), qvek2.Decompressor()
    with pytest.raises(RuntimeError):
        c.__init__(5)
    with pytest.raises(RuntimeError):
        d.__init__()
    assert qvek2.decompress(c.compress(b"still whole") + c.flush()) == b"still whole"
