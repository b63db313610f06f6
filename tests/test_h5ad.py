"""pelma.read_h5ad against anndata.read_h5ad: one small AnnData per encoding,
written by anndata at test time, compared element by element; the read-plan
count; bad files and unknown encodings."""

import ctypes
import importlib.util
import os
import re
import struct
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import pelma
from pelma import h5read

from hypothesis import given, settings
from hypothesis import strategies as st

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")
h5py = pytest.importorskip("h5py")

from h5_damage import chunk_records, patch_internal_key, write_fixture  # noqa: E402
from hdf5_support import strings_of  # noqa: E402

pytestmark = [pytest.mark.teams]


@pytest.fixture(autouse=True)
def own_path_for_small_files(monkeypatch):
    """The files here are small: read_h5ad would hand them to anndata's own
    readers, so every test but those of the hand-off takes pelma's path."""
    from pelma import _h5ad

    monkeypatch.setattr(_h5ad, "HAND_OFF_BYTES", 0)
    monkeypatch.setattr(_h5ad, "HAND_OFF_UNCOMPRESSED_BYTES", 0)


# ---------------------------------------------------------------------------
# Element-by-element comparison


def assert_same(ours, theirs, where="adata"):
    """Values, dtypes, classes, categories and their order, index names and
    sparse formats all equal."""
    if isinstance(theirs, anndata.AnnData):
        assert isinstance(ours, anndata.AnnData), where
        assert ours.shape == theirs.shape, where
        for part in ("X", "obs", "var", "obsm", "varm", "obsp", "varp", "layers", "uns"):
            assert_same(getattr(ours, part), getattr(theirs, part), f"{where}.{part}")
        assert (ours.raw is None) == (theirs.raw is None), f"{where}.raw"
        if theirs.raw is not None:
            for part in ("X", "var", "varm"):
                assert_same(getattr(ours.raw, part), getattr(theirs.raw, part), f"{where}.raw.{part}")
    elif isinstance(theirs, pd.DataFrame):
        assert isinstance(ours, pd.DataFrame), where
        pd.testing.assert_frame_equal(ours, theirs, check_exact=True, check_index_type=True,
                                      check_column_type=True, check_categorical=True, check_names=True)
        for column in theirs.columns:  # the order of categories, beyond equality of values
            if isinstance(theirs[column].dtype, pd.CategoricalDtype):
                assert ours[column].cat.categories.equals(theirs[column].cat.categories), f"{where}[{column}]"
                assert ours[column].cat.ordered == theirs[column].cat.ordered, f"{where}[{column}]"
    elif sp.issparse(theirs):
        assert type(ours) is type(theirs), (where, type(ours), type(theirs))
        assert ours.format == theirs.format and ours.shape == theirs.shape, where
        for part in ("data", "indices", "indptr"):
            a, b = getattr(ours, part), getattr(theirs, part)
            assert a.dtype == b.dtype, (where, part, a.dtype, b.dtype)
            np.testing.assert_array_equal(a, b, err_msg=f"{where}.{part}")
    elif isinstance(theirs, np.ndarray):
        assert isinstance(ours, np.ndarray) and ours.dtype == theirs.dtype and ours.shape == theirs.shape, \
            (where, getattr(ours, "dtype", type(ours)), theirs.dtype)
        np.testing.assert_array_equal(ours, theirs, err_msg=where)
    elif isinstance(theirs, (pd.Categorical, pd.api.extensions.ExtensionArray)):
        assert type(ours) is type(theirs), where
        pd.testing.assert_extension_array_equal(ours, theirs)
    elif hasattr(theirs, "keys"):  # dicts and AnnData's mappings
        assert list(ours.keys()) == list(theirs.keys()), where
        for key in theirs.keys():
            assert_same(ours[key], theirs[key], f"{where}[{key!r}]")
    else:
        assert type(ours) is type(theirs) and ours == theirs, (where, ours, theirs)


# ---------------------------------------------------------------------------
# One small AnnData per encoding

N, G = 23, 7


def _rng():
    return np.random.default_rng(7)


def _base(X=None, **kw):
    rng = _rng()
    if X is None:
        X = sp.random(N, G, density=0.3, format="csr", random_state=rng, dtype=np.float32)
    return anndata.AnnData(X=X, obs=pd.DataFrame(index=[f"c{i}" for i in range(X.shape[0])]),
                           var=pd.DataFrame(index=[f"g{j}" for j in range(X.shape[1])]), **kw)


def _with_obs(**columns):
    a = _base()
    for name, values in columns.items():
        a.obs[name] = values
    return a


