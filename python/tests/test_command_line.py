"""python3 -m qvek2: files and pipes, exit values, what is left on disk."""
import os
import subprocess
import sys

import pytest

import qvek2


def run(*arguments, stdin=b"", cwd=None):
    return subprocess.run([sys.executable, "-P", "-m", "qvek2", *map(str, arguments)],
                          input=stdin, capture_output=True, cwd=cwd, env=dict(os.environ))


@pytest.fixture
def several_blocks():
    """Text of many level-1 blocks, so that workers have work."""
    return b"".join(b"%06d line of a log that goes on and on\n" % i for i in range(30_000))


@pytest.mark.parametrize("threads", [[], ["--threads", "1"], ["--threads", "3"]],
                         ids=["default", "one worker", "three workers"])
def test_files_both_ways_keeping_the_inputs(tmp_path, several_blocks, threads):
    original = tmp_path / "log.txt"
    original.write_bytes(several_blocks)
    assert run(*threads, "-3", original).returncode == 0
    packed = tmp_path / "log.txt.qv2"
    assert packed.read_bytes() == qvek2.compress(several_blocks, 3)
    assert original.read_bytes() == several_blocks
    original.unlink()
    assert run(*threads, "-d", packed).returncode == 0
    assert original.read_bytes() == several_blocks and packed.exists()


def test_pipes_and_standard_output(tmp_path, alice):
    packed = qvek2.compress(alice)
    assert run(stdin=alice).stdout == packed
    assert run("-", stdin=alice).stdout == packed
    assert run("-d", stdin=packed + packed).stdout == alice + alice
    source = tmp_path / "a.txt"
    source.write_bytes(alice)
    assert run("-c", "-1", source).stdout == qvek2.compress(alice, 1)
    (tmp_path / "a.qv2").write_bytes(packed)
    test = run("-t", tmp_path / "a.qv2")
    assert (test.returncode, test.stdout, test.stderr) == (0, b"", b"")
    assert run("-dc", tmp_path / "a.qv2").stdout == alice
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.qv2", "a.txt"]


@pytest.mark.parametrize("compressed,restored", [
    ("notes.qv2", "notes"), ("notes.qv", "notes"), ("backup.tqv2", "backup.tar"),
    ("backup.tqv", "backup.tar"), ("notes", "notes.out")])
def test_decompressed_names_as_the_tool_makes_them(tmp_path, compressed, restored):
    (tmp_path / compressed).write_bytes(qvek2.compress(b"contents"))
    assert run("-d", compressed, cwd=tmp_path).returncode == 0
    assert (tmp_path / restored).read_bytes() == b"contents"


def damaged(alice):
    packed = bytearray(qvek2.compress(alice * 6, 1))
    packed[len(packed) * 3 // 4] ^= 0x10
    return bytes(packed)


# The content of in.qv2 (None: no such file), the arguments, the exit value.
EXIT_CASES = {
    "test, a good file": (lambda a: qvek2.compress(a), ["-t"], 0),
    "test, damaged": (damaged, ["-t"], 2),
    "test, cut short": (lambda a: qvek2.compress(a)[:-10], ["-t"], 2),
    "test, empty": (lambda a: b"", ["-t"], 2),
    "test, not a stream": (lambda a: a, ["-t"], 2),
    "decompress, not a stream": (lambda a: a, ["-d"], 2),
    "test, no such file": (None, ["-t"], 1),
    "decompress, no such file": (None, ["-d"], 1),
    "an unknown option": (lambda a: qvek2.compress(a), ["--no-such-option"], 1),
    "test and decompress at once": (lambda a: qvek2.compress(a), ["-t", "-d"], 1),
    "a thread count out of range": (lambda a: qvek2.compress(a), ["-t", "--threads", "-1"], 1),
}


@pytest.mark.parametrize("content,arguments,expected", EXIT_CASES.values(),
                         ids=EXIT_CASES.keys())
def test_exit_values(tmp_path, alice, content, arguments, expected):
    if content is not None:
        (tmp_path / "in.qv2").write_bytes(content(alice))
    result = run(*arguments, "in.qv2", cwd=tmp_path)
    assert result.returncode == expected, result.stderr
    assert bool(result.stderr) == (expected != 0)
    assert not (tmp_path / "in").exists()  # nothing but a complete output stays


@pytest.mark.parametrize("case", ["test, a good file", "test, damaged", "test, cut short",
                                  "test, empty", "test, not a stream", "an unknown option"])
def test_exit_values_are_the_tools(tool, tmp_path, alice, case):
    content, arguments, expected = EXIT_CASES[case]
    (tmp_path / "in.qv2").write_bytes(content(alice))
    by_tool = subprocess.run([str(tool), *arguments, "in.qv2"], cwd=tmp_path,
                             capture_output=True).returncode
    assert run(*arguments, "in.qv2", cwd=tmp_path).returncode == by_tool == expected


def test_outputs_already_there(tmp_path, alice):
    source = tmp_path / "a.txt"
    source.write_bytes(alice)
    (tmp_path / "a.txt.qv2").write_bytes(b"keep me")
    refused = run(source)
    assert refused.returncode == 1 and b"exists" in refused.stderr
    assert (tmp_path / "a.txt.qv2").read_bytes() == b"keep me"
    assert run("-f", source).returncode == 0
    assert qvek2.decompress((tmp_path / "a.txt.qv2").read_bytes()) == alice


def test_several_files_the_worst_counts_and_the_rest_are_done(tmp_path, alice):
    (tmp_path / "good.qv2").write_bytes(qvek2.compress(alice))
    (tmp_path / "bad.qv2").write_bytes(damaged(alice))
    (tmp_path / "also-good.qv2").write_bytes(qvek2.compress(b"second"))
    result = run("-d", "missing.qv2", "good.qv2", "bad.qv2", "also-good.qv2", cwd=tmp_path)
    assert result.returncode == 2
    assert (tmp_path / "good").read_bytes() == alice
    assert (tmp_path / "also-good").read_bytes() == b"second"
    assert not (tmp_path / "bad").exists()  # the part before the damage is not left
    assert b"missing.qv2" in result.stderr and b"bad.qv2" in result.stderr
