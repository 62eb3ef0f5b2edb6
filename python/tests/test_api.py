"""The public surface: names, signatures and help texts."""
import inspect
import io
import os
import pathlib
import pydoc

import pytest

import qvek2


def test_public_names_and_help_text():
    for name in qvek2.__all__:
        assert getattr(qvek2, name).__doc__, name
    text = pydoc.render_doc(qvek2, renderer=pydoc.plaintext)
    for expected in ("compress(data", "decompress(data", "class Compressor", "class Decompressor",
                     "class QvekFile", "open(filename", "class QvekError", "TruncatedStreamError",
                     "max_length", "unused_data", "needs_input", "threads"):
        assert expected in text, expected


def test_the_public_names_are_those_of_all():
    """Nothing else, such as the `annotations` that a future import leaves;
    a submodule imported by then (qvek2.dask) is an attribute, not a name."""
    submodules = {name for name, value in vars(qvek2).items()
                  if getattr(value, "__name__", None) == f"qvek2.{name}"
                  and getattr(value, "__file__", "").startswith(os.path.dirname(qvek2.__file__))}
    public = {name for name in vars(qvek2) if not name.startswith("_")}
    assert public - submodules == set(qvek2.__all__)


def test_signatures_match_the_standard_modules():
    import gzip
    assert list(inspect.signature(qvek2.compress).parameters) == [
        "data", "compresslevel", "threads", "level"]
    assert list(inspect.signature(gzip.compress).parameters)[:2] == ["data", "compresslevel"]
    assert list(inspect.signature(qvek2.open).parameters)[:6] == [
        "filename", "mode", "compresslevel", "encoding", "errors", "newline"]
    assert list(inspect.signature(gzip.open).parameters) == [
        "filename", "mode", "compresslevel", "encoding", "errors", "newline"]
    assert list(inspect.signature(qvek2.Decompressor.decompress).parameters) == [
        "self", "data", "max_length"]
    assert inspect.signature(qvek2.QvekFile).parameters["mode"].default == "r"


def test_file_is_a_buffered_io_base(tmp_path):
    with qvek2.open(tmp_path / "x.qv2", "wb") as f:
        assert isinstance(f, io.BufferedIOBase)
    with qvek2.open(tmp_path / "x.qv2", "rt") as f:
        assert isinstance(f, io.TextIOWrapper)


def test_versions():
    assert qvek2.library_version() == qvek2.__version__
    assert qvek2.__version__[:1].isdigit()


def test_exceptions_survive_pickling():
    """Errors raised in worker processes travel to the caller by pickle."""
    import pickle
    for kind in (qvek2.NotStreamError, qvek2.CorruptStreamError, qvek2.TruncatedStreamError):
        try:
            raise kind("message")
        except qvek2.QvekError as error:
            copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is kind and str(copy) == "message"


THREAD_TAKERS = {
    "compress": lambda threads: qvek2.compress(b"x", threads=threads),
    "decompress": lambda threads: qvek2.decompress(qvek2.compress(b"x"), threads=threads),
    "Compressor": lambda threads: qvek2.Compressor(threads=threads),
    "Decompressor": lambda threads: qvek2.Decompressor(threads=threads),
    "QvekFile writing": lambda threads: qvek2.QvekFile(io.BytesIO(), "wb", threads=threads),
    "QvekFile reading": lambda threads: qvek2.QvekFile(io.BytesIO(qvek2.compress(b"x")),
                                                       threads=threads).read(),
}


@pytest.mark.parametrize("take", THREAD_TAKERS.values(), ids=THREAD_TAKERS.keys())
def test_the_threads_range_is_the_one_the_message_names(take):
    """0 (one worker per processor) is accepted, so the refusal names it."""
    take(0)
    take(1)
    for wrong in (-1, qvek2.MAX_THREADS + 1):
        with pytest.raises(ValueError, match=rf"between 0 \(one per processor\) and "
                                             rf"{qvek2.MAX_THREADS}, not {wrong}$"):
            take(wrong)


LEVEL_DATA = b"compresslevel as in gzip " * 20_000  # 500 kB: level 2 differs from 9


def written(positional, keywords):
    """The bytes each writing entry point makes of LEVEL_DATA, by name."""
    outputs = {"compress": qvek2.compress(LEVEL_DATA, *positional, **keywords)}
    through_open = io.BytesIO()
    with qvek2.open(through_open, "wb", *positional, **keywords) as f:
        f.write(LEVEL_DATA)
    outputs["open"] = through_open.getvalue()
    if not positional:  # QvekFile takes the level by keyword only
        direct = io.BytesIO()
        with qvek2.QvekFile(direct, "wb", **keywords) as f:
            f.write(LEVEL_DATA)
        outputs["QvekFile"] = direct.getvalue()
    return outputs


LEVEL_SPELLINGS = {
    "by position": ((2,), {}),
    "compresslevel=": ((), {"compresslevel": 2}),
    "level=": ((), {"level": 2}),
    "both, agreeing": ((), {"compresslevel": 2, "level": 2}),
}


@pytest.mark.parametrize("positional,keywords", LEVEL_SPELLINGS.values(),
                         ids=LEVEL_SPELLINGS.keys())
def test_the_level_by_either_keyword(positional, keywords):
    level_2 = qvek2.compress(LEVEL_DATA, 2)
    assert level_2 != qvek2.compress(LEVEL_DATA)
    assert set(written(positional, keywords).values()) == {level_2}


@pytest.mark.parametrize("call", [
    lambda: qvek2.compress(b"x", compresslevel=3, level=4),
    lambda: qvek2.compress(b"x", 3, level=4),
    lambda: qvek2.open(io.BytesIO(), "wb", compresslevel=3, level=4),
    lambda: qvek2.QvekFile(io.BytesIO(), "wb", compresslevel=3, level=4),
])
def test_two_different_levels_are_refused(call):
    with pytest.raises(TypeError, match="not both"):
        call()


def test_gzip_and_lzma_are_the_only_models_named():
    """Of the standard modules whose file objects share the reader of
    _compression, the family this interface mirrors, the package's texts
    (help, README, sources, tests) name gzip and lzma and no other."""
    import importlib.util
    import re
    import sys
    from conftest import REPOSITORY
    family = set()
    for name in sys.stdlib_module_names:
        found = importlib.util.find_spec(name) if not name.startswith("_") else None
        if found is not None and found.origin and found.origin.endswith(".py"):
            source = pathlib.Path(found.origin).read_text(encoding="utf-8", errors="replace")
            if re.search(r"^(import|from) _compression\b", source, re.MULTILINE):
                family.add(name)
    assert {"gzip", "lzma"} <= family
    package = REPOSITORY / "python"
    texts = [pydoc.render_doc(qvek2, renderer=pydoc.plaintext)]
    for pattern in ("README.md", "qvek2/*.py*", "src/*.cpp", "bench/*.py", "tests/*.py"):
        texts += [p.read_text(encoding="utf-8") for p in package.glob(pattern)]
    named = {word for text in texts for word in re.findall(r"\w+", text)} & family
    assert named == {"gzip", "lzma"}