def _cases():
    rng = _rng()
    codes = rng.integers(0, 3, N)
    missing = np.where(rng.random(N) < 0.3, -1, codes)
    yield "csr float32", lambda: _base()
    yield "csr int64 64-bit indices", lambda: _base(
        sp.csr_matrix((np.arange(1, 8, dtype=np.int64), (np.arange(7), np.arange(7) % G)), shape=(N, G)))
    yield "csc float64", lambda: _base(sp.random(N, G, density=0.3, format="csc", random_state=rng))
    yield "dense float64", lambda: _base(rng.random((N, G)))
    yield "dense uint16", lambda: _base(rng.integers(0, 60000, (N, G)).astype(np.uint16))
    yield "dense bool", lambda: _base(rng.random((N, G)) < 0.5)
    yield "no X", lambda: anndata.AnnData(obs=pd.DataFrame(index=[f"c{i}" for i in range(N)]))
    yield "categorical of strings", lambda: _with_obs(
        c=pd.Categorical.from_codes(codes, ["t", "b", "nk"]))
    yield "categorical with missing values", lambda: _with_obs(
        c=pd.Categorical.from_codes(missing, ["t", "b", "nk"]))
    yield "ordered categorical", lambda: _with_obs(
        c=pd.Categorical.from_codes(codes, ["low", "mid", "high"], ordered=True))
    yield "categorical of integers", lambda: _with_obs(c=pd.Categorical.from_codes(codes, [30, 10, 20]))
    yield "categorical of floats", lambda: _with_obs(c=pd.Categorical.from_codes(codes, [0.5, 2.5, 1.5]))
    yield "nullable integer", lambda: _with_obs(
        n=pd.array(np.where(missing < 0, None, missing).tolist(), dtype="Int32"))
    yield "nullable boolean", lambda: _with_obs(
        n=pd.array([None if m < 0 else bool(m % 2) for m in missing], dtype="boolean"))
    yield "nullable string array", lambda: _with_obs(
        s=pd.array([None if m < 0 else f"s{i}" for i, m in enumerate(missing)], dtype="string"))
    yield "string array", lambda: _with_obs(s=pd.Series([f"s{i % 5}" for i in range(N)], dtype=object).to_numpy())
    yield "numeric and boolean columns", lambda: _with_obs(
        f=rng.random(N), i=rng.integers(-5, 5, N).astype(np.int16), u=np.arange(N, dtype=np.uint64),
        b=rng.random(N) < 0.5)
    yield "named index", lambda: _named_index()
    yield "obsm and varm", lambda: _base(
        obsm={"X_pca": rng.random((N, 3)).astype(np.float32), "sparse": sp.random(N, 4, density=0.5, format="csr"),
              "frame": pd.DataFrame({"a": rng.random(N), "k": pd.Categorical.from_codes(codes, ["x", "y", "z"])},
                                    index=[f"c{i}" for i in range(N)])},
        varm={"loadings": rng.random((G, 3))})
    yield "obsp and varp", lambda: _base(
        obsp={"connectivities": sp.random(N, N, density=0.2, format="csr"), "dense": rng.random((N, N))},
        varp={"corr": sp.random(G, G, density=0.3, format="csc")})
    yield "layers", lambda: _base(layers={"counts": sp.random(N, G, density=0.3, format="csc", dtype=np.int32),
                                          "dense": rng.random((N, G)).astype(np.float16)})
    yield "uns", lambda: _base(uns=_uns(rng))
    yield "raw", lambda: _with_raw()
    yield "everything at once", lambda: _everything()
    yield "0 cells", lambda: _empty(0, G)
    yield "0 genes", lambda: _empty(N, 0)
    yield "unicode names", lambda: _unicode()


def _uns(rng):
    return {
        "nested": {"deeper": {"x": np.arange(4, dtype=np.int8)}, "empty": {}},
        "int": 3, "float": 2.5, "bool": True, "text": "naïve ✓",
        "strings": np.array(["a", "bb", "ccc"], dtype=object), "numbers": rng.random((2, 3)),
        "categorical": pd.Categorical(["a", "b", "a"]),
        "frame": pd.DataFrame({"v": [1, 2]}, index=["p", "q"]),
    }


def _named_index():
    a = _with_obs(f=np.arange(N, dtype=np.float32))
    a.obs.index.name = "barcode"
    a.var.index.name = "gene_id"
    return a


def _with_raw():
    a = _base()
    a.var["mean"] = np.asarray(a.X.mean(axis=0)).ravel()
    a.varm["v"] = np.ones((G, 2))
    a.raw = a
    return a[:, :4].copy()


def _everything():
    rng = _rng()
    codes = rng.integers(0, 3, N)
    a = _base(layers={"dense": rng.random((N, G))}, uns=_uns(rng),
              obsm={"X_pca": rng.random((N, 2))}, varm={"l": rng.random((G, 2))},
              obsp={"distances": sp.random(N, N, density=0.2, format="csr")}, varp={"p": rng.random((G, G))})
    a.obs["c"] = pd.Categorical.from_codes(codes, ["t", "b", "nk"])
    a.obs["n"] = pd.array(codes.tolist(), dtype="Int64")
    a.obs["s"] = pd.array([f"s{i}" for i in range(N)], dtype="string")
    a.var["highly_variable"] = rng.random(G) < 0.5
    a.raw = a
    return a


def _empty(cells, genes):
    a = _base(sp.csr_matrix((cells, genes), dtype=np.float32))
    a.obs["c"] = pd.Categorical([], categories=["x"]) if cells == 0 else pd.Categorical(["x"] * cells)
    a.var["f"] = np.ones(genes)
    a.obsm["X_pca"] = np.zeros((cells, 2))
    return a


def _unicode():
    a = _base()
    a.obs_names = [f"клетка-{i}-细胞" for i in range(N)]
    a.var_names = [f"gène-{j}-🧬" for j in range(G)]
    a.obs["label"] = pd.Categorical([("α", "β", "γ")[i % 3] for i in range(N)])
    return a


CASES = dict(_cases())


def _write_all(folder, nullable):
    """Every case written by anndata; `nullable` False: pandas' string
    arrays (the names among them) stored as plain string arrays, as anndata
    writes them without pyarrow or before 0.11; True: as anndata writes them
    by default where pandas backs them with Arrow (nullable string arrays,
    a group of values and a mask)."""
    paths = {}
    with anndata.settings.override(allow_write_nullable_strings=nullable):
        for i, (name, make) in enumerate(CASES.items()):
            path = folder / f"case{i}.h5ad"
            make().write_h5ad(path)
            paths[name] = path
    return paths


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    return _write_all(tmp_path_factory.mktemp("h5ad"), False)


@pytest.fixture(scope="module")
def written_nullable(tmp_path_factory):
    return _write_all(tmp_path_factory.mktemp("h5ad_nullable"), None)


# pandas' storage of its string arrays: "pyarrow" has the strings built
# from the file's bytes as Arrow arrays, "python" as Python strings.
STORAGES = ["python", *(["pyarrow"] if importlib.util.find_spec("pyarrow") else [])]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("stored", ["string arrays", "nullable string arrays"])
@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("case", list(CASES))
def test_equals_anndata(written, written_nullable, case, num_threads, stored, storage):
    path = (written if stored == "string arrays" else written_nullable)[case]
    with pd.option_context("mode.string_storage", storage):
        assert_same(pelma.read_h5ad(path, num_threads=num_threads), anndata.read_h5ad(path))


