#!/usr/bin/env python3
"""Checks who may call whom in lib/ and programs/.

Two kinds of edge are read: the #include lines of every source and header,
and the calls between the built objects (each object's undefined symbols,
resolved to the object that defines them). A call that no include line
shows, such as a function declared in the header of the folder that calls it
but defined in another, is still an edge between the two folders.

usage: check_layering.py SOURCE_DIR BUILD_DIR
       check_layering.py --self-test
The build directory's compile_commands.json names every object and its
source; nm reads the objects. The self-test runs the rules over edges and
include lines made up to break them.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

# Folders (relative to the source tree) and the folders each may use. The
# public header lib/qvek2.h and the calls it declares are open to everyone.
ALLOWED = {
    "lib/common": set(),
    "lib/compress": {"lib/common"},
    "lib/decompress": {"lib/common"},
    "lib/scan": {"lib/common"},
    "lib/parallel": {"lib/compress", "lib/decompress", "lib/scan", "lib/common"},
    # The block index finds blocks with the scanner and checks them with
    # the span check.
    "lib/index": {"lib/decompress", "lib/scan", "lib/common"},
    "lib/api": {"lib/compress", "lib/decompress", "lib/parallel", "lib/index", "lib/common"},
    "programs/common": set(),
    "programs/tool": {"programs/common"},
    # The recovery tool finds blocks with the library-internal scanner; what
    # else it takes of the library is named file by file below.
    "programs/recover": {"programs/common", "lib/scan"},
}
# Single files a folder may use beyond ALLOWED: the recovery tool checks its
# stretches with the decoder's span check, which needs a decoder record with
# its link arrays (made and released by decoder.cpp), and reads the format's
# facts.
ALLOWED_FILES = {
    "programs/recover": {"lib/decompress/span_check.h", "lib/decompress/span_check.cpp",
                         "lib/decompress/block_decoder.h", "lib/decompress/decoder.cpp",
                         "lib/common/format.h", "lib/common/crc32.h"},
}
PUBLIC_HEADER = "lib/qvek2.h"
# Both spellings: the library's folders are on the include path of whatever
# links it, so <common/format.h> reaches the same file as "common/format.h".
INCLUDE = re.compile(r'^\s*#\s*include\s+["<]([^">]+)[">]', re.M)


def folder_of(path):
    for folder in ALLOWED:
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def resolve_include(source_dir, including, name):
    """The repository path an include names, or None outside lib/ and programs/."""
    candidates = [os.path.join(os.path.dirname(including), name), os.path.join("lib", name),
                  os.path.join("programs/common", name)]
    if name.startswith("<"):
        candidates = candidates[1:]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(source_dir, candidate)):
            return candidate
    return None


def include_edges(source_dir):
    edges = []
    unplaced = []
    for top in ("lib", "programs"):
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(root, name), source_dir)
                if folder_of(path) is None and path != PUBLIC_HEADER:
                    unplaced.append(path)
                with open(os.path.join(source_dir, path), encoding="utf-8") as f:
                    for included in INCLUDE.findall(f.read()):
                        target = resolve_include(source_dir, path, included)
                        if target is not None and target != PUBLIC_HEADER:
                            edges.append((path, target, "includes"))
    return edges, unplaced


def objects(source_dir, build_dir):
    """(object path, repository path of its source) for lib/ and programs/."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    found = []
    for entry in commands:
        source = os.path.relpath(entry["file"], source_dir)
        if folder_of(source) is None:
            continue
        words = shlex.split(entry["command"])
        if "-o" not in words:
            continue
        output = os.path.join(entry["directory"], words[words.index("-o") + 1])
        if os.path.isfile(output):
            found.append((output, source))
    return found


