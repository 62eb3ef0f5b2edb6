#!/usr/bin/env python3
"""Throughput of the qvek2 Python package beside its peers, in one run.

Prints MB/s (10^6 bytes of uncompressed data per second) for
qvek2.compress/decompress, the qvek2 tool on the same file, and Python's lzma
and gzip modules, plus two Python threads compressing at once (the GIL is
released inside the library), with the machine's core count.

Usage: bench_qvek2.py [--tool PATH] [--repeat N] [FILE]
  FILE defaults to /tmp/gcide.dict, the 40 MB text made by
  sh ../shared/corpus/make-text.sh /tmp/gcide.dict
Run with PYTHONPATH pointing at an installed or built qvek2 package.
"""
import argparse
import gzip
import lzma
import os
import pathlib
import subprocess
import tempfile
import threading
import time

import qvek2

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


def best_time(action, repeat):
    best = None
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = action()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def tool_time(tool, arguments, source, repeat):
    def run():
        with open(source, "rb") as src, open(os.devnull, "wb") as sink:
            subprocess.run([str(tool), *arguments], stdin=src, stdout=sink, check=True)
    return best_time(run, repeat)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default="/tmp/gcide.dict")
    parser.add_argument("--tool", default=str(REPOSITORY / "build" / "release" / "tool" / "qvek2"))
    parser.add_argument("--repeat", type=int, default=1)
    options = parser.parse_args()

    data = pathlib.Path(options.file).read_bytes()
    megabytes = len(data) / 1e6
    print(f"input: {options.file}, {len(data)} bytes; nproc: {os.cpu_count()}; "
          f"libqvek2 {qvek2.library_version()}; best of {options.repeat}")
    print(f"{'codec':34} {'ratio':>7} {'compress MB/s':>14} {'decompress MB/s':>16}")

    def row(name, packed_size, compress_seconds, decompress_seconds):
        print(f"{name:34} {len(data) / packed_size:7.3f} {megabytes / compress_seconds:14.2f} "
              f"{megabytes / decompress_seconds:16.2f}", flush=True)

    seconds_c, packed = best_time(lambda: qvek2.compress(data, 9), options.repeat)
    seconds_d, restored = best_time(lambda: qvek2.decompress(packed), options.repeat)
    assert restored == data
    row("qvek2.compress/decompress -9", len(packed), seconds_c, seconds_d)

    tool = pathlib.Path(options.tool)
    if tool.is_file():
        with tempfile.NamedTemporaryFile(suffix=".qv2") as compressed:
            compressed.write(packed)
            compressed.flush()
            row("qvek2 tool -9 (pipe)", len(packed),
                tool_time(tool, ["-9", "-c"], options.file, options.repeat),
                tool_time(tool, ["-d", "-c"], compressed.name, options.repeat))
    else:
        print(f"(qvek2 tool not found at {tool}: --tool PATH)")

    cores = os.cpu_count() or 1
    seconds_c, packed_t = best_time(lambda: qvek2.compress(data, 9, threads=cores), options.repeat)
    seconds_d, restored = best_time(lambda: qvek2.decompress(packed_t, threads=cores),
                                    options.repeat)
    assert restored == data and packed_t == packed
    row(f"qvek2 threads={cores}", len(packed), seconds_c, seconds_d)

    halves = [data[: len(data) // 2], data[len(data) // 2:]]

    def two_threads(function, inputs):
        results = [None, None]

        def work(index):
            results[index] = function(inputs[index])
        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    seconds_c, packed_halves = best_time(lambda: two_threads(qvek2.compress, halves),
                                         options.repeat)
    seconds_d, restored = best_time(lambda: two_threads(qvek2.decompress, packed_halves),
                                    options.repeat)
    assert b"".join(restored) == data
    row("qvek2, 2 Python threads (halves)", sum(map(len, packed_halves)), seconds_c, seconds_d)

    seconds_c, packed_gz = best_time(lambda: gzip.compress(data, 9), options.repeat)
    seconds_d, restored = best_time(lambda: gzip.decompress(packed_gz), options.repeat)
    assert restored == data
    row("gzip.compress/decompress 9", len(packed_gz), seconds_c, seconds_d)

    seconds_c, packed_gz = best_time(lambda: gzip.compress(data, 6), options.repeat)
    seconds_d, restored = best_time(lambda: gzip.decompress(packed_gz), options.repeat)
    row("gzip.compress/decompress 6", len(packed_gz), seconds_c, seconds_d)

    seconds_c, packed_xz = best_time(lambda: lzma.compress(data), options.repeat)
    seconds_d, restored = best_time(lambda: lzma.decompress(packed_xz), options.repeat)
    assert restored == data
    row("lzma.compress/decompress preset 6", len(packed_xz), seconds_c, seconds_d)


if __name__ == "__main__":
    main()