@pytest.mark.skipif("pyarrow" not in STORAGES, reason="pandas backs its strings with Arrow only with pyarrow")
@pytest.mark.parametrize("stored", ["string arrays", "nullable string arrays"])
def test_pandas_strings_are_built_from_the_bytes(written, written_nullable, monkeypatch, stored):
    """Where pandas backs its strings with Arrow, the names, string columns
    and categories become Arrow arrays of the bytes read: no Python string
    is made for them (those anndata keeps as arrays, in uns, still are)."""
    path = (written if stored == "string arrays" else written_nullable)["everything at once"]
    decoded = []
    decode = h5read.decode_strings
    monkeypatch.setattr(h5read, "decode_strings", lambda *a: decoded.extend(decode(*a).tolist()) or decode(*a))
    with pd.option_context("mode.string_storage", "pyarrow"):
        ours = pelma.read_h5ad(path, num_threads=2)
        theirs = anndata.read_h5ad(path)
    pandas_strings = {*ours.obs_names, *ours.var_names, *ours.obs["c"].cat.categories, *ours.obs["s"].dropna()}
    assert decoded and not pandas_strings & set(decoded)
    assert set(decoded) <= {*ours.uns["strings"], ours.uns["text"]}
    assert_same(ours, theirs)


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("nullable", [False, None])
@pytest.mark.parametrize("cset,stored", [("utf-8", b"b\xffc"), ("ascii", b"b\xe9")])
def test_names_that_do_not_decode_raise_as_anndata_does(tmp_path, storage, nullable, cset, stored):
    """Names whose bytes are no text of their character set, stored as a
    string array or as the values of a nullable one: the error anndata's
    read gives, under either string storage."""
    path = tmp_path / "bad names.h5ad"
    with anndata.settings.override(allow_write_nullable_strings=nullable):
        _base().write_h5ad(path)
    with h5py.File(path, "a") as f:
        name = "obs/_index" if isinstance(f["obs/_index"], h5py.Dataset) else "obs/_index/values"
        attrs = dict(f[name].attrs)
        del f[name]
        names = np.array([b"a", stored] + [b"n%d" % i for i in range(N - 2)], dtype=object)
        f.create_dataset(name, data=names, dtype=h5py.string_dtype(cset)).attrs.update(attrs)
    with pd.option_context("mode.string_storage", storage):
        with pytest.raises(UnicodeDecodeError) as theirs:
            anndata.read_h5ad(path)
        with pytest.raises(UnicodeDecodeError) as ours:
            pelma.read_h5ad(path, num_threads=2)
    assert (ours.value.encoding, ours.value.object, ours.value.start) == \
        (theirs.value.encoding, theirs.value.object, theirs.value.start)


def test_x_and_strings_come_from_the_one_plan(written, monkeypatch):
    """Every dataset is read by a single execution of one read plan: h5py
    reads no dataset outside it, on the file holding every element."""
    runs, direct = [], []
    run = h5read.ReadPlan.run
    monkeypatch.setattr(h5read.ReadPlan, "run", lambda self: runs.append(self.how()) or run(self))
    getitem = h5py.Dataset.__getitem__
    monkeypatch.setattr(h5py.Dataset, "__getitem__", lambda self, *a: direct.append(self.name) or getitem(self, *a))
    ours = pelma.read_h5ad(written["everything at once"], num_threads=2)
    assert len(runs) == 1 and direct == []
    assert {"/X/data", "/X/indices", "/X/indptr", "/raw/X/data", "/layers/dense"} <= set(runs[0])
    # anndata writes the names as a nullable string array when pandas backs its strings with Arrow
    assert {"/obs/_index", "/obs/_index/values"} & set(runs[0])
    assert_same(ours, anndata.read_h5ad(written["everything at once"]))


@pytest.mark.parametrize("compression,size,handed", [
    (None, 1 << 20, True), ("gzip", 1 << 20, True), (None, 4 << 10, False), ("gzip", 4 << 10, False),
    (None, 0, False)])
def test_small_files_are_assembled_by_anndata_alone(tmp_path, monkeypatch, compression, size, handed):
    """Below HAND_OFF_BYTES (any file) or HAND_OFF_UNCOMPRESSED_BYTES (X
    stored without filters) no plan is made: anndata's element readers build
    the object from the file already open, equal to anndata.read_h5ad."""
    from pelma import _h5ad

    path = tmp_path / "small.h5ad"
    CASES["everything at once"]().write_h5ad(path, compression=compression)
    monkeypatch.setattr(_h5ad, "HAND_OFF_BYTES", size if compression else 0)
    monkeypatch.setattr(_h5ad, "HAND_OFF_UNCOMPRESSED_BYTES", size)
    plans, files = [], []
    build = h5read.build_plan
    monkeypatch.setattr(h5read, "build_plan", lambda *a, **k: plans.append(1) or build(*a, **k))
    file_init = h5py.File.__init__
    monkeypatch.setattr(h5py.File, "__init__", lambda self, name, *a, **k: (
        isinstance(name, (str, os.PathLike)) and files.append(str(name))) or file_init(self, name, *a, **k))
    ours = pelma.read_h5ad(path, num_threads=2)
    monkeypatch.undo()
    assert (plans == []) == handed and files == [str(path)]
    assert_same(ours, anndata.read_h5ad(path))


@pytest.mark.parametrize("compression", [None, "gzip"])
def test_one_open_and_one_compiled_read_per_call(tmp_path, monkeypatch, compression):
    """read_h5ad opens the file once as a descriptor (superblock and reads)
    and once as an h5py file, and makes one compiled read call; the other
    compiled entry points serve the tests, never a read."""
    import builtins

    path = tmp_path / "counted.h5ad"
    CASES["everything at once"]().write_h5ad(path, compression=compression)
    hdf5 = pelma._levels.module("hdf5")
    opens, files, calls = [], [], []
    os_open, io_open, file_init = os.open, builtins.open, h5py.File.__init__
    monkeypatch.setattr(os, "open", lambda p, *a, **k: opens.append(str(p)) or os_open(p, *a, **k))
    monkeypatch.setattr(builtins, "open", lambda p, *a, **k: opens.append(str(p)) or io_open(p, *a, **k))
    monkeypatch.setattr(h5py.File, "__init__", lambda self, name, *a, **k: (  # an id given: no open
        isinstance(name, (str, os.PathLike)) and files.append(str(name))) or file_init(self, name, *a, **k))
    for entry in ("read_plan", "read_all_datasets", "read_filtered_chunks", "resolve_string_references"):
        function = getattr(hdf5, entry)
        monkeypatch.setattr(hdf5, entry, lambda *a, _f=function, _n=entry: calls.append(_n) or _f(*a))
    ours = pelma.read_h5ad(path, num_threads=3)
    monkeypatch.undo()
    assert opens.count(str(path)) == 1 and files == [str(path)], (opens, files)
    assert calls == ["read_plan"]
    assert_same(ours, anndata.read_h5ad(path))


