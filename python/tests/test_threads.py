"""Threads: several Python threads at once, shared objects, worker counts."""
import io
import threading
import time

import pytest

import qvek2
from conftest import CORPUS


def run_threads(count, target):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_two_threads_compressing_at_once(alice):
    inputs = [alice * 3, bytes(reversed(alice)) * 2]
    expected = [qvek2.compress(data, 2) for data in inputs]
    results = [[], []]

    def work(index):
        for _ in range(4):
            packed = qvek2.compress(inputs[index], 2)
            results[index].append(packed)
            assert qvek2.decompress(packed) == inputs[index]

    run_threads(2, work)
    for index in range(2):
        assert results[index] == [expected[index]] * 4


def test_threads_sharing_one_compressor_take_turns():
    """The object's own lock keeps each call's data whole, in some order."""
    c = qvek2.Compressor(9)
    # 750 kB in all fit one level-9 block, so every output comes from flush()
    # and the order in which the threads got their results does not matter.
    pieces = [(b"%08d" % i) * 625 for i in range(150)]

    def work(index):
        for piece in pieces[index::2]:
            assert c.compress(piece) == b""

    run_threads(2, work)
    data = qvek2.decompress(c.flush())
    taken = [data[i:i + 5000] for i in range(0, len(data), 5000)]
    assert sorted(taken) == pieces


def test_threads_sharing_one_decompressor(alice):
    packed = qvek2.compress(alice * 4, 1)
    d = qvek2.Decompressor()
    d.decompress(packed, 0)  # all input handed over, nothing decoded yet
    chunks = []
    lock = threading.Lock()

    def work(index):
        while True:
            # The Python lock only records the order of results; the
            # decompressor's own lock is what the calls contend on.
            with lock:
                if d.eof:
                    return
                chunks.append(d.decompress(b"", 3000))

    run_threads(3, work)
    assert b"".join(chunks) == alice * 4


def test_threads_with_library_workers(alice):
    data = alice * 8

    def work(index):
        assert qvek2.decompress(qvek2.compress(data, 1, threads=2), threads=2) == data

    run_threads(2, work)


def runs_while_inside(call):
    """How far another thread counted while call() ran, with the GIL's forced
    switches pushed out of reach (10 s): it can only count while the call
    itself lets go of the interpreter lock."""
    import sys
    state = {"inside": False, "count": 0}
    go = threading.Event()

    def other():
        go.wait()
        while state["inside"] and state["count"] < 100_000:
            state["count"] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(10)
    try:
        t = threading.Thread(target=other)
        t.start()
        state["inside"] = True
        go.set()
        call()
        state["inside"] = False
        t.join()
    finally:
        sys.setswitchinterval(interval)
    return state["count"]


def test_the_interpreter_lock_is_released_while_the_library_works(alice):
    data = alice * 20  # a few tenths of a second of work per call
    packed = qvek2.compress(data, 9)
    calls = {
        "compress": lambda: qvek2.compress(data, 9),
        "decompress": lambda: qvek2.decompress(packed),
        "Compressor": lambda: qvek2.Compressor(9).compress(data),
        "Decompressor": lambda: qvek2.Decompressor().decompress(packed),
        "QvekFile read": lambda: qvek2.QvekFile(io.BytesIO(packed)).read(),
        "QvekFile read with workers": lambda: qvek2.QvekFile(io.BytesIO(packed), threads=2).read(),
    }
    for name, call in calls.items():
        assert runs_while_inside(call) == 100_000, name
    # The measure itself: a pure-Python call holding the lock lets nothing run.
    assert runs_while_inside(lambda: sum(range(3_000_000))) == 0


def test_threads_writing_one_file():
    """Each write lands whole and the stream stays valid, in some order, even
    when the file's own writes let other threads run."""

    class UnevenFile(io.BytesIO):
        """Every other write is slower than a compress call, so without
        care a later piece overtakes an earlier one on its way in."""
        calls = 0

        def write(self, data):
            UnevenFile.calls += 1
            time.sleep(0.02 if UnevenFile.calls % 2 else 0)
            return super().write(data)

    # 120 kB each: at level 1 (100 kB blocks) nearly every write completes a
    # block, so the outputs of different threads queue up for the file.
    pieces = [(b"%08d" % i) * 15_000 for i in range(32)]
    sink = UnevenFile()
    with qvek2.QvekFile(sink, "wb", level=1) as f:
        run_threads(4, lambda index: [f.write(p) for p in pieces[index::4]])
    data = qvek2.decompress(sink.getvalue())
    assert sorted(data[i:i + 120_000] for i in range(0, len(data), 120_000)) == pieces


def test_file_reading_leaves_the_decoding_to_the_workers(alice):
    """Reading a QvekFile with workers, the caller's own thread does only a
    small share of the work (finding blocks, copying out): once it did
    nearly all of it, the workers idle, because every piece of input was
    followed by a call telling the library that the input had ended.
    Measured in CPU time per thread, which the machine's load leaves alone."""
    data = (CORPUS / "large" / "bible.txt").read_bytes()
    packed = qvek2.compress(data, 9)  # 900 kB blocks, coded to about 250 kB
    shares = {}
    for threads in (1, 4):
        caller, total = time.thread_time(), time.process_time()
        with qvek2.QvekFile(io.BytesIO(packed), threads=threads) as f:
            while f.read(1 << 20):
                pass
        shares[threads] = (time.thread_time() - caller) / (time.process_time() - total)
    assert shares[1] > 0.9
    assert shares[4] < 0.5, shares


def test_threads_zero_means_the_processors_this_process_may_use():
    """Confined to one processor, threads=0 starts no worker thread at all,
    where two workers do start (seen as threads of the process while the
    file is being written)."""
    import os
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no processor affinity on this system")
    data = bytes(range(256)) * 8000  # 2 MB: many level-1 blocks of work

    def threads_while_writing(threads):
        with qvek2.QvekFile(io.BytesIO(), "wb", level=1, threads=threads) as f:
            f.write(data)
            return len(os.listdir("/proc/self/task"))

    allowed = os.sched_getaffinity(0)
    before = len(os.listdir("/proc/self/task"))
    try:
        os.sched_setaffinity(0, {min(allowed)})
        assert threads_while_writing(0) == before
        assert threads_while_writing(2) > before
    finally:
        os.sched_setaffinity(0, allowed)
