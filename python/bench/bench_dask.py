#!/usr/bin/env python3
"""One large .qv2 file read by a distributed cluster of 1, 2, 4, 8 worker
processes through qvek2.dask, beside the same data as .gz and .xz read by
dask's own read_text (one partition per file, as those formats allow).

    PYTHONPATH=BUILD/python-site /usr/bin/python3 python/bench/bench_dask.py \\
        --tool BUILD/tool/qvek2 [--size-mb 2048] [--workers 1,2,4,8] [--blocksize 8MB]

The text is made by repeating the corpus's large text files (and the 40 MB
dictionary of ../shared/corpus/make-text.sh, if /tmp/gcide.dict exists)
into --dir (default /tmp/qvek2-dask-bench), then compressed with the qvek2
tool at level 9, gzip -6 and xz -3 (made once, kept for later runs). For
each cluster it prints the seconds of build_index(), of read_text(...,
index=...).count() with that index, and of read_text(...).count() from
nothing (index and count), with the speed-up over one worker, and the core
count and load of the machine: figures from a shared machine vary.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE.parents[2] / "shared" / "corpus"
# The corpus texts are not all UTF-8; every reader decodes the same way.
ENCODING = "latin-1"


def make_text(path, size):
    sources = [CORPUS / "large" / "bible.txt", CORPUS / "large" / "world192.txt"]
    dictionary = pathlib.Path("/tmp/gcide.dict")
    if dictionary.is_file():
        sources.append(dictionary)
    pieces = [p.read_bytes() for p in sources]
    written = 0
    with open(path, "wb") as out:
        while written < size:
            for piece in pieces:
                piece = piece[:size - written]
                out.write(piece)
                written += len(piece)
                if written >= size:
                    break


def made(path, command, source):
    if not path.exists():
        print(f"-- {' '.join(command)} < {source.name} > {path.name}", flush=True)
        with open(source, "rb") as src, open(str(path) + ".part", "wb") as dst:
            subprocess.run(command, stdin=src, stdout=dst, check=True)
        os.replace(str(path) + ".part", path)
    return path


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the qvek2 tool, to compress the text")
    parser.add_argument("--size-mb", type=int, default=2048)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--blocksize", default="8MB",
                        help="compressed bytes per partition and per index piece")
    parser.add_argument("--dir", default="/tmp/qvek2-dask-bench")
    parser.add_argument("--skip-others", action="store_true", help="no .gz and .xz rows")
    args = parser.parse_args()

    import distributed
    import dask.bag
    import qvek2
    import qvek2.dask

    directory = pathlib.Path(args.dir)
    directory.mkdir(parents=True, exist_ok=True)
    text = directory / f"text-{args.size_mb}MB.txt"
    if not text.exists():
        print(f"-- making {text} from the corpus", flush=True)
        make_text(text, args.size_mb << 20)
    qv2 = made(directory / (text.name + ".qv2"), [args.tool, "-9", "-c"], text)
    others = []
    if not args.skip_others:
        others.append(("gzip -6", made(directory / (text.name + ".gz"), ["gzip", "-6", "-c"], text)))
        if shutil.which("xz"):
            others.append(("xz -3", made(directory / (text.name + ".xz"),
                                         ["xz", "-3", "-T8", "-c"], text)))

    lines = None
    print(f"cores: {os.cpu_count()}, load average before: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"file: {text.stat().st_size / 1e6:.0f} MB of text, .qv2 (-9) "
          f"{qv2.stat().st_size / 1e6:.0f} MB, blocksize {args.blocksize}")
    rows = []
    for count in [int(n) for n in args.workers.split(",")]:
        with distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=":0",
                                      preload=["qvek2"], silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(count)
            index_s, index = timed(lambda: qvek2.dask.build_index(str(qv2),
                                                                  blocksize=args.blocksize))
            bag = qvek2.dask.read_text(str(qv2), blocksize=args.blocksize, index=index,
                                       encoding=ENCODING)
            count_s, got = timed(lambda: bag.count().compute())
            both_s, again = timed(lambda: qvek2.dask.read_text(
                str(qv2), blocksize=args.blocksize, encoding=ENCODING).count().compute())
            assert got == again and (lines is None or got == lines), (got, again, lines)
            lines = got
            rows.append((count, bag.npartitions, index_s, count_s, both_s))
            print(f"   {count} workers: {bag.npartitions} partitions, index {index_s:.2f} s, "
                  f"count {count_s:.2f} s, both {both_s:.2f} s", flush=True)
            if count == 1:
                for name, path in others:
                    seconds, got = timed(lambda: dask.bag.read_text(
                        str(path), encoding=ENCODING).count().compute())
                    assert got == lines, (name, got, lines)
                    rows.append((name, path.stat().st_size, seconds))
                    print(f"   {name}: {seconds:.2f} s", flush=True)

    print(f"\n{lines} lines; cores: {os.cpu_count()}; load average after: "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}\n")
    print("| reader | workers | partitions | build_index s | count s (index given) "
          "| speed-up | count s (from nothing) | speed-up |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    base = next(r for r in rows if isinstance(r[0], int))
    for row in rows:
        if isinstance(row[0], int):
            count, partitions, index_s, count_s, both_s = row
            print(f"| qvek2.dask.read_text, .qv2 -9 | {count} | {partitions} | {index_s:.2f} "
                  f"| {count_s:.2f} | {base[3] / count_s:.2f}x | {both_s:.2f} "
                  f"| {base[4] / both_s:.2f}x |")
    for row in rows:
        if not isinstance(row[0], int):
            name, size, seconds = row
            print(f"| dask.bag.read_text, {name} ({size / 1e6:.0f} MB) | 1 | 1 | - | - | - "
                  f"| {seconds:.2f} | - |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