@pytest.mark.parametrize("compression", ["gzip", "lzf"])
@pytest.mark.parametrize("case", ["everything at once", "unicode names"])
def test_compressed_files_read_their_strings_in_the_plan(tmp_path, monkeypatch, case, compression):
    """anndata stores string arrays in chunks when it compresses: their
    references are decoded in the plan and resolved through the heap; h5py
    reads no dataset outside it."""
    path = tmp_path / f"{compression}.h5ad"
    CASES[case]().write_h5ad(path, compression=compression)
    runs, direct = [], []
    run = h5read.ReadPlan.run
    monkeypatch.setattr(h5read.ReadPlan, "run", lambda self: runs.append(self) or run(self))
    getitem = h5py.Dataset.__getitem__
    monkeypatch.setattr(h5py.Dataset, "__getitem__", lambda self, *a: direct.append(self.name) or getitem(self, *a))
    ours = pelma.read_h5ad(path, num_threads=2)
    assert len(runs) == 1 and direct == []
    how, reasons = runs[0].how(), runs[0].reasons()
    obs, var = (next(n for n in (f"/{frame}/_index", f"/{frame}/_index/values") if n in how) for frame in ("obs", "var"))
    assert how[obs] == how[var] == "string"
    assert reasons[obs].endswith(f"compressed chunks decoded in parallel "
                                           f"({'deflate' if compression == 'gzip' else 'lzf'})")
    monkeypatch.undo()
    assert_same(ours, anndata.read_h5ad(path))


def test_read_csr_executes_its_plan_once(written, monkeypatch):
    runs = []
    run = h5read.ReadPlan.run
    monkeypatch.setattr(h5read.ReadPlan, "run", lambda self: runs.append(1) or run(self))
    m = pelma.read_csr(written["csr float32"], "X", num_threads=2)
    assert len(runs) == 1 and (m != anndata.read_h5ad(written["csr float32"]).X).nnz == 0


def test_old_style_categories(tmp_path):
    """Files of anndata 0.7: a data frame of encoding-version 0.1.0 whose
    categorical columns are codes with a reference to their categories in
    obs/__categories."""
    path = tmp_path / "old.h5ad"
    a = _base()
    with h5py.File(path, "w") as f:
        f.attrs["encoding-type"], f.attrs["encoding-version"] = "anndata", "0.1.0"
        anndata.io.write_elem(f, "X", a.X)
        strings = h5py.string_dtype()
        for frame, names in (("obs", a.obs_names), ("var", a.var_names)):
            g = f.create_group(frame)
            g.attrs.update({"encoding-type": "dataframe", "encoding-version": "0.1.0", "_index": "_index"})
            g.create_dataset("_index", data=np.array(names, dtype=object), dtype=strings)
            g.attrs.create("column-order", ["group"] if frame == "obs" else [], dtype=strings)
        obs = f["obs"]
        cats = obs.create_group("__categories")
        cats.create_dataset("group", data=np.array(["b", "t", "nk"], dtype=object), dtype=strings)
        obs.create_dataset("group", data=np.arange(N, dtype=np.int8) % 3)
        obs["group"].attrs["categories"] = cats["group"].ref
    theirs = anndata.read_h5ad(path)
    assert list(theirs.obs["group"].cat.categories) == ["b", "t", "nk"]  # the fixture is what anndata reads
    assert_same(pelma.read_h5ad(path), theirs)


def test_backed_mode_is_anndatas(written):
    ours = pelma.read_h5ad(written["csr float32"], backed="r")
    try:
        assert ours.isbacked and ours.filename == written["csr float32"]
        assert (ours.X[:, :].toarray() == anndata.read_h5ad(written["csr float32"]).X.toarray()).all()
    finally:
        ours.file.close()
    with pytest.raises(ValueError, match="backed must be None, 'r' or 'r\\+'"):
        pelma.read_h5ad(written["csr float32"], backed="w")


# ---------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("element,attrs", [
    ("obs/weird", {"encoding-type": "fancy-array", "encoding-version": "0.1.0"}),
    ("uns/newer", {"encoding-type": "dict", "encoding-version": "9.9.9"}),
    ("obs", {"encoding-type": "dataframe", "encoding-version": "0.9.0"}),
])
def test_unknown_encodings(written, tmp_path, element, attrs):
    path = tmp_path / "unknown.h5ad"
    path.write_bytes(written["everything at once"].read_bytes())
    with h5py.File(path, "a") as f:
        node = f[element] if element in f else f.create_dataset(element, data=np.arange(N))
        node.attrs.update(attrs)
    with pytest.raises(ValueError) as e:
        pelma.read_h5ad(path)
    message = str(e.value)
    for part in (str(path), f"'/{element}'", repr(attrs["encoding-type"]), repr(attrs["encoding-version"])):
        assert part in message


@pytest.mark.parametrize("stored", ["fixed-length bytes", "variable-length ASCII", "variable-length UTF-8"])
def test_encodings_stored_as_any_text(written, tmp_path, stored):
    """Encoding attributes written as other writers write them (fixed-length
    bytes, as Julia's HDF5.jl does; ASCII strings): the walk reads them as
    anndata's dispatch does, so the same datasets go to the plan and the
    object equals anndata's."""
    path = tmp_path / "texts.h5ad"
    path.write_bytes(written["everything at once"].read_bytes())

    def rewrite(name, node):
        for key in ("encoding-type", "encoding-version"):
            if key in node.attrs:
                text = node.attrs[key]
                del node.attrs[key]
                if stored == "fixed-length bytes":
                    node.attrs[key] = np.bytes_(text.encode())
                else:
                    node.attrs.create(key, text, dtype=h5py.string_dtype(
                        "ascii" if stored == "variable-length ASCII" else "utf-8"))

    with h5py.File(path, "a") as f:
        rewrite("", f)
        f.visititems(rewrite)
    from pelma import _h5ad

    with h5py.File(path, "r") as f, h5py.File(written["everything at once"], "r") as g:
        planned = _h5ad._wanted(h5py, str(path), f, None).names
        assert "/X/data" in planned and "/obs/s" in planned
        assert planned == _h5ad._wanted(h5py, "", g, None).names
    assert_same(pelma.read_h5ad(path, num_threads=2), anndata.read_h5ad(path))


