"""Streams written by the module are read by the qvek2 tool, and the reverse."""
import subprocess

import pytest

import qvek2
from conftest import CORPUS


INPUTS = ["canterbury/alice29.txt", "canterbury/kennedy.xls", "misc/zeros", "misc/empty"]


@pytest.mark.parametrize("relative", INPUTS)
@pytest.mark.parametrize("level", [1, 9])
def test_module_and_tool_write_the_same_bytes(tool, relative, level):
    data = (CORPUS / relative).read_bytes()
    by_tool = subprocess.run([str(tool), f"-{level}", "-c"], input=data,
                             capture_output=True, check=True).stdout
    assert qvek2.compress(data, level) == by_tool
    assert qvek2.decompress(by_tool) == data


def test_tool_reads_module_files(tool, tmp_path, alice):
    name = tmp_path / "m.txt.qv2"
    with qvek2.open(name, "wb", level=4) as f:
        f.write(alice)
    with qvek2.open(name, "ab") as f:  # a second stream: the tool reads both
        f.write(b"appended\n")
    subprocess.run([str(tool), "-t", str(name)], check=True, capture_output=True)
    subprocess.run([str(tool), "-d", str(name)], check=True, capture_output=True)
    assert (tmp_path / "m.txt").read_bytes() == alice + b"appended\n"


def test_module_reads_tool_files(tool, tmp_path, alice):
    name = tmp_path / "t.txt"
    name.write_bytes(alice)
    subprocess.run([str(tool), "-3", str(name)], check=True, capture_output=True)
    with qvek2.open(tmp_path / "t.txt.qv2", "rt", encoding="latin-1", newline="") as f:
        assert f.read().encode("latin-1") == alice


def test_the_tool_and_the_module_agree_on_damage(tool, alice):
    damaged = bytearray(qvek2.compress(alice))
    damaged[len(damaged) // 3] ^= 0x04
    verdict = subprocess.run([str(tool), "-t"], input=bytes(damaged), capture_output=True)
    assert verdict.returncode != 0
    with pytest.raises(qvek2.CorruptStreamError):
        qvek2.decompress(bytes(damaged))
