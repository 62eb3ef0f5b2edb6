"""fsspec registration, and dask reading .qv2 files on a two-process cluster."""
import io

import pytest

import qvek2

fsspec = pytest.importorskip("fsspec")


def test_registered_under_name_and_suffix(tmp_path):
    from fsspec.utils import infer_compression
    assert infer_compression("logs/day1.qv2") == "qvek2"
    assert "qvek2" in fsspec.available_compressions()
    name = str(tmp_path / "notes.txt.qv2")
    with fsspec.open(name, "wt", compression="infer", encoding="utf-8") as f:
        f.write("written through fsspec\n" * 100)
    with qvek2.open(name, "rt", encoding="utf-8") as f:
        assert f.read() == "written through fsspec\n" * 100
    with fsspec.open(name, "rb", compression="qvek2") as f:
        assert f.read(7) == b"written"


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    # Workers are separate processes: they import qvek2 (and so register it
    # with their own fsspec) through the preload, as a user's cluster would.
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=":0", preload=["qvek2"], silence_logs=40)
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def write_parts(directory, count, rows_per_part):
    rows = []
    for part in range(count):
        lines = ["id,word,value"]
        for row in range(rows_per_part):
            key = part * rows_per_part + row
            lines.append(f"{key},w{key % 17},{key * 3}")
            rows.append(key)
        with qvek2.open(directory / f"part-{part}.csv.qv2", "wt", level=1 + part % 9) as f:
            f.write("\n".join(lines) + "\n")
    return rows


def test_dask_reads_compressed_files_on_a_cluster(cluster_client, tmp_path):
    dask_bag = pytest.importorskip("dask.bag")
    dask_dataframe = pytest.importorskip("dask.dataframe")
    rows = write_parts(tmp_path, 6, 2000)
    assert len(cluster_client.scheduler_info()["workers"]) == 2

    lines = dask_bag.read_text(str(tmp_path / "*.qv2"))
    assert lines.npartitions == 6
    assert lines.count().compute() == len(rows) + 6
    assert sorted(lines.filter(lambda line: not line.startswith("id")).map(
        lambda line: int(line.split(",")[0])).compute()) == rows

    frame = dask_dataframe.read_csv(str(tmp_path / "*.qv2"), compression="qvek2", blocksize=None)
    assert frame.npartitions == 6
    assert int(frame["value"].sum().compute()) == 3 * sum(rows)
    assert frame["word"].nunique().compute() == 17

    # The work really ran in the worker processes.
    def worker_knows_qvek2():
        import fsspec.compression
        return "qvek2" in fsspec.compression.compr
    assert all(cluster_client.run(worker_knows_qvek2).values())


def test_dask_writes_compressed_text(cluster_client, tmp_path):
    dask_bag = pytest.importorskip("dask.bag")
    bag = dask_bag.from_sequence([f"line {i}" for i in range(300)], npartitions=3)
    bag.to_textfiles(str(tmp_path / "out-*.txt.qv2"))
    written = sorted(tmp_path.glob("out-*.txt.qv2"))
    assert len(written) == 3
    lines = [line for p in written for line in qvek2.decompress(p.read_bytes()).decode().splitlines()]
    assert sorted(lines) == sorted(f"line {i}" for i in range(300))


def test_damage_on_a_worker_reaches_the_client_by_type(cluster_client, tmp_path):
    dask_bag = pytest.importorskip("dask.bag")
    damaged = bytearray(qvek2.compress(b"a line of the log\n" * 5000))
    damaged[len(damaged) // 2] ^= 0x08
    (tmp_path / "bad.qv2").write_bytes(bytes(damaged))
    with pytest.raises(qvek2.CorruptStreamError):
        dask_bag.read_text(str(tmp_path / "bad.qv2")).count().compute()


IMPORT_ORDERS = {
    "qvek2 first": "import qvek2, sys\n"
                   "assert 'fsspec' not in sys.modules, 'qvek2 imported fsspec'\n"
                   "import fsspec\n",
    "fsspec first": "import fsspec, qvek2\n",
    "dask first": "import dask.bag, qvek2\n",
}


@pytest.mark.parametrize("order", IMPORT_ORDERS.values(), ids=IMPORT_ORDERS.keys())
def test_registered_whatever_the_import_order(order, tmp_path):
    """import qvek2 stays cheap (no fsspec import) yet the format is always known."""
    import os
    import subprocess
    import sys
    check = order + ("from fsspec.compression import compr\n"
                     "from fsspec.utils import infer_compression\n"
                     "assert 'qvek2' in compr and infer_compression('x.qv2') == 'qvek2'\n")
    subprocess.run([sys.executable, "-P", "-c", check], check=True, cwd=tmp_path,
                   env=dict(os.environ))


def test_one_file_becomes_many_partitions_on_a_cluster(cluster_client, tmp_path):
    """The index pieces and the partitions run as tasks in the two worker
    processes; the client only joins the pieces."""
    pytest.importorskip("dask.bag")
    import qvek2.dask
    lines = [f"{key},w{key % 17},{key * 3}\n".encode() for key in range(60000)]
    raw = b"id,word,value\n" + b"".join(lines)
    path = tmp_path / "big.csv.qv2"
    path.write_bytes(qvek2.compress(raw, level=1))

    index = qvek2.dask.build_index(str(path), blocksize=40_000)
    assert index.entries == qvek2.BlockIndex.build(str(path)).entries
    bag = qvek2.dask.read_text(str(path), blocksize=40_000, index=index)
    assert bag.npartitions > 4
    assert bag.count().compute() == len(lines) + 1
    assert bag.compute() == [line.decode() for line in io.BytesIO(raw)]

    frame = qvek2.dask.read_csv(str(path), blocksize=40_000)
    assert frame.npartitions > 4
    assert int(frame["value"].sum().compute()) == 3 * sum(range(60000))