def test_bad_files(written, tmp_path):
    text = tmp_path / "notes.h5ad"
    text.write_text("not an HDF5 file\n" * 10)
    with pytest.raises(ValueError, match=re.escape(f"{text} is not an HDF5 file")):
        pelma.read_h5ad(text)
    with pytest.raises(IsADirectoryError, match=re.escape(str(tmp_path))):
        pelma.read_h5ad(tmp_path)
    missing = tmp_path / "missing.h5ad"
    with pytest.raises(FileNotFoundError, match=re.escape(str(missing))):
        pelma.read_h5ad(missing)
    whole = written["everything at once"].read_bytes()
    for keep in (len(whole) // 2, len(whole) - 100):
        truncated = tmp_path / f"truncated{keep}.h5ad"
        truncated.write_bytes(whole[:keep])
        with pytest.raises((OSError, EOFError, ValueError)) as e:
            pelma.read_h5ad(truncated)
        assert str(truncated) in str(e.value)


def test_without_anndata_or_h5py(written, monkeypatch):
    for module in ("anndata", "h5py"):
        with monkeypatch.context() as m:
            m.setitem(sys.modules, module, None)
            with pytest.raises(ModuleNotFoundError, match=re.escape('pip install "pelma[anndata]"')):
                pelma.read_h5ad(written["csr float32"])
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "h5py", None)
        for call in (lambda p: pelma.read_csr(p, "X"), lambda p: pelma.read_datasets(p, "X/data")):
            with pytest.raises(ModuleNotFoundError, match=re.escape('pip install "pelma[h5read]"')):
                call(written["csr float32"])


# ---------------------------------------------------------------------------
# read_datasets and read_csr: names, encodings, files


def test_a_single_string_is_one_name(written):
    path = written["csr float32"]
    X = anndata.read_h5ad(path).X
    out = pelma.read_datasets(path, "X/indptr")
    assert list(out) == ["X/indptr"]
    np.testing.assert_array_equal(out["X/indptr"], X.indptr)
    with h5read.build_plan(path, "obs/_index", strings="str") as plan:
        assert list(plan.execute()["obs/_index"]) == [f"c{i}" for i in range(N)]


@pytest.mark.parametrize("strings,cset", [
    (["cell_0000001", "cell_0000002", "cell_0000003"], "utf-8"),  # one length
    (["", "a", "héllo", "日本語", "x" * 300, "", "ends in space ", "tab\tnew\nline"], "utf-8"),
    (["", "", ""], "utf-8"),
    (["only one"], "utf-8"),
    ([""], "utf-8"),
    (["abc", "de", "f"], "ascii"),
    (["ab", "cd"], "ascii"),
], ids=["one length", "mixed", "all empty", "one", "one empty", "ascii", "ascii one length"])
def test_strings_decode_as_h5py_decodes_them(tmp_path, strings, cset):
    """Python strings from the plan equal h5py's, 1-D and 2-D, whatever the
    lengths and characters (decoded in bulk or one by one)."""
    path = tmp_path / "strings.h5"
    dtype = h5py.string_dtype(cset)
    with h5py.File(path, "w") as f:
        f.create_dataset("flat", data=np.array(strings, dtype=object), dtype=dtype)
        f.create_dataset("square", data=np.array(strings * 2, dtype=object).reshape(2, -1), dtype=dtype)
    with h5py.File(path, "r") as f:
        expected = {name: f[name].asstr()[()] for name in ("flat", "square")}
    with h5read.build_plan(path, ["flat", "square"], 2, strings="str") as plan:
        assert set(plan.how().values()) == {"string"}
        got = plan.execute()
    for name, values in expected.items():
        assert got[name].dtype == object and got[name].shape == values.shape, name
        assert got[name].tolist() == values.tolist(), name


def test_strings_holding_nul_bytes_keep_them(tmp_path):
    """A NUL inside a stored string (no library writes one: placed in the
    file's heap by hand) stays in the string: the strings are those of the
    (offsets, bytes) pairs, decoded one by one."""
    path = tmp_path / "nul.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("s", data=np.array(["nul#inside", "b", "trailing#", "日本#"], dtype=object),
                         dtype=h5py.string_dtype())
    path.write_bytes(path.read_bytes().replace(b"#", b"\0"))
    got = h5read.read_datasets(path, "s", strings="str")["s"]
    offsets, data = h5read.read_datasets(path, "s")["s"]
    assert got.tolist() == [b.decode() for b in strings_of(offsets, data)]
    assert got[0] == "nul\0inside"


def test_strings_that_do_not_decode_raise_as_h5py_does(tmp_path):
    path = tmp_path / "bad.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("s", data=np.array([b"fine", b"bad \xff byte", b"x"], dtype=object),
                         dtype=h5py.string_dtype("utf-8"))
    with h5py.File(path, "r") as f:
        with pytest.raises(UnicodeDecodeError) as theirs:
            f["s"].asstr()[()]
    with pytest.raises(UnicodeDecodeError) as ours:
        h5read.read_datasets(path, "s", strings="str")
    assert ours.value.object == b"bad \xff byte" and ours.value.start == theirs.value.start


@pytest.mark.parametrize("case,group,message", [
    ("csc float64", "X", "X is 'csc_matrix'; read_h5ad reads it, read_csr reads only 'csr_matrix'"),
    ("dense float64", "X", "X is a dense array ('array'); read_h5ad reads it, read_csr reads only 'csr_matrix'"),
    ("everything at once", "obs", "obs is 'dataframe'; read_h5ad reads it, read_csr reads only 'csr_matrix'"),
    ("everything at once", "obs/_index", "obs/_index is a dense array ('string-array')"),
])
def test_read_csr_checks_the_encoding_first(written, monkeypatch, case, group, message):
    runs = []
    run = h5read.ReadPlan.run
    monkeypatch.setattr(h5read.ReadPlan, "run", lambda self: runs.append(1) or run(self))
    with pytest.raises(ValueError, match=re.escape(message)) as e:
        pelma.read_csr(written[case], group)
    assert str(written[case]) in str(e.value) and runs == []


