"""Files the reader must not trust: damaged chunk indexes (records moved off
the grid, out of the extent, onto one another, resized, pointing past the
file), datatypes whose stored layout is not NumPy's, and sparse groups whose
stored shape disagrees with their arrays.  A damaged file gives what h5py
reads or a ValueError saying the file is damaged, never memory it does not
own; reads of damaged files run in child processes, where a fault that
crashed would fail the test and not the suite."""
import pickle
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
scipy_sparse = pytest.importorskip("scipy.sparse")

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from conftest import TESTS_DIR  # noqa: E402
from h5_damage import chunk_records, expected, patch_chunk, patch_internal_key, write_fixture  # noqa: E402
from pelma import h5read  # noqa: E402

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

THREADS = [1, 2]


def read_in_child(path, name, level, threads, tmp_path):
    out = tmp_path / f"out-{level}-{threads}.pickle".replace(",", "-")
    proc = subprocess.run([sys.executable, str(TESTS_DIR / "children" / "read_plan.py"), str(path), level,
                           str(threads), str(out), name], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"the reading process ended with {proc.returncode}: {proc.stderr[-2000:]}"
    with open(out, "rb") as f:
        return pickle.load(f)


I32 = np.arange(24, dtype=np.int32).reshape(2, 3, 4)
ROWS = np.arange(1500, dtype=np.float64).reshape(500, 3)
WIDE = np.arange(400, dtype=np.int16).reshape(4, 100)
LINE = np.arange(100, dtype=np.int64)
DAMAGED = "the file is damaged"

NEWEST = {"libver": "latest", "maxshape": (None, None)}  # a version 2 B-tree index

# (id, data, chunks, fixture keywords, chunk to patch, patch keywords, outcome):
# the outcome is "fixed" or "h5py" when the result must be h5py's and which
# reader makes it, else the text of the ValueError.  Records moved out of
# the index's order leave the dataset to h5py, whose lookups miss chunks then.
RECORD_CASES = [
    ("split-axis-1-one-step-out", I32, (1, 1, 4), {}, (0, 2, 0), {"new_coords": (0, 3, 0)}, "fixed"),
    ("split-axis-1-far-out", I32, (1, 1, 4), {}, (1, 2, 0), {"new_coords": (1, 40, 0)}, "fixed"),
    ("split-axis-1-huge", I32, (1, 1, 4), {}, (0, 2, 0), {"new_coords": (0, 2**40, 0)}, "fixed"),
    ("axis-0-out", I32, (1, 1, 4), {}, (1, 2, 0), {"new_coords": (2, 2, 0)}, "fixed"),
    ("axis-0-out-of-order", I32, (1, 1, 4), {}, (1, 1, 0), {"new_coords": (2, 1, 0)}, "h5py"),
    # The library lists no record off the grid or far out: the index cannot be listed.
    ("off-grid", I32, (1, 2, 4), {}, (0, 2, 0), {"new_coords": (0, 1, 0)}, "bad coordinate offset"),
    ("off-grid-last-axis", I32, (1, 1, 4), {}, (0, 1, 0), {"new_coords": (0, 1, 2)}, "bad coordinate offset"),
    ("far-out", LINE, (10,), {}, (90,), {"new_coords": (2**50,)}, "its chunk index cannot be listed"),
    ("duplicate", LINE, (10,), {}, (30,), {"new_coords": (50,)}, "two chunk records claim the chunk at (50,)"),
    ("missing-reads-fill", LINE, (10,), {"fillvalue": -7}, (90,), {"new_coords": (100,)}, "fixed"),
    ("missing-reads-zero", LINE, (10,), {}, (90,), {"new_coords": (200,)}, "fixed"),
    ("missing-out-of-order", LINE, (10,), {"fillvalue": -7}, (30,), {"new_coords": (100,)}, "h5py"),
    ("after-split-axis", ROWS, (50, 3), {}, (100, 0), {"new_coords": (100, 6)}, "fixed"),
    ("split-axis-1-past-end", WIDE, (1, 10), {}, (2, 90), {"new_coords": (2, 100)}, "fixed"),
    ("split-axis-1-far-past-end", WIDE, (1, 10), {"fillvalue": 9}, (3, 90), {"new_coords": (3, 10**12)}, "fixed"),
    ("short-chunk", LINE, (10,), {}, (20,), {"new_size": 72}, "is stored in 72 bytes, but a chunk of (10,)"),
    ("long-chunk", LINE, (10,), {}, (20,), {"new_size": 88}, "is stored in 88 bytes"),
    ("address-past-end", LINE, (10,), {}, (40,), {"new_address": 10**9}, "past the end of the file"),
    ("address-wraps", LINE, (10,), {}, (40,), {"new_address": 2**64 - 16}, "past the end of the file"),
    ("address-undefined", I32, (1, 1, 4), {}, (0, 2, 0), {"new_address": 2**64 - 1}, "has no file address"),
    ("newest-index-out", I32.reshape(6, 4), (2, 4), NEWEST, (4, 0), {"new_coords": (6, 0)}, "fixed"),
    ("newest-index-out-of-order", I32.reshape(6, 4), (2, 4), NEWEST, (2, 0), {"new_coords": (6, 0)}, "h5py"),
    ("newest-index-duplicate", I32.reshape(6, 4), (2, 4), NEWEST, (4, 0), {"new_coords": (2, 0)},
     "two chunk records claim the chunk at (2, 0)"),
    ("newest-index-address", I32.reshape(6, 4), (2, 4), NEWEST, (4, 0), {"new_address": 2**40},
     "past the end of the file"),
]


@pytest.fixture(params=RECORD_CASES, ids=[c[0] for c in RECORD_CASES])
def damaged_file(request, tmp_path):
    _, data, chunks, keywords, coords, patch, error = request.param
    path = write_fixture(tmp_path / "damaged.h5", "x", data, chunks, **keywords)
    patch_chunk(path, "x", coords, **patch)
    return path, error


@pytest.mark.parametrize("threads", [*THREADS, "2,separately"])
def test_damaged_chunk_records(damaged_file, level, threads, tmp_path):
    """Each damaged index through read_plan, and (",separately") through
    the three calls it replaced."""
    path, error = damaged_file
    outcome = read_in_child(path, "x", level, threads, tmp_path)
    if error in ("fixed", "h5py"):
        assert outcome[0] == "ok", outcome
        with h5read.build_plan(path, ["x"], level=level) as plan:
            assert plan.how() == {"x": error}
        got, want = outcome[1]["x"], expected(path, "x")
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes()
    else:
        assert outcome[:2] == ("error", "ValueError"), outcome
        assert f"{path}, dataset 'x'" in outcome[2] and error in outcome[2] and DAMAGED in outcome[2]


@pytest.mark.parametrize("threads", THREADS)
def test_chunks_hidden_from_the_librarys_lookups_read_as_h5py_reads_them(tmp_path, level, threads):
    """An inner key of the index moved: a walk of the index still lists
    every chunk in order, but the library's lookups (and so h5py's reads)
    no longer find chunk 570 and read the fill value there."""
    path = write_fixture(tmp_path / "deep.h5", "x", np.arange(2000, dtype=np.int32), (10,), fillvalue=-1)
    patch_internal_key(path, "x", (570,), (580,))
    want = expected(path, "x")
    assert (want[570:580] == -1).all() and (want[:570] == np.arange(570)).all()
    with h5read.build_plan(path, ["x"], level=level) as plan:
        assert plan.how() == {"x": "h5py"}
    outcome = read_in_child(path, "x", level, threads, tmp_path)
    assert outcome[0] == "ok" and outcome[1]["x"].tobytes() == want.tobytes()


def test_filtered_chunk_records_are_checked(tmp_path):
    """Compressed chunks go to h5py, but their records are checked alike."""
    path = tmp_path / "gzip.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=LINE, chunks=(10,), compression="gzip")
    size = {c: s for c, _, s, _ in chunk_records(path, "x")}[(30,)]
    patch_chunk(path, "x", (30,), new_coords=(50,))
    with pytest.raises(ValueError, match=r"two chunk records claim the chunk at \(50,\)"):
        h5read.build_plan(path, ["x"])
    assert size > 0


def test_undamaged_resized_dataset_ignores_records_outside(tmp_path, level):
    """A dataset shrunk by a resize may keep records of chunks outside its
    extent; they are not read, and the result is h5py's."""
    path = tmp_path / "resized.h5"
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("x", data=np.arange(100.0), chunks=(10,), maxshape=(None,))
        ds.resize((35,))
    for threads in THREADS:
        with h5read.build_plan(path, ["x"], threads, level=level) as plan:
            assert plan.how() == {"x": "fixed"}
            got = plan.execute()["x"]
        assert got.tobytes() == expected(path, "x").tobytes()


# ---------------------------------------------------------------------------
# Datatypes: the raw copy only where the stored bytes are NumPy's


def _custom(base, **changes):
    t = base.copy()
    for name, value in changes.items():
        getattr(t, f"set_{name}")(*value if isinstance(value, tuple) else (value,))
    return t


def _string_type(size, pad):
    return _custom(h5py.h5t.C_S1, size=size, strpad=pad)


STRINGS = np.array([b"ab\0cde", b"abcdef", b"ab    ", b"\0bcdef", b"a\0\0\0\0z"], dtype="S6")
h5t = h5py.h5t
# (id, file datatype, values written through that datatype, how pelma reads it)
DTYPE_CASES = [
    ("int32-le", h5t.STD_I32LE, np.array([1, -1, 5, -300], np.int32), "fixed"),
    ("int32-be", h5t.STD_I32BE, np.array([1, -1, 5, -300], np.int32), "fixed"),
    ("uint16-be", h5t.STD_U16BE, np.array([1, 65535, 7], np.uint16), "fixed"),
    ("int-24-bits", _custom(h5t.STD_I32LE, precision=24), np.array([1, -1, 5, -300], np.int32), "h5py"),
    ("uint-offset", _custom(h5t.STD_U32LE, precision=16, offset=8), np.array([1, 65535, 7], np.uint32), "h5py"),
    ("float16", h5t.IEEE_F16LE, np.array([0.5, -2, 65504], np.float16), "fixed"),
    ("float32-be", h5t.IEEE_F32BE, np.array([0.5, -2, 1e30], np.float32), "fixed"),
    ("float64", h5t.IEEE_F64LE, np.array([0.5, -2, 1e300, np.inf]), "fixed"),
    ("float-bias", _custom(h5t.IEEE_F32LE, ebias=120), np.array([0.5, -2, 3], np.float32), "h5py"),
    ("float-no-implied-bit", _custom(h5t.IEEE_F64LE, norm=h5t.NORM_NONE), np.array([0.5, -2.0]), "h5py"),
    ("float-fields", _custom(h5t.IEEE_F32LE, fields=(31, 22, 9, 0, 22)), np.array([0.5, 3.0], np.float32),
     "h5py"),
    ("nullpad", _string_type(6, h5t.STR_NULLPAD), STRINGS, "fixed"),
    ("nullterm", _string_type(6, h5t.STR_NULLTERM), STRINGS, "fixed"),
    ("spacepad", _string_type(6, h5t.STR_SPACEPAD), STRINGS, "h5py"),
]


def _write_typed(path, chunked):
    with h5py.File(path, "w") as f:
        for name, ftype, values, _ in DTYPE_CASES:
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            if chunked:
                dcpl.set_chunk((2,))
            space = h5py.h5s.create_simple(values.shape)
            ds = h5py.h5d.create(f.id, name.encode(), ftype, space, dcpl=dcpl)
            # Written through the file type itself: the stored bytes are exactly these.
            ds.write(h5py.h5s.ALL, h5py.h5s.ALL, values, mtype=ftype if values.dtype.kind == "S" else None)
        f["complex64"] = np.array([1 + 2j, -3.5j], np.complex64)
        f["bool"] = np.array([True, False, True])
        f.create_dataset("enum", data=np.array([0, 2, 1], np.int16),
                         dtype=h5py.enum_dtype({"a": 0, "b": 1, "c": 2}, basetype=np.int16))


@pytest.fixture(scope="module")
def typed_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("types")
    paths = {"contiguous": root / "contiguous.h5", "chunked": root / "chunked.h5"}
    for layout, path in paths.items():
        _write_typed(path, layout == "chunked")
    return paths


TYPED = [(c[0], c[3]) for c in DTYPE_CASES] + [("complex64", "fixed"), ("bool", "fixed"), ("enum", "fixed")]


@pytest.mark.parametrize("layout", ["contiguous", "chunked"])
@pytest.mark.parametrize("name,how", TYPED, ids=[t[0] for t in TYPED])
def test_datatypes_read_like_h5py(typed_files, level, layout, name, how):
    path = typed_files[layout]
    for threads in THREADS:
        with h5read.build_plan(path, [name], threads, level=level) as plan:
            assert plan.how() == {name: how}
            got = plan.execute()[name]
        want = expected(path, name)
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes()


def test_stored_bytes_differ_where_h5py_converts(typed_files):
    """The cases above are meaningful: for each type sent to h5py, the stored
    bytes are not what h5py gives (so a raw copy would be wrong)."""
    with h5py.File(typed_files["contiguous"], "r") as f:
        for name, how in TYPED:
            ds = f[name]
            raw = open(typed_files["contiguous"], "rb").read()
            stored = raw[ds.id.get_offset():ds.id.get_offset() + ds.id.get_storage_size()]
            if how == "h5py" or name == "nullterm":
                assert stored != ds[()].tobytes(), name


# ---------------------------------------------------------------------------
# Sparse groups and their stored shapes


def _csc_features_by_barcodes(rng, features=343, barcodes=12, empty_at_end=25):
    dense = rng.poisson(0.3, size=(features, barcodes)).astype(np.int32)
    dense[-empty_at_end:] = 0  # genes seen in no cell: only the stored shape knows them
    dense[40:45] = 0
    return scipy_sparse.csc_array(dense), dense


def _write_group(f, name, matrix, *, shape_dataset=None, attrs=None):
    g = f.create_group(name)
    g["data"], g["indices"], g["indptr"] = matrix.data, matrix.indices, matrix.indptr
    if shape_dataset is not None:
        g["shape"] = np.array(shape_dataset, dtype=np.int32)
    for key, value in (attrs or {}).items():
        g.attrs[key] = value


@pytest.fixture(scope="module")
def sparse_file(tmp_path_factory):
    rng = np.random.default_rng(3)
    csc, dense = _csc_features_by_barcodes(rng)
    csr = scipy_sparse.csr_array(dense)
    path = tmp_path_factory.mktemp("sparse") / "groups.h5"
    with h5py.File(path, "w") as f:
        _write_group(f, "matrix", csc, shape_dataset=dense.shape)  # as Cell Ranger writes it
        _write_group(f, "shape_attribute", csc, attrs={"shape": dense.shape})
        _write_group(f, "anndata_csr", csr, attrs={"encoding-type": "csr_matrix", "shape": dense.shape})
        _write_group(f, "anndata_csc", csc, attrs={"encoding-type": "csc_matrix", "shape": dense.shape})
        _write_group(f, "no_shape", csr)
        _write_group(f, "wrong_shape", csc, shape_dataset=(343, 11))
        _write_group(f, "wrong_attribute", csr, attrs={"shape": (342, 12)})
        _write_group(f, "narrow", csr, attrs={"encoding-type": "csr_matrix", "shape": (343, 5)})
        bad = scipy_sparse.csr_array(dense)
        bad.indptr[5] = bad.indptr[6] + 1
        _write_group(f, "falling_indptr", bad, attrs={"encoding-type": "csr_matrix", "shape": dense.shape})
        g = f.create_group("short_indices")
        g["data"], g["indices"], g["indptr"] = csr.data, csr.indices[:-1], csr.indptr
        g.attrs["shape"] = dense.shape
    return path, dense


@pytest.mark.parametrize("group,transposed", [
    ("matrix", True), ("shape_attribute", True), ("anndata_csr", False),
])
def test_sparse_groups_and_their_shapes(sparse_file, level, group, transposed):
    path, dense = sparse_file
    m = h5read.read_csr(path, group, 2, level=level)
    want = dense.T if transposed else dense
    assert m.format == "csr" and m.shape == want.shape
    assert np.array_equal(m.toarray(), want)


def test_sparse_group_without_shape(sparse_file, level):
    path, dense = sparse_file
    m = h5read.read_csr(path, "no_shape", 1, level=level)
    last = int(np.flatnonzero(dense.any(axis=0)).max())
    assert m.shape == (dense.shape[0], last + 1) and np.array_equal(m.toarray(), dense[:, :last + 1])


@pytest.mark.parametrize("group,message", [
    ("anndata_csc", r"anndata_csc is 'csc_matrix'; read_h5ad reads it, read_csr reads only 'csr_matrix'"),
    ("wrong_shape", r"indptr has 13 entries, but the stored shape \(11, 343\) needs 12"),
    ("wrong_attribute", r"indptr has 344 entries, but the stored shape \(12, 342\) needs 13"),
    ("narrow", r"indices must lie in 0 to 4 \(the stored shape is \(343, 5\)\)"),
    ("falling_indptr", r"indptr must rise from 0"),
    ("short_indices", r"indices has \d+ entries, but data has \d+"),
])
def test_sparse_groups_that_disagree_with_their_shape(sparse_file, level, group, message):
    path, _ = sparse_file
    with pytest.raises(ValueError, match=message) as e:
        h5read.read_csr(path, group, 1, level=level)
    assert f"group '{group}'" in str(e.value)


@pytest.mark.parametrize("dtype", ["<i4", ">i4", "<i8", "<u4", "<i2"])
@pytest.mark.parametrize("indices, columns, low, high", [
    ([0, 4, 2], 5, None, None),
    ([0, 5, 2], 5, 0, 5),
    ([0, -1, 2], 5, -1, 2),
    ([0, -1, 2], 2**40, -1, 2),  # more columns than the index type counts: negatives are still caught
    ([3, 0], 2**40, None, None),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_index_bounds_of_compressed_arrays(dtype, indices, columns, low, high, num_threads):
    """Indices below 0 or past the last column are refused with their range,
    whatever the index type and however many columns."""
    kind = np.dtype(dtype)
    if kind.kind == "u" and low is not None and low < 0:
        pytest.skip("no negative unsigned index")
    values = np.array(indices, dtype=kind)
    indptr = np.array([0, len(indices)], dtype=kind)
    data = np.ones(len(indices), dtype=np.float32)
    if low is None:
        h5read.check_compressed(data, values, indptr, (1, columns), "f.h5, group 'X'", num_threads=num_threads)
        return
    with pytest.raises(ValueError, match=rf"f.h5, group 'X': indices must lie in 0 to {columns - 1} "
                                         rf"\(the stored shape is \(1, {columns}\)\), but they range from "
                                         rf"{low} to {high}"):
        h5read.check_compressed(data, values, indptr, (1, columns), "f.h5, group 'X'", num_threads=num_threads)



@pytest.mark.parametrize("dtype", ["<i4", "<i8", "<u4", "<u8"])
@pytest.mark.parametrize("where, bad", [(None, None), (799_999, 700), (400_000, 1_000), (5, -3)])
def test_index_bounds_found_by_a_team(dtype, where, bad):
    """Indices enough for a team of several threads: one index outside the
    columns, wherever it lies, is found."""
    kind = np.dtype(dtype)
    if kind.kind == "u" and bad is not None and bad < 0:
        pytest.skip("no negative unsigned index")
    values = (np.arange(800_000) % 700).astype(kind)
    if where is not None:
        values[where] = bad
    indptr = np.array([0, len(values)], dtype=np.int64)
    data = np.ones(len(values), dtype=np.float32)
    if where is None:
        h5read.check_compressed(data, values, indptr, (1, 700), "f.h5, group 'X'", num_threads=4)
        return
    with pytest.raises(ValueError, match=rf"indices must lie in 0 to 699 .* range from {min(bad, 0)} to {max(bad, 699)}"):
        h5read.check_compressed(data, values, indptr, (1, 700), "f.h5, group 'X'", num_threads=4)


# Indices outside the columns, found by the read as they land: contiguous
# (one piece and several 8 MiB pieces), uncompressed and compressed chunks;
# index types of 4 and 8 bytes, signed and not.  The error is the one the
# check of the arrays alone gives, at every team size.
OUTSIDE = [
    # layout, dtype, count, (position, value) of the index outside or None
    ("contiguous", "<i4", 3_000, None),
    ("contiguous", "<i4", 3_000, (2_999, 700)),
    ("contiguous", "<i8", 3_000, (0, -4)),
    ("contiguous", "<u4", 2_500_000, (2_400_000, 2**32 - 1)),  # the fourth piece of 8 MiB
    ("contiguous", "<i4", 2_500_000, (2_097_151, -1)),  # the last item of the first piece
    ("chunks", "<i4", 3_000, (1_234, 900)),
    ("chunks", "<u8", 3_000, (17, 2**63 + 5)),
    ("gzip", "<i4", 3_000, None),
    ("gzip", "<i4", 3_000, (2_999, -2**31)),
    ("gzip", "<i8", 3_000, (1_000, 701)),
]


@pytest.mark.parametrize("layout, dtype, count, bad", OUTSIDE)
def test_an_index_outside_is_found_as_the_read_writes_it(tmp_path, level, layout, dtype, count, bad):
    indices = (np.arange(count) % 700).astype(dtype)
    if bad is not None:
        indices[bad[0]] = bad[1]
    path = tmp_path / "x.h5"
    options = {"contiguous": {}, "chunks": dict(chunks=(256,)), "gzip": dict(chunks=(256,), compression="gzip")}
    with h5py.File(path, "w") as f:
        g = f.create_group("X")
        g.create_dataset("indices", data=indices, **options[layout])
        g["data"] = np.ones(count, np.float32)
        g["indptr"] = np.array([0, count], np.int64)
        g.attrs["encoding-type"], g.attrs["shape"] = "csr_matrix", (1, 700)
    with h5read.build_plan(path, ["X/indices"], 2, level=level) as plan:
        assert plan.execute().extremes == {"X/indices": (int(indices.min()), int(indices.max()))}
    if bad is None:
        expected = None
    else:
        with pytest.raises(ValueError) as caught:  # today's check of the arrays alone
            h5read.check_compressed(np.ones(count, np.float32), indices, np.array([0, count]), (1, 700),
                                    f"{path}, group 'X'")
        expected = str(caught.value)
        assert f"range from {indices.min()} to {indices.max()}" in expected
    for threads in (1, 2, 3, 8):
        if expected is None:
            assert np.array_equal(h5read.read_csr(path, "X", threads, level=level).indices, indices)
        else:
            with pytest.raises(ValueError) as caught:
                h5read.read_csr(path, "X", threads, level=level)
            assert str(caught.value) == expected, threads


def test_indices_the_read_does_not_write_whole_are_checked_after_it(tmp_path, level):
    """Indices of unwritten chunks (the fill value), a row window, another
    name: none is scanned by the read, and the check still finds the index
    outside."""
    path = tmp_path / "x.h5"
    with h5py.File(path, "w") as f:
        g = f.create_group("X")
        d = g.create_dataset("indices", shape=(1_000,), chunks=(100,), dtype="<i4", fillvalue=-7)
        d[:500] = np.arange(500) % 50  # chunks 5 to 9 never written: they read as -7
        g["data"], g["indptr"] = np.ones(1_000, np.float32), np.array([0, 1_000])
        g.attrs["encoding-type"], g.attrs["shape"] = "csr_matrix", (1, 50)
        f["other"] = np.arange(10, dtype="<i4")
    with h5read.build_plan(path, ["X/indices", ("X/indices", 0, 10), "other"], 2, level=level) as plan:
        assert plan.execute().extremes == {}
    with pytest.raises(ValueError, match=r"X'.*: indices must lie in 0 to 49 .* range from -7 to 49"):
        h5read.read_csr(path, "X", 2, level=level)

# ---------------------------------------------------------------------------
# The builder's record checks, on every grid


@st.composite
def chunked_datasets(draw):
    """A dataset whose chunks are contiguous runs of the result, some of its
    chunk records (maybe moved off the grid, out of the extent or onto
    another), and a row window."""
    rank = draw(st.integers(1, 3))
    axis = draw(st.integers(0, rank - 1))
    # Chunks span every axis after the split one, so those have extent 1 or more.
    shape = tuple(draw(st.integers(0 if a <= axis else 1, 6)) for a in range(rank))
    chunk = tuple([1] * axis + [draw(st.integers(1, 4))] + list(shape[axis + 1:]))
    grid = [range(0, max(extent, 1) + 2 * c, c) for extent, c in zip(shape, chunk)]  # some past the extent
    every = [tuple(int(x) for x in p) for p in np.array(np.meshgrid(*grid, indexing="ij")).reshape(rank, -1).T]
    records = draw(st.lists(st.sampled_from(every), max_size=len(every), unique=True)) if every else []
    if records and draw(st.booleans()):  # damage one record
        i = draw(st.integers(0, len(records) - 1))
        a = draw(st.integers(0, rank - 1))
        moved = list(records[i])
        moved[a] += draw(st.sampled_from([1, chunk[a], 2 * chunk[a], -chunk[a]]))
        if moved[a] >= 0:
            records[i] = tuple(moved)
    start = draw(st.integers(0, shape[0]))
    stop = draw(st.integers(start, shape[0]))
    return shape, chunk, [(r, 1000 * k, 0, 0) for k, r in enumerate(records)], start, stop


@settings(max_examples=300, deadline=None, database=None, derandomize=True)
@given(chunked_datasets())
def test_accepted_records_tile_the_result_exactly_once(case):
    shape, chunk, records, start, stop = case
    try:
        kept, covered = h5read.check_chunk_records(shape, chunk, records, where="f.h5, dataset 'x'")
    except ValueError as e:
        # Rejected: the message names a record that is off the grid or repeated.
        named = str(e).split("at (")[1].split(")")[0]
        coords = tuple(int(x) for x in named.split(",") if x.strip())
        assert any(r[0] == coords for r in records)
        off = any(c % e != 0 for c, e in zip(coords, chunk))
        repeated = sum(r[0] == coords for r in records) > 1
        assert off or repeated, str(e)
        return
    assert all(all(c % e == 0 for c, e in zip(r[0], chunk)) for r in records)
    itemsize = 2
    pieces = h5read.place_chunks(shape, chunk, itemsize, records, kept, start, stop)
    window = (stop - start,) + shape[1:]
    written = np.zeros(int(np.prod(window)) * itemsize, dtype=np.int64)
    for _, skip, count, at in pieces:
        assert 0 <= at and at + count <= written.size and skip + count <= np.prod(chunk) * itemsize
        written[at:at + count] += 1
    assert written.max(initial=0) <= 1  # no byte written twice
    # The bytes written are exactly the window's part of the chunks inside the extent.
    claimed = np.zeros(shape, dtype=bool)
    for i in kept.tolist():
        c = records[i][0]
        claimed[tuple(slice(x, x + e) for x, e in zip(c, chunk))] = True
    expect = np.repeat(claimed[start:stop].reshape(-1), itemsize)
    assert np.array_equal(written.astype(bool), expect)
    if covered:
        assert claimed.all()
    assert covered == (len(kept) == int(np.prod([-(-s // c) for s, c in zip(shape, chunk)])))


@pytest.mark.parametrize("shape, chunk, itemsize, records, start, stop, expect", [
    # Split on axis 0: the window's chunks, the first one cut at the window's start.
    ((2**62,), (2**60,), 8, [(0,), (2**60,), (3 * 2**60,)], 2**59, 2**62,
     [(0, 2**62, 2**62, 0), (1, 0, 2**63, 2**62), (2, 0, 2**63, 2**64 + 2**62)]),
    # Split on axis 1: one chunk per row of the window, at its row's place.
    ((6, 2**61), (1, 2**61), 4, [(0, 0), (5, 0)], 1, 6, [(1, 0, 2**63, 4 * 2**63)]),
])
def test_chunk_places_past_int64_are_exact(shape, chunk, itemsize, records, start, stop, expect):
    """Byte positions of results too large for 64-bit arithmetic come out
    exact (no such result is ever allocated, but its placement is decided
    before the allocation)."""
    table = [(r, k, 0, 0) for k, r in enumerate(records)]
    kept, _ = h5read.check_chunk_records(shape, chunk, table)
    pieces = h5read.place_chunks(shape, chunk, itemsize, table, kept, start, stop)
    assert [tuple(int(v) for v in row) for row in pieces] == expect
