"""Real files written by h5py, read through the plan builder (pelma.h5read)
and compared byte for byte with what h5py reads, at 1, 2 and 3 threads on
every level.  Each case also says how the builder reads it, so a case meant
for the compiled reader cannot quietly pass through h5py."""
import os

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from pelma import h5read  # noqa: E402

from hdf5_support import strings_of  # noqa: E402

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

THREADS = [1, 2, 3]
BARCODES = [f"{'ACGT'[i % 4]}{i:015d}-{i % 7}" for i in range(10000)]
MIXED = ["", "a", "héllo wörld", "日本語の文字列", "x" * 300, "", "tab\tand\nnewline", "ends in space "]
# Long enough that 10,000 of them fill many global heap collections.
SPREAD = [f"string number {i} " + "z" * (i % 97) for i in range(10000)]


def _strings(values):
    return np.array(values, dtype=object)


def _write_common(f):
    """Datasets shared by the normal file and the one with 4-byte sizes."""
    sd = h5py.string_dtype()
    f.create_dataset("small_f4", data=np.arange(1000, dtype=np.float32) / 7)
    f.create_dataset("strings_1", data=_strings(["only one"]), dtype=sd)
    f.create_dataset("strings_mixed", data=_strings(MIXED * 50), dtype=sd)
    f.create_dataset("strings_9999", data=_strings(BARCODES[:9999]), dtype=sd)
    f.create_dataset("strings_10000", data=_strings(BARCODES), dtype=sd)
    f.create_dataset("chunked", data=np.arange(40, dtype=np.float32).reshape(10, 4), chunks=(4, 4))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("h5")
    sd = h5py.string_dtype()
    paths = {}

    paths["main"] = root / "kinds.h5"
    rng = np.random.default_rng(7)
    with h5py.File(paths["main"], "w") as f:
        _write_common(f)
        f.create_dataset("big_f8", data=rng.random(4_500_000))  # 36 MB: more than one 32 MiB request
        f.create_dataset("big_endian_i8", data=np.arange(-500, 500, dtype=">i8"))
        f.create_dataset("booleans", data=np.arange(99) % 3 == 0)
        f.create_dataset("fixed_strings", data=np.array([b"abc", b"de", b""], dtype="S3"))
        f.create_dataset("scalar", data=np.float64(2.5))
        f.create_dataset("matrix_u2", data=np.arange(600, dtype=np.uint16).reshape(20, 30))
        f.create_dataset("chunks_3d", data=np.arange(5 * 7 * 4, dtype=np.int16).reshape(5, 7, 4), chunks=(1, 3, 4))
        f.create_dataset("chunk_bigger_than_data", data=np.arange(10, dtype=np.int32), chunks=(16,), maxshape=(None,))
        f.create_dataset("chunks_rows", data=rng.random((1000, 8)).astype(np.float32), chunks=(64, 8))
        part = f.create_dataset("chunks_partial", shape=(10, 4), dtype=np.float32, chunks=(4, 4), fillvalue=7.5)
        part[4:6] = 1.0
        f.create_dataset("no_storage", shape=(6,), dtype=np.int32, fillvalue=-3)
        f.create_dataset("empty", shape=(0, 3), dtype=np.float32)
        f.create_dataset("gzip", data=np.arange(100, dtype=np.int64), chunks=(10,), compression="gzip")
        f.create_dataset("chunks_not_rows", data=np.arange(60, dtype=np.int32).reshape(6, 10), chunks=(3, 5))
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_layout(h5py.h5d.COMPACT)
        space = h5py.h5s.create_simple((4,))
        h5py.h5d.create(f.id, b"compact", h5py.h5t.NATIVE_INT32, space, dcpl=dcpl).write(
            h5py.h5s.ALL, h5py.h5s.ALL, np.arange(4, dtype=np.int32))
        f.create_dataset("strings_0", shape=(0,), dtype=sd)
        f.create_dataset("strings_2d", data=_strings([["a", "bb"], ["", "dddd"], ["é", "f"]]), dtype=sd)
        f.create_dataset("strings_spread", data=_strings(SPREAD), dtype=sd)
        f.create_dataset("strings_unwritten", shape=(5,), dtype=sd)
        # Written in part: the elements never written hold null references.
        f.create_dataset("strings_partial", shape=(8,), dtype=sd)[2:5] = _strings(["two", "three", "four"])
        g = f.create_group("csr")
        g.create_dataset("data", data=np.array([1.5, 2.0, 3.0, 4.0], dtype=np.float32))
        g.create_dataset("indices", data=np.array([0, 3, 1, 2], dtype=np.int32))
        g.create_dataset("indptr", data=np.array([0, 2, 2, 4], dtype=np.int64))
        g.attrs["shape"] = (3, 5)

    paths["sizes4"] = root / "sizes4.h5"
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(4, 4)
    fid = h5py.h5f.create(str(paths["sizes4"]).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    with h5py.File(fid) as f:
        _write_common(f)

    paths["latest"] = root / "latest.h5"  # newest superblock and object header versions
    with h5py.File(paths["latest"], "w", libver="latest") as f:
        _write_common(f)

    paths["userblock"] = root / "userblock.h5"
    with h5py.File(paths["userblock"], "w", userblock_size=512) as f:
        _write_common(f)

    # Datasets of the main file reached through links: an external link's
    # addresses belong to the other file, a soft link's to this one.
    paths["linked"] = root / "linked.h5"
    with h5py.File(paths["linked"], "w") as f:
        f.create_dataset("own", data=np.arange(200_000, dtype=np.int64))
        f["main"] = h5py.ExternalLink(str(paths["main"]), "/")
        f["direct"] = h5py.ExternalLink(str(paths["main"]), "/chunks_rows")
        f["soft"] = h5py.SoftLink("/own")
    return paths


# (file, dataset, how the builder reads it)
CASES = [
    ("main", "small_f4", "fixed"),
    ("main", "big_f8", "fixed"),
    ("main", "big_endian_i8", "fixed"),
    ("main", "booleans", "fixed"),
    ("main", "fixed_strings", "fixed"),
    ("main", "scalar", "fixed"),
    ("main", "matrix_u2", "fixed"),
    ("main", "chunked", "fixed"),
    ("main", "chunks_3d", "fixed"),
    ("main", "chunk_bigger_than_data", "fixed"),
    ("main", "chunks_rows", "fixed"),
    ("main", "chunks_partial", "fixed"),
    ("main", "no_storage", "fixed"),
    ("main", "empty", "fixed"),
    ("main", "gzip", "fixed"),
    ("main", "chunks_not_rows", "h5py"),
    ("main", "compact", "h5py"),
    ("main", "strings_0", "string"),
    ("main", "strings_1", "string"),
    ("main", "strings_mixed", "string"),
    ("main", "strings_9999", "string"),
    ("main", "strings_10000", "string"),
    ("main", "strings_2d", "string"),
    ("main", "strings_spread", "string"),
    ("main", "strings_partial", "string"),
    ("main", "strings_unwritten", "h5py"),
    ("sizes4", "small_f4", "fixed"),
    ("sizes4", "chunked", "fixed"),
    ("sizes4", "strings_1", "string"),
    ("sizes4", "strings_mixed", "string"),
    ("sizes4", "strings_10000", "string"),
    ("latest", "small_f4", "fixed"),
    ("latest", "chunked", "fixed"),
    ("latest", "strings_mixed", "string"),
    ("latest", "strings_10000", "string"),
    ("userblock", "small_f4", "fixed"),
    ("userblock", "chunked", "fixed"),
    ("userblock", "strings_mixed", "h5py"),
    ("linked", "main/small_f4", "h5py"),
    ("linked", "main/chunked", "h5py"),
    ("linked", "main/gzip", "h5py"),
    ("linked", "main/strings_mixed", "h5py"),
    ("linked", "direct", "h5py"),
    ("linked", "soft", "fixed"),
]


def expected_of(ds, selection=()):
    """What h5py reads: an array, or the strings as a flat list of bytes."""
    value = ds[selection]
    info = h5py.check_string_dtype(ds.dtype)
    if info is not None and info.length is None:
        flat = np.asarray(value, dtype=object).reshape(-1)
        return [v if isinstance(v, bytes) else v.encode() for v in flat]
    return np.asarray(value)


def assert_same(got, expected):
    if isinstance(expected, list):
        offsets, data = got
        assert offsets.dtype == np.int64 and data.dtype == np.uint8
        assert strings_of(offsets, data) == expected
    else:
        assert got.dtype == expected.dtype and got.shape == expected.shape
        assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("which,name,how", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_dataset_reads_like_h5py(files, level, which, name, how, num_threads):
    with h5read.build_plan(files[which], [name], num_threads, level=level) as plan:
        assert plan.how() == {name: how}
        got = plan.execute()[name]
    with h5py.File(files[which], "r") as f:
        assert_same(got, expected_of(f[name]))


@pytest.mark.parametrize("num_threads", THREADS)
def test_all_datasets_in_one_plan(files, level, num_threads):
    """One call reads every kind at once: chunks of several datasets dealt
    among threads, large and small string datasets sharing collections."""
    names = [name for which, name, _ in CASES if which == "main"]
    got = h5read.read_datasets(files["main"], names, num_threads, level=level)
    with h5py.File(files["main"], "r") as f:
        for name in names:
            assert_same(got[name], expected_of(f[name]))


def test_superblock_sizes(files):
    assert h5read.superblock_sizes(files["main"]) == (8, 8, 0)
    assert h5read.superblock_sizes(files["sizes4"]) == (4, 4, 0)
    assert h5read.superblock_sizes(files["userblock"]) == (8, 8, 512)
    assert h5read.superblock_sizes(files["latest"]) == (8, 8, 0)
    # Version 0 tells the chunk B-trees' K (the default) and where the file's
    # space ends; the version 2 superblocks of the others keep K elsewhere.
    for name in ("main", "userblock"):
        told = h5read.superblock(files[name])
        assert (told.chunk_k, told.end) == (32, os.path.getsize(files[name])), name
    for name in ("sizes4", "latest"):
        assert h5read.superblock(files[name])[3:] == (None, None), name
    with open(files["latest"], "rb") as f:
        assert f.read(9)[8] >= 2  # the layout of the newer superblocks was read


@pytest.mark.parametrize("name,start,stop", [
    ("matrix_u2", 3, 11), ("matrix_u2", 0, 20), ("matrix_u2", 19, 25), ("matrix_u2", 5, 5),
    ("chunks_rows", 60, 130), ("chunks_rows", 0, 64), ("chunks_rows", 999, 1000), ("chunked", 3, 9),
    ("chunks_3d", 1, 4), ("chunks_partial", 2, 9), ("strings_10000", 4990, 5020), ("strings_mixed", 3, 9),
    ("gzip", 15, 35),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_rows(files, level, name, start, stop, num_threads):
    got = h5read.read_rows(files["main"], name, start, stop, num_threads, level=level)
    with h5py.File(files["main"], "r") as f:
        assert_same(got, expected_of(f[name], np.s_[start:stop]))


@pytest.mark.parametrize("num_threads", THREADS)
def test_csr_group(files, level, num_threads):
    m = h5read.read_csr(files["main"], "csr", num_threads, level=level)
    assert m.shape == (3, 5) and m.dtype == np.float32
    expected = np.zeros((3, 5), np.float32)
    expected[0, 0], expected[0, 3], expected[2, 1], expected[2, 2] = 1.5, 2.0, 3.0, 4.0
    assert np.array_equal(m.toarray(), expected)


def test_strings_as_python_str(files, level):
    got = h5read.read_datasets(files["main"], ["strings_mixed", "strings_2d"], 2, strings="str", level=level)
    with h5py.File(files["main"], "r") as f:
        assert list(got["strings_mixed"]) == list(f["strings_mixed"].asstr()[:])
        assert got["strings_2d"].tolist() == f["strings_2d"].asstr()[:].tolist()


def test_plan_runs_again_into_the_same_arrays(files, level):
    """run() alone refills the destinations made when the plan was built."""
    with h5read.build_plan(files["main"], ["chunks_rows", "small_f4"], 2, level=level) as plan:
        first = plan.execute()
        for array in first.values():
            array[...] = 0
        plan.run()
    with h5py.File(files["main"], "r") as f:
        assert_same(first["chunks_rows"], f["chunks_rows"][()])
        assert_same(first["small_f4"], f["small_f4"][()])


@pytest.fixture(scope="module")
def pytables_file(tmp_path_factory):
    """A file PyTables writes (a table of records, a growing array, a
    variable-length array), with chunked compound datasets added whose
    members are variable-length (strings, sequences): their elements are
    stored in more bytes than the library's in-memory size of the type."""
    tables = pytest.importorskip("tables")
    path = tmp_path_factory.mktemp("pytables") / "pytables.h5"
    with tables.open_file(str(path), "w") as f:
        table = f.create_table("/", "table", {"cell": tables.Int32Col(), "tag": tables.StringCol(8)}, chunkshape=(4,))
        row = table.row
        for i in range(10):
            row["cell"], row["tag"] = i, b"tag%d" % i
            row.append()
        grow = f.create_earray("/", "grow", tables.Float32Atom(), (0, 3), chunkshape=(16, 3))
        grow.append(np.arange(60, dtype=np.float32).reshape(20, 3))
        f.create_vlarray("/", "ragged", tables.Int32Atom()).append([1, 2, 3])
    with h5py.File(path, "a") as f:
        kind = np.dtype([("a", "i4"), ("s", h5py.string_dtype()), ("v", h5py.vlen_dtype("i4"))])
        mixed = f.create_dataset("compound_vlen", shape=(7,), dtype=kind, chunks=(3,))
        for i in range(7):
            mixed[i] = (i, f"s{i}", np.arange(i, dtype="i4"))
        strings = f.create_dataset("compound_strings", shape=(5,), chunks=(2,), compression="gzip",
                                   dtype=np.dtype([("s", h5py.string_dtype()), ("x", "f8")]))
        strings[:] = np.array([(f"v{i}", i / 2) for i in range(5)], dtype=strings.dtype)
    return path


@pytest.mark.parametrize("name,how", [("table", "h5py"), ("grow", "fixed"), ("ragged", "h5py"),
                                      ("compound_vlen", "h5py"), ("compound_strings", "h5py")])
def test_pytables_file_with_variable_length_members_reads_like_h5py(pytables_file, level, name, how):
    """Compound datasets with variable-length members are read by h5py, never
    refused as damaged for their chunks' stored sizes."""
    with h5read.build_plan(pytables_file, [name], 2, level=level) as plan:
        assert plan.how() == {name: how}
        got = plan.execute()[name]
    with h5py.File(pytables_file, "r") as f:
        expected = f[name][()]
    if expected.dtype.kind == "O" or expected.dtype.fields and any(
            expected.dtype[k].kind == "O" for k in expected.dtype.names):
        assert got.dtype == expected.dtype and len(got) == len(expected)
        for a, b in zip(got.tolist(), expected.tolist()):
            assert repr(a) == repr(b)
    else:
        assert_same(got, expected)