def test_file_errors_name_the_file(written, tmp_path):
    path = written["csr float32"]
    with pytest.raises(KeyError, match=re.escape(f"{path} has no dataset 'X/nothing'")):
        pelma.read_datasets(path, ["X/nothing"])
    with pytest.raises(KeyError, match=re.escape(f"{path} has no group 'Y'")):
        pelma.read_csr(path, "Y")
    with pytest.raises(TypeError, match=re.escape(f"{path}: 'X' is not a dataset")):
        pelma.read_datasets(path, ["X"])
    for reader in (lambda p: pelma.read_datasets(p, "X/data"), lambda p: pelma.read_csr(p, "X")):
        with pytest.raises(IsADirectoryError, match=re.escape(str(tmp_path))):
            reader(tmp_path)
        with pytest.raises(FileNotFoundError, match=re.escape(str(tmp_path / "none.h5"))):
            reader(tmp_path / "none.h5")
    truncated = tmp_path / "cut.h5ad"
    truncated.write_bytes(path.read_bytes()[:3000])
    with pytest.raises(OSError, match=re.escape(str(truncated))):
        pelma.read_datasets(truncated, "X/data")
    assert os.path.exists(path)


# ---------------------------------------------------------------------------
# The chunk index proof: one library lookup per leaf of a version 1 B-tree


def _lookups(monkeypatch):
    """Counts the library's chunk lookups made by the plan builder."""
    calls = []
    lookup = h5read._library_lookup()
    assert lookup is not None
    monkeypatch.setattr(h5read.proof, "_library_lookup", lambda: lambda *a: calls.append(1) or lookup(*a))
    return calls


def _tree_file(tmp_path, **keywords):
    """2,000 int32 in 200 chunks: a version 1 B-tree of two levels."""
    return write_fixture(tmp_path / "tree.h5", "x", np.arange(2000, dtype=np.int32), (10,), fillvalue=-1,
                         **keywords)


def _tree(dsid, path):
    fd = os.open(path, os.O_RDONLY)
    try:
        told = h5read.superblock(path)  # with the node capacity and end the planner passes
        nodes = (2 * told.chunk_k, told.end) if told.chunk_k is not None and told.end is not None else None
        return h5read._tree_chunks(dsid, fd, told[:3], nodes=nodes)
    finally:
        os.close(fd)


def _proof(path):
    """The tree read and proven by the builder (None if not), and the
    records the library's walk of the index lists."""
    with h5py.File(path, "r") as f:
        return _tree(f["x"].id, path), chunk_records(path, "x")


@pytest.mark.parametrize("superblock", ["tells the node size", "does not tell it"])
def test_a_proven_tree_takes_few_lookups(tmp_path, monkeypatch, superblock):
    """The default index of 200 chunks: the tree is proven and its records
    are the ones the library's walk lists.  When the superblock tells the
    nodes' capacity and the end of the file's space (versions 0 and 1), the
    proof shows the library loads every node, and the library looks up the
    first and last chunk; otherwise one chunk per leaf.  The values are read
    by the plan either way."""
    path = _tree_file(tmp_path)
    told = h5read.superblock(path)
    assert told.chunk_k == 32 and told.end == path.stat().st_size
    if superblock == "does not tell it":
        monkeypatch.setattr(h5read.planner, "superblock", lambda *a: told._replace(chunk_k=None, end=None))
    proven, records = _proof(path)
    assert proven is not None
    table, leaves = proven
    assert leaves[0] == 0 and leaves[-1] == len(records) == len(table) == 200
    assert 2 < len(leaves) - 1 < 20 and (np.diff(leaves) > 0).all()
    walked = h5read.ChunkTable.of(records, 1)
    for field in ("coordinates", "addresses", "sizes", "masks"):
        np.testing.assert_array_equal(getattr(table, field), getattr(walked, field))
    calls = _lookups(monkeypatch)
    with h5read.build_plan(path, ["x"]) as plan:
        assert plan.how() == {"x": "fixed"}
        assert len(calls) == (2 if superblock == "tells the node size" else len(leaves) - 1)
        np.testing.assert_array_equal(plan.execute()["x"], np.arange(2000))


@pytest.mark.parametrize("count", [65, 300])
def test_a_leaf_wider_than_the_files_nodes_is_damaged(tmp_path, count):
    """A leaf that claims more entries than the file's nodes hold (2K = 64):
    the library refuses to load it, so the proof must not hold (the compiled
    read given that capacity says so, the one without it may not), and the
    plan reports the damage the library reports when it walks the index."""
    path = _tree_file(tmp_path)
    root, data = _tree_root(path)
    leaf = _leaf_nodes(data)[0]
    data[leaf + 6:leaf + 8] = count.to_bytes(2, "little")
    path.write_bytes(bytes(data))
    module = pelma._levels.module("hdf5")
    fd = os.open(path, os.O_RDONLY)
    try:
        assert module.read_chunk_tree(fd, 0, root, 10, 64, len(data)) is None
    finally:
        os.close(fd)
    with h5py.File(path, "r") as f, pytest.raises(OSError, match="number of children"):
        f["x"][:]
    with pytest.raises(ValueError, match="number of children.*the file is damaged"):
        h5read.read_datasets(path, ["x"])


def test_header_addresses_come_from_hard_links(tmp_path):
    """The planner takes a dataset's header address from the hard link that
    names it (at the root or in a group); a soft link gives none."""
    path = tmp_path / "links.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("top", data=np.arange(10))
        f.create_group("g/h").create_dataset("deep", data=np.arange(10))
        f["soft"] = h5py.SoftLink("/g/h/deep")
    planner = h5read._Planner(str(path), 1, None)
    try:
        for name in ("top", "/top", "g/h/deep", "/g/h/deep"):
            assert planner._header(name) == h5py.h5o.get_info(planner.file[name].id).addr, name
        assert planner._header("soft") is None
    finally:
        planner.close()


