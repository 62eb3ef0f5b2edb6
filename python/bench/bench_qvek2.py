#!/usr/bin/env python3
"""Throughput of the qvek2 Python package beside its peers, in one run.

Prints MB/s (10^6 bytes of uncompressed data per second) for
qvek2.compress/decompress, the qvek2 tool on the same file, and Python's lzma
and gzip modules, plus two Python threads compressing at once (the GIL is
released inside the library), with the machine's core count.

Then file objects, the path of fsspec, dask and pandas: a file of a few
hundred MB made from the corpus's large files is written in 1 MB pieces and
read back with a 1 MB read() loop through gzip.open, lzma.open and
qvek2.open (one worker and one per core), beside the tool's
`qvek2 -dc FILE | cat > /dev/null`, with wall and CPU seconds.

Usage: bench_qvek2.py [--tool PATH] [--repeat N] [--file-mb N] [FILE]
  FILE defaults to /tmp/gcide.dict, the 40 MB text made by
  sh ../shared/corpus/make-text.sh /tmp/gcide.dict (the one-shot part is
  skipped without it)
  --file-mb N  size of the file-object part's file (default 300; 0 skips it)
Run with PYTHONPATH pointing at an installed or built qvek2 package.
"""
import argparse
import gzip
import hashlib
import lzma
import os
import pathlib
import resource
import shutil
import subprocess
import tempfile
import threading
import time

import qvek2

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("QVEK2_CORPUS", REPOSITORY.parent / "shared" / "corpus"))
PIECE = 1 << 20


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


def file_objects(options, cores):
    """Writes and reads a large file through each module's open()."""
    sources = sorted(p for p in (CORPUS / "large").glob("*") if p.is_file())
    if not sources:
        print(f"(no corpus files under {CORPUS / 'large'}: set QVEK2_CORPUS)")
        return
    target = options.file_mb * 10**6
    with tempfile.TemporaryDirectory(prefix="bench-qvek2-") as work:
        plain = pathlib.Path(work) / "big.txt"
        with open(plain, "wb") as out:
            while out.tell() < target:
                for source in sources:
                    out.write(source.read_bytes())
        size = plain.stat().st_size
        megabytes = size / 1e6
        print(f"\nfile objects: {size} bytes ({', '.join(p.name for p in sources)} repeated), "
              f"written and read in {PIECE} byte pieces; nproc: {cores}; best of "
              f"{options.repeat} reads")
        print(f"{'open()':34} {'ratio':>7} {'write MB/s':>11} {'read MB/s':>10} "
              f"{'read s':>7} {'read CPU s':>11}")

        def write_with(opener, name):
            start = time.perf_counter()
            with open(plain, "rb") as src, opener(pathlib.Path(work) / name) as dst:
                shutil.copyfileobj(src, dst, PIECE)
            return time.perf_counter() - start, pathlib.Path(work) / name

        def read_loop(opener, path):
            best = None
            for _ in range(options.repeat):
                wall, cpu, count = time.perf_counter(), time.process_time(), 0
                with opener(path) as f:
                    while chunk := f.read(PIECE):
                        count += len(chunk)
                wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
                assert count == size
                best = (wall, cpu) if best is None or wall < best[0] else best
            return best

        def row(name, packed, write_seconds, read_seconds, read_cpu):
            written = f"{megabytes / write_seconds:11.2f}" if write_seconds else f"{'-':>11}"
            print(f"{name:34} {size / packed.stat().st_size:7.3f} {written} "
                  f"{megabytes / read_seconds:10.2f} {read_seconds:7.2f} {read_cpu:11.2f}",
                  flush=True)

        peers = [
            ("gzip.open, level 6", lambda p, m="rb": gzip.open(p, m, compresslevel=6), "big.gz"),
            # Preset 1 keeps the writing to a minute; reading is as fast at any preset.
            ("lzma.open, preset 1",
             lambda p, m="rb": lzma.open(p, m, preset=1 if "w" in m else None), "big.xz"),
        ]
        for name, opener, file_name in peers:
            seconds, packed = write_with(lambda p: opener(p, "wb"), file_name)
            row(name, packed, seconds, *read_loop(opener, packed))
        digests = set()
        for threads in (1, cores):
            opener = lambda p, m="rb": qvek2.open(p, m, compresslevel=9, threads=threads)
            seconds, packed = write_with(lambda p: opener(p, "wb"), f"big-{threads}.qv2")
            digests.add(hashlib.sha256(packed.read_bytes()).hexdigest())
            row(f"qvek2.open, -9, threads={threads}", packed, seconds, *read_loop(opener, packed))
        assert len(digests) == 1, "the worker count changed the compressed bytes"

        tool = pathlib.Path(options.tool)
        if not tool.is_file():
            print(f"(qvek2 tool not found at {tool}: --tool PATH)")
            return
        best = None
        for _ in range(options.repeat):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(f"'{tool}' -dc '{packed}' | cat > /dev/null", shell=True, check=True)
            wall = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
            best = (wall, cpu) if best is None or wall < best[0] else best
        row("qvek2 tool -dc | cat (all cores)", packed, None, *best)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default="/tmp/gcide.dict")
    parser.add_argument("--tool", default=str(REPOSITORY / "build" / "release" / "tool" / "qvek2"))
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--file-mb", type=int, default=300)
    options = parser.parse_args()
    cores = os.cpu_count() or 1

    if not pathlib.Path(options.file).is_file():
        print(f"(no {options.file} for the one-shot part: sh ../shared/corpus/make-text.sh "
              f"{options.file})")
    else:
        one_shot(options)
    if options.file_mb > 0:
        file_objects(options, cores)


def one_shot(options):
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
