#!/usr/bin/env python3
"""Checks who may call whom in lib/ and programs/.

Two kinds of edge are read: the #include lines of every source and header,
and the calls between the built objects (each object's undefined symbols,
resolved to the object that defines them). A call that no include line
shows, such as a function declared in the header of the folder that calls it
but defined in another, is still an edge between the two folders.

usage: check_layering.py SOURCE_DIR BUILD_DIR
The build directory's compile_commands.json names every object and its
source; nm reads the objects.
"""
import json
import os
import re
import shlex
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
    # The recovery tool finds blocks with the library-internal scanner and
    # checks them with the decoder's span check; the format facts too.
    "programs/recover": {"programs/common", "lib/scan", "lib/decompress", "lib/common"},
}
PUBLIC_HEADER = "lib/qvek2.h"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    for folder in ALLOWED:
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def resolve_include(source_dir, including, name):
    """The repository path an include names, or None outside lib/ and programs/."""
    candidates = [os.path.join(os.path.dirname(including), name), os.path.join("lib", name),
                  os.path.join("programs/common", name)]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(source_dir, candidate)):
            return candidate
    return None


def include_edges(source_dir):
    edges = []
    for top in ("lib", "programs"):
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(root, name), source_dir)
                with open(os.path.join(source_dir, path), encoding="utf-8") as f:
                    for included in INCLUDE.findall(f.read()):
                        target = resolve_include(source_dir, path, included)
                        if target is not None and target != PUBLIC_HEADER:
                            edges.append((path, target, "includes"))
    return edges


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
    public = public_calls(source_dir)
    edges = []
    for source, undefined in tables:
        for symbol in undefined:
            target = definer.get(symbol)
            if target is not None and symbol not in public:
                edges.append((source, target, "calls " + symbol))
    return edges, len(built)


def public_calls(source_dir):
    with open(os.path.join(source_dir, PUBLIC_HEADER), encoding="utf-8") as f:
        return set(re.findall(r"^QV_API[^(]*[ *](qv\w+)\(", f.read(), re.M))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source_dir, build_dir = (os.path.abspath(p) for p in sys.argv[1:])
    edges = include_edges(source_dir)
    calls, object_count = call_edges(source_dir, build_dir)
    edges += calls
    forbidden = []
    for user, used, how in edges:
        a, b = folder_of(user), folder_of(used)
        if a is None or b is None or a == b:
            continue
        if b not in ALLOWED[a]:
            forbidden.append(f"{user} {how} {used}: {a} may not use {b}")
    if forbidden:
        print("\n".join(sorted(set(forbidden))))
        sys.exit(1)
    print(f"layering: {len(edges)} edges ({len(calls)} calls between {object_count} objects), "
          "none forbidden")


if __name__ == "__main__":
    main()