@pytest.mark.parametrize("keywords", [{"libver": "latest", "maxshape": (None,)}, {"libver": "latest"}],
                         ids=["extensible array", "fixed array"])
def test_other_indexes_take_a_lookup_per_chunk(tmp_path, monkeypatch, keywords):
    path = _tree_file(tmp_path, **keywords)
    proven, records = _proof(path)
    assert proven is None
    calls = _lookups(monkeypatch)
    with h5read.build_plan(path, ["x"]) as plan:
        assert plan.how() == {"x": "fixed"} and len(calls) == len(records) == 200
        np.testing.assert_array_equal(plan.execute()["x"], np.arange(2000))


@pytest.mark.parametrize("change", ["inner key up", "inner key down"])
def test_proof_refuses_what_it_cannot_show(tmp_path, monkeypatch, change):
    """Inner keys moved (lookups steered away from chunks a walk still
    lists): no proof, so the library looks up every chunk, finds one hidden
    and leaves the dataset to h5py."""
    path = _tree_file(tmp_path)
    if change == "inner key up":
        patch_internal_key(path, "x", (570,), (580,))
    else:
        patch_internal_key(path, "x", (570,), (550,))
    proven, records = _proof(path)
    assert proven is None
    calls = _lookups(monkeypatch)
    with h5read.build_plan(path, ["x"]) as plan, h5py.File(path, "r") as f:
        assert plan.reasons() == {"x": h5read._HIDDEN} and len(calls) > 20
        np.testing.assert_array_equal(plan.execute()["x"], f["x"][:])


def _tree_root(path):
    """(root address, file bytes) of the file's only version 1 B-tree of
    chunk records, one of two levels."""
    data = bytearray(path.read_bytes())
    root = data.find(b"TREE\x01\x01")
    assert root >= 0 and data.find(b"TREE\x01\x01", root + 1) < 0
    return root, data


def _leaf_nodes(data):
    """File offsets of the leaves (level 0 nodes) of the tree in `data`."""
    found, at = [], data.find(b"TREE\x01\x00")
    while at >= 0:
        found.append(at)
        at = data.find(b"TREE\x01\x00", at + 1)
    return found


def h5py_library():
    """The path of the libhdf5 h5py loaded, among any other copies in the
    process (netCDF4 and PyTables bring their own)."""
    home = os.path.dirname(os.path.dirname(h5py.__file__))
    with open("/proc/self/maps") as maps:
        found = {line.split()[-1] for line in maps if "/libhdf5" in line}
    own = [p for p in found if "_hl" not in os.path.basename(p) and os.path.basename(os.path.dirname(p)) in
           ("h5py.libs", ".libs") and os.path.dirname(os.path.dirname(p)) in (home, os.path.dirname(h5py.__file__))]
    if not own:  # a system libhdf5: the only copy
        own = [p for p in found if "_hl" not in os.path.basename(p)]
    assert len(own) == 1, found
    return own[0]


def _wider_tree_file(tmp_path):
    """The 200 chunks of _tree_file in nodes of up to 128 entries (a file
    written with a larger B-tree K than the default 32)."""
    path = tmp_path / "wide.h5"
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    library = {h5py_library()}  # h5py does not offer H5Pset_istore_k
    assert ctypes.CDLL(library.pop()).H5Pset_istore_k(ctypes.c_int64(fcpl.id), ctypes.c_uint(64)) >= 0
    fid = h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    with h5py.File(fid) as f:
        f.create_dataset("x", data=np.arange(2000, dtype=np.int32), chunks=(10,), fillvalue=-1)
    return path


def _node_damage(case, data, leaves):
    """Bytes of the tree file with one node damaged as `case` says, and how
    many bytes of the file to keep."""
    leaf = leaves[-1]
    if case == "leaf signature":
        data[leaf + 2] = ord("X")
    elif case == "leaf of another node type":
        data[leaf + 4] = 0  # a group's node
    elif case == "leaf without entries":
        data[leaf + 6:leaf + 8] = b"\0\0"
    elif case == "leaf on another level":
        data[leaf + 5] = 1
    elif case == "leaf cut off by the end of the file":
        return data, leaf + 100
    elif case == "leaf past the end of the file":
        return data, leaf
    return data, len(data)


@pytest.mark.sanitize
@pytest.mark.parametrize("case", ["leaf signature", "leaf of another node type", "leaf without entries",
                                  "leaf on another level", "leaf cut off by the end of the file",
                                  "leaf past the end of the file"])
def test_chunk_tree_nodes_out_of_place_prove_nothing(tmp_path, level, case):
    """The compiled tree read gives no proof (None, so the builder asks the
    library for every chunk) for a node it cannot read as a leaf of the
    tree: never a record from bytes that are not one."""
    module = pelma._levels.module("hdf5", level)
    root, data = _tree_root(_tree_file(tmp_path))
    leaves = _leaf_nodes(data)
    assert len(leaves) > 1
    data, keep = _node_damage(case, data, leaves)
    damaged = tmp_path / "damaged.h5"
    damaged.write_bytes(bytes(data[:keep]))
    fd = os.open(damaged, os.O_RDONLY)
    try:
        assert module.read_chunk_tree(fd, 0, root, 10, 0, 0) is None
        assert module.read_chunk_tree(fd, 0, root, 10, 64, len(data)) is None
    finally:
        os.close(fd)


