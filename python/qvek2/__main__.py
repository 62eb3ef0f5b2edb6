"""python3 -m qvek2: compress, decompress or test files from the command line.

Like python3 -m gzip, it keeps its input files. Exit values are the qvek2
tool's: 0 when all went well, 1 for a usage or I/O problem, 2 for damaged
data (a file that is not a stream, is cut short or fails its checks); with
several files the worst one counts, and the others are still processed.
"""
import argparse
import os
import shutil
import sys

from . import MAX_THREADS, QvekError, QvekFile

PROGRAM = "python3 -m qvek2"
PIECE = 1 << 20

OK, TROUBLE, DAMAGED = 0, 1, 2

# Compressed name endings and the names they come from, as the tool has them.
SUFFIXES = ((".qv2", ""), (".qv", ""), (".tqv2", ".tar"), (".tqv", ".tar"))


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(TROUBLE, f"{self.prog}: {message}\n")


def _parser():
    parser = _Parser(prog=PROGRAM, description=(
        "Compress FILE to FILE.qv2, or with -d decompress FILE.qv2 to FILE, keeping "
        "the input; with no FILE, or -, from standard input to standard output."),
        epilog=("-1 .. -9 set the block size for compressing to 100 kB .. 900 kB "
                "(default -9). Exit values: 0 ok, 1 usage or I/O problem, 2 damaged data."))
    action = parser.add_mutually_exclusive_group()
    action.add_argument("-d", "--decompress", action="store_true", help="decompress")
    action.add_argument("-t", "--test", action="store_true",
                        help="check that the files decompress, writing nothing")
    parser.add_argument("-c", "--stdout", action="store_true",
                        help="write to standard output")
    parser.add_argument("-f", "--force", action="store_true",
                        help="overwrite output files; write compressed data to a terminal")
    for level in range(1, 10):
        parser.add_argument(f"-{level}", dest="level", action="store_const", const=level,
                            help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=0, metavar="N",
                        help="library workers (default 0: one per processor)")
    parser.add_argument("files", nargs="*", metavar="FILE", help="files to work on")
    return parser


def _say(message):
    print(f"{PROGRAM}: {message}", file=sys.stderr)


def _output_name(name, decompressing):
    if not decompressing:
        return name + ".qv2"
    for suffix, replacement in SUFFIXES:
        if name.endswith(suffix) and len(name) > len(suffix):
            return name[:-len(suffix)] + replacement
    _say(f"can't guess the original name of {name}: using {name}.out")
    return name + ".out"


def _one(name, options):
    """Works on one file ("-" for standard input); returns its exit value."""
    label = "(standard input)" if name == "-" else name
    decompressing = options.decompress or options.test
    to_stdout = options.stdout or name == "-"
    if not decompressing and to_stdout and not options.force and sys.stdout.isatty():
        _say("compressed data not written to a terminal (-f to force)")
        return TROUBLE
    output_name = None
    try:
        source = sys.stdin.buffer if name == "-" else open(name, "rb")
    except OSError as error:
        _say(f"{label}: {error.strerror or error}")
        return TROUBLE
    try:
        if options.test:
            sink = None
        elif to_stdout:
            sink = sys.stdout.buffer
        else:
            target = _output_name(name, decompressing)
            try:
                sink = open(target, "wb" if options.force else "xb")
            except FileExistsError:
                _say(f"{target}: output file exists (-f to overwrite)")
                return TROUBLE
            output_name = target  # ours from here on, until it is complete
        try:
            if decompressing:
                with QvekFile(source, threads=options.threads) as reader:
                    while chunk := reader.read(PIECE):
                        if sink is not None:
                            sink.write(chunk)
            else:
                with QvekFile(sink, "wb", compresslevel=options.level or 9,
                              threads=options.threads) as writer:
                    shutil.copyfileobj(source, writer, PIECE)
            if sink is not None:
                sink.flush()
        finally:
            if sink is not None and sink is not sys.stdout.buffer:
                sink.close()
        output_name = None  # complete: keep it
        return OK
    except QvekError as error:
        _say(f"{label}: {error}")
        return DAMAGED
    except OSError as error:
        _say(f"{label}: {error.strerror or error}")
        return TROUBLE
    finally:
        if source is not sys.stdin.buffer:
            source.close()
        if output_name is not None:  # a partial output is not left behind
            try:
                os.remove(output_name)
            except OSError:
                pass


def main(argv=None):
    options = _parser().parse_args(argv)
    if not 0 <= options.threads <= MAX_THREADS:
        _say(f"--threads must be between 0 (one per processor) and {MAX_THREADS}, "
             f"not {options.threads}")
        return TROUBLE
    worst = OK
    for name in options.files or ["-"]:
        worst = max(worst, _one(name, options))
    return worst


if __name__ == "__main__":
    sys.exit(main())