def symbols(path):
    listing = subprocess.run(["nm", path], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            undefined.add(parts[1])
        elif len(parts) == 3 and parts[1] in "TDRB":
            # Weak and unique symbols (inline functions, templates, statics of
            # inline functions) come from headers, which the include lines cover.
            defined.add(parts[2])
    return defined, undefined


def call_edges(source_dir, build_dir):
    built = objects(source_dir, build_dir)
    if not built:
        sys.exit("check_layering.py: no objects of lib/ or programs/ in " + build_dir)
    definer = {}
    tables = []
    for output, source in built:
        defined, undefined = symbols(output)
        for symbol in defined:
            definer.setdefault(symbol, source)
        tables.append((source, undefined))
    # The public calls are open to the programs; inside the library a public
    # call is an edge like any other, so nothing below api/ calls up into it.
    public = public_calls(source_dir)
    edges = []
    for source, undefined in tables:
        for symbol in undefined:
            target = definer.get(symbol)
            if target is None:
                continue
            if symbol in public and source.startswith("programs/"):
                continue
            edges.append((source, target, "calls " + symbol))
    return edges, len(built)


def public_calls(source_dir):
    with open(os.path.join(source_dir, PUBLIC_HEADER), encoding="utf-8") as f:
        return set(re.findall(r"^QV_API[^(]*[ *](qv\w+)\(", f.read(), re.M))


def forbidden_edges(edges):
    forbidden = []
    for user, used, how in edges:
        a, b = folder_of(user), folder_of(used)
        if a is None or b is None or a == b:
            continue
        if b not in ALLOWED[a] and used not in ALLOWED_FILES.get(a, set()):
            forbidden.append(f"{user} {how} {used}: {a} may not use {b}")
    return sorted(set(forbidden))


def self_test():
    """The rules over made-up edges: each must come out as stated."""
    cases = [
        (("lib/compress/x.cpp", "lib/parallel/y.h", "includes"), True),
        (("lib/compress/x.cpp", "lib/decompress/y.h", "includes"), True),
        (("lib/scan/x.cpp", "lib/decompress/y.cpp", "calls f"), True),
        (("lib/parallel/x.cpp", "lib/api/decompress_stream.cpp", "calls qvDecompressEnd"), True),
        (("lib/common/x.cpp", "lib/compress/y.h", "includes"), True),
        (("programs/tool/x.cpp", "lib/common/format.h", "includes"), True),
        (("programs/common/x.cpp", "programs/tool/y.h", "includes"), True),
        (("programs/recover/x.cpp", "lib/decompress/fast_walk.h", "includes"), True),
        (("programs/recover/x.cpp", "lib/parallel/y.cpp", "calls f"), True),
        (("lib/parallel/x.cpp", "lib/decompress/y.cpp", "calls f"), False),
        (("lib/api/x.cpp", "lib/compress/y.h", "includes"), False),
        (("lib/compress/x.cpp", "lib/common/format.h", "includes"), False),
        (("programs/recover/x.cpp", "lib/decompress/span_check.h", "includes"), False),
        (("programs/recover/x.cpp", "lib/scan/block_scanner.cpp", "calls f"), False),
        (("programs/tool/x.cpp", "programs/common/file_safety.h", "includes"), False),
    ]
    failures = [f"{edge}: expected {'forbidden' if bad else 'allowed'}"
                for edge, bad in cases if bool(forbidden_edges([edge])) != bad]
    spellings = ['#include "common/format.h"', "#include <common/format.h>", '# include "x.h"']
    found = [INCLUDE.findall(line) for line in spellings]
    if found != [["common/format.h"], ["common/format.h"], ["x.h"]]:
        failures.append(f"include lines read as {found}")
    if folder_of("lib/elsewhere/x.cpp") is not None:
        failures.append("a folder outside the table has a place in it")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"layering self-test: {len(cases)} edges and {len(spellings)} include lines as expected")


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if shutil.which("nm") is None:
        print("no nm here; skipped")
        sys.exit(77)
    source_dir, build_dir = (os.path.abspath(p) for p in sys.argv[1:])
    edges, unplaced = include_edges(source_dir)
    calls, object_count = call_edges(source_dir, build_dir)
    edges += calls
    forbidden = forbidden_edges(edges)
    forbidden += [f"{path}: its folder has no row in the table of who may use whom"
                  for path in unplaced]
    if forbidden:
        print("\n".join(forbidden))
        sys.exit(1)
    print(f"layering: {len(edges)} edges ({len(calls)} calls between {object_count} objects), "
          "none forbidden")


if __name__ == "__main__":
    main()