@pytest.mark.sanitize
@pytest.mark.parametrize("writer", ["default nodes", "wider nodes"])
def test_chunk_tree_records_are_the_librarys(tmp_path, level, writer):
    """Nodes of the usual 64 entries and of a larger capacity: the records,
    in the leaves' order, are those of the library's walk of the index."""
    module = pelma._levels.module("hdf5", level)
    assert module.read_chunk_tree.__text_signature__ == "(fd, base, root, extent, capacity, end)"
    path = _tree_file(tmp_path) if writer == "default nodes" else _wider_tree_file(tmp_path)
    root, data = _tree_root(path)
    # 2K entries a node (K 32 by default, 64 as the wider writer sets it),
    # which a version 2 superblock (the wider writer's) does not tell.
    capacity, end = (64 if writer == "default nodes" else 128), len(data)
    told = h5read.superblock(path)
    assert told[3:] == ((32, end) if writer == "default nodes" else (None, None))
    last_leaf_end = _leaf_nodes(data)[-1] + 24 + 32 * capacity + 24  # the bytes the library reads of it
    fd = os.open(path, os.O_RDONLY)
    try:
        records, leaf_starts = module.read_chunk_tree(fd, 0, root, 10, 0, 0)
        assert module.read_chunk_tree(fd, 0, root, 20, 0, 0) is None  # keys off a grid of 20 elements
        with pytest.raises(ValueError, match="extent must be at least 1, got 0"):
            module.read_chunk_tree(fd, 0, root, 0, 0, 0)
        # With the library's node capacity and end: the same records; nodes
        # that hold more entries, or end past the end, prove nothing.
        for args in [(capacity, end), (capacity, last_leaf_end)]:
            again, starts = module.read_chunk_tree(fd, 0, root, 10, *args)
            np.testing.assert_array_equal(again, records)
            np.testing.assert_array_equal(starts, leaf_starts)
        assert module.read_chunk_tree(fd, 0, root, 10, capacity, last_leaf_end - 1) is None
        assert module.read_chunk_tree(fd, 0, root, 10, int(np.diff(leaf_starts).max()) - 1, end) is None
    finally:
        os.close(fd)
    assert module.read_chunk_tree(-1, 0, root, 10, 0, 0) is None  # a failed read
    walked = chunk_records(path, "x")
    assert [((int(r[1]),), int(r[3]), int(r[0]) & 0xFFFFFFFF, int(r[0]) >> 32) for r in records] == walked
    assert leaf_starts[0] == 0 and leaf_starts[-1] == len(walked) == 200
    assert len(leaf_starts) - 1 == len(_leaf_nodes(data))
    if writer == "wider nodes":
        assert np.diff(leaf_starts).max() > 64


def _key_positions(data, records):
    """File offsets of every key of the tree that names a stored chunk
    (leaf keys and the inner keys equal to them), with the chunk's size."""
    positions = []
    for (c,), _, size, mask in records:
        key = struct.pack("<IIQQ", size, mask, c, 0)
        at = data.find(key)
        while at >= 0:
            positions.append(at)
            at = data.find(key, at + 1)
    return positions


@settings(max_examples=150, deadline=None, database=None, derandomize=True)
@given(st.data())
def test_a_proven_tree_is_one_the_librarys_lookups_agree_with(tmp_path_factory, data):
    """Any key of the tree rewritten (coordinates, element offset): when the
    proof holds and the records pass the builder's checks, the library's own
    lookup finds every kept chunk with the size the tree lists."""
    folder = tmp_path_factory.mktemp("tree")
    path = _tree_file(folder)
    original = path.read_bytes()
    positions = _key_positions(original, chunk_records(path, "x"))
    at = data.draw(st.sampled_from(positions))
    field = data.draw(st.sampled_from([8, 16]))  # the coordinate or the element offset
    value = data.draw(st.one_of(st.integers(0, 2100).map(lambda v: v - v % 10), st.integers(0, 2100),
                                st.sampled_from([0, 4, 2**63])))
    damaged = bytearray(original)
    damaged[at + field:at + field + 8] = struct.pack("<Q", value)
    path.write_bytes(bytes(damaged))
    with h5py.File(path, "r") as f:
        proven = _tree(f["x"].id, path)
    if proven is None:
        return
    table, _ = proven
    try:
        kept, _ = h5read.check_chunk_records((2000,), (10,), table)
    except ValueError:
        return  # the builder says the file is damaged
    lookup = h5read._library_lookup()
    with h5py.File(path, "r") as f:
        dsid = f["x"].id
        for i in kept.tolist():
            assert lookup(dsid, [int(table.coordinates[i, 0])]) == table.sizes[i], i


# ---------------------------------------------------------------------------
# Interfaces other packages do not publish (pelma._outside)


def test_private_interfaces_of_h5py_and_anndata_are_where_pelma_looks():
    """Each wrapped interface still works in the installed releases; a
    release that moves one fails here, naming it and the version."""
    from pelma import _outside

    anndata = pytest.importorskip("anndata")
    lock = _outside.library_lock()
    assert type(lock).__module__.startswith("h5py"), f"h5py {h5py.__version__} moved its library lock (phil)"
    with lock:
        pass
    assert _outside.chunk_storage_size() is not None, \
        f"h5py {h5py.__version__}: H5Dget_chunk_storage_size cannot be found through h5py.h5d"
    reads = _outside.anndata_reads()
    assert reads is not None, f"anndata {anndata.__version__} moved its reader registry"
    assert reads(h5py.Group, "csr_matrix", "0.1.0") and not reads(h5py.Group, "no-such-encoding", "0.1.0"), \
        f"anndata {anndata.__version__}: its reader registry answers differently"


def test_chunk_proof_asks_h5pys_library_with_other_copies_loaded(tmp_path, run_python):
    """netCDF4 and PyTables each bring a libhdf5 of their own, loaded here
    before h5py: the lookups still go to h5py's copy, so a chunk hidden from
    the library's reads still sends the dataset to h5py, and a sound file is
    still read by the plan."""
    pytest.importorskip("netCDF4")
    pytest.importorskip("tables")
    hidden = _tree_file(tmp_path)
    patch_internal_key(hidden, "x", (570,), (580,))
    (tmp_path / "sound").mkdir()
    sound = _tree_file(tmp_path / "sound")
    result = run_python(f"""
import netCDF4, tables
import h5py, numpy as np
from pelma import h5read
maps = {{line.split()[-1] for line in open("/proc/self/maps") if "/libhdf5-" in line}}
assert len(maps) >= 3, maps
for path, reason in (({str(hidden)!r}, h5read._HIDDEN), ({str(sound)!r}, "uncompressed chunks")):
    with h5read.build_plan(path, ["x"]) as plan, h5py.File(path, "r") as f:
        assert plan.reasons() == {{"x": reason}}, plan.reasons()
        assert plan.execute()["x"].tobytes() == f["x"][:].tobytes()
print("ok")
""")
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr
