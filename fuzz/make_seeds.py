#!/usr/bin/env python3
"""Writes the multi-block seeds of the decoder targets.

    python3 fuzz/make_seeds.py TOOL SEED_WRITER

TOOL is the built qvek2, SEED_WRITER the built fuzz_write_generated_seeds
(a fuzzer build's fuzz/ directory). The structure-aware target gets streams
of the real compressor: several blocks, or one full-size block, each coding
to a few kilobytes but decoding to hundreds of them. Both decoder targets get
the generator's light streams of three or four small blocks: the plain
decoder target runs thousands of inputs a second, which large outputs would
cut to a hundred. Every seed starts from a deep path (later blocks, the
combined CRC, a block of 900000 entries) instead of having to find it.
decompress/ seeds carry the two control bytes of the decoder targets (both
zero: pieces of all the input, fast and small mode, no level cap);
structured/ seeds the same behind the target's seal and recipe: the
generator's seed and bound for its streams, none (zeros) for the real
compressor's, which the target cannot write again (the ordinary tests hold
those seeds to decoding to their end).
"""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def runs(seed, size, alphabet):
    """Runs of 1 to 40 equal bytes from a small alphabet."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += bytes([rng.choice(alphabet)]) * rng.randint(1, 40)
    return bytes(out[:size])


def periodic(seed, size, period):
    """A random phrase repeated: no runs of four, so the block fills up."""
    rng = random.Random(seed)
    phrase = bytes(rng.choice(b"abcdefgh ") for _ in range(period))
    return (phrase * (size // period + 1))[:size]


def words(seed, size):
    rng = random.Random(seed)
    vocabulary = [b"alpha ", b"beta ", b"gamma ", b"delta\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(vocabulary)
    return bytes(out[:size])


# A structure-aware input's seal and recipe for a stream with no recipe.
NO_RECIPE = bytes(16)


ONE_STREAM_SEEDS = ["empty_stream", "every_byte_level1", "hello_level1", "monkey_level9",
                    "other_writer_counts", "other_writer_randomised",
                    "other_writer_ranges_unused_tables", "other_writer_six_tables",
                    "runs_level1", "ukkonooa_level2"]


def main():
    tool, seed_writer = sys.argv[1], sys.argv[2]
    subprocess.run([seed_writer, os.path.join(HERE, "seeds")], check=True)
    seeds = {
        "multi_block_runs_level1": (runs(1, 330000, b"ab"), 1),
        "multi_block_words_level1": (words(2, 130000), 1),
        "multi_block_periodic_level2": (periodic(3, 650000, 997), 2),
        "full_block_periodic_level9": (periodic(4, 899000, 1201), 9),
    }
    for name, (data, level) in seeds.items():
        stream = subprocess.run([tool, f"-{level}c"], input=data, stdout=subprocess.PIPE,
                                check=True).stdout
        with open(os.path.join(HERE, "seeds", "structured", name), "wb") as out:
            out.write(NO_RECIPE + b"\0\0" + stream)
        print(f"{name}: {len(data)} bytes in {len(stream)} bytes")
    # The single-stream seeds of the plain decoder target, with no recipe.
    for name in ONE_STREAM_SEEDS:
        with open(os.path.join(HERE, "seeds", "decompress", name), "rb") as source:
            stream = source.read()[2:]
        with open(os.path.join(HERE, "seeds", "structured", name), "wb") as out:
            out.write(NO_RECIPE + b"\0\0" + stream)


if __name__ == "__main__":
    main()
