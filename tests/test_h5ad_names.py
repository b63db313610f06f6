"""The uniqueness of the names read_h5ad reads: parops' distinct_strings on
(offsets, bytes) pairs, and read_h5ad handing its answer to pandas, so that
duplicate names still warn exactly as anndata.read_h5ad warns."""

import importlib.util
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import pelma
from support import raises_exactly

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")

pytestmark = [pytest.mark.teams]


def pair(strings, dtype=np.int64):
    """The (offsets, bytes) pair of `strings` (bytes or str)."""
    encoded = [s.encode() if isinstance(s, str) else s for s in strings]
    offsets = np.zeros(len(encoded) + 1, dtype)
    offsets[1:] = np.cumsum([len(s) for s in encoded])
    return offsets, np.frombuffer(b"".join(encoded), np.uint8).copy()


# ---------------------------------------------------------------------------
# parops.distinct_strings


@pytest.mark.sanitize
@pytest.mark.parametrize("strings,distinct", [
    (["a"], True),
    (["a", "b", "c"], True),
    (["a", "b", "a"], False),
    (["", "x", ""], False),                       # two empty strings
    (["", "x"], True),
    (["a", "a\0", "a\0\0"], True),                 # trailing zero bytes make other strings
    (["ab", "abc", "abcd", "a"], True),            # prefixes
    (["abcdefgh", "abcdefgi"], True),              # 8 bytes, the last differs
    (["abcdefghi", "abcdefghj", "bbcdefghi"], True),   # 9 bytes: the overlapping last load, the first
    (["0123456789abcdef", "0123456789abcdeg", "0123456789abcdef"], False),
    (["клетка-1", "клетка-2", "細胞", "細胞"], False),
    (["x" * 1000, "x" * 999 + "y", "x" * 1001], True),
])
@pytest.mark.parametrize("width", [np.int32, np.int64])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_distinct_strings_of_a_few(parops, strings, distinct, width, num_threads):
    assert parops.distinct_strings(*pair(strings, width), num_threads) is distinct


@pytest.mark.sanitize
@pytest.mark.parametrize("num_threads", [1, 2, 4])
@pytest.mark.parametrize("repeated", [None, (0, 1), (0, 49_999), (31_337, 8_191), (49_998, 49_999)])
def test_distinct_strings_of_many(parops, num_threads, repeated):
    """50,000 names (several partitions, a team's blocks): every one
    distinct, or one name repeated at the first, last or any two places."""
    names = [f"cell_{i:06d}-{i % 7}" for i in range(50_000)]
    if repeated is not None:
        names[repeated[1]] = names[repeated[0]]
    assert parops.distinct_strings(*pair(names), num_threads) is (repeated is None)


def test_distinct_strings_of_a_slice(parops):
    """Offsets that start past 0 (an Arrow array's slice) read their own bytes."""
    offsets, data = pair(["dup", "a", "b", "dup"])
    assert parops.distinct_strings(offsets[1:], data, 2) is True
    assert parops.distinct_strings(offsets[:3], data, 2) is True
    assert parops.distinct_strings(offsets, data, 2) is False


@pytest.mark.parametrize("offsets,data,message", [
    ([], b"", "offsets is empty: n strings need n + 1 offsets, the first where string 0 starts"),
    ([-1, 2], b"ab", "string 0 spans offsets -1 to 2, outside the 2 bytes of data (offsets must not decrease)"),
    ([0, 2, 1, 3], b"abc", "string 1 spans offsets 2 to 1, outside the 3 bytes of data (offsets must not "
                           "decrease)"),
    ([0, 1, 5], b"abcd", "string 1 spans offsets 1 to 5, outside the 4 bytes of data (offsets must not decrease)"),
    ([0, 2], b"a", "string 0 spans offsets 0 to 2, outside the 1 byte of data (offsets must not decrease)"),
])
@pytest.mark.sanitize
@pytest.mark.parametrize("num_threads", [1, 3])
def test_distinct_strings_refuses_offsets_out_of_place(parops, offsets, data, message, num_threads):
    with raises_exactly(ValueError, message):
        parops.distinct_strings(np.array(offsets, np.int64), np.frombuffer(data, np.uint8), num_threads)


def test_distinct_strings_names_the_first_bad_string_of_many(parops):
    """Among 40,000 strings split into blocks, the first bad offsets are
    the ones named, whichever thread met a later one first."""
    offsets, data = pair([f"n{i}" for i in range(40_000)])
    offsets[30_001] = offsets[30_000] - 1
    offsets[10_001] = len(data) + 1
    with raises_exactly(ValueError, f"string 10000 spans offsets {offsets[10_000]} to {len(data) + 1}, outside the "
                                    f"{len(data):,} bytes of data (offsets must not decrease)"):
        parops.distinct_strings(offsets, data, 4)


# ---------------------------------------------------------------------------
# read_h5ad's names


STORAGES = ["python", *(["pyarrow"] if importlib.util.find_spec("pyarrow") else [])]


@pytest.fixture(autouse=True)
def own_path_for_small_files(monkeypatch):
    from pelma import _h5ad

    monkeypatch.setattr(_h5ad, "HAND_OFF_BYTES", 0)
    monkeypatch.setattr(_h5ad, "HAND_OFF_UNCOMPRESSED_BYTES", 0)


def _written(folder, obs_names, var_names, nullable):
    X = sp.random(len(obs_names), len(var_names), density=0.5, format="csr", random_state=3, dtype=np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the duplicates' own warning, when made
        a = anndata.AnnData(X=X, obs=pd.DataFrame(index=obs_names), var=pd.DataFrame(index=var_names))
    path = folder / f"names-{nullable}.h5ad"
    with anndata.settings.override(allow_write_nullable_strings=nullable):
        a.write_h5ad(path)
    return path


def _warnings_of(read, path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        adata = read(path)
    return adata, [(w.category, str(w.message)) for w in caught]


OBS = [f"c{i}" for i in range(40)]
VAR = [f"g{j}" for j in range(6)]


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("nullable", [False, None])
@pytest.mark.parametrize("obs_names,var_names", [
    (OBS, VAR),
    (OBS[:-1] + ["c0"], VAR),
    (OBS, VAR[:3] + VAR[:3]),
    (["same"] * 40, ["g", "g"] + VAR[2:]),
])
def test_duplicate_names_warn_as_anndata_warns(tmp_path, storage, nullable, obs_names, var_names, monkeypatch):
    """The same warnings, in the same order, as anndata.read_h5ad gives
    (none for unique names), and where pandas stores the names in Arrow the
    answer handed to pandas is distinct_strings' (and the right one)."""
    from pelma import _outside

    path = _written(tmp_path, obs_names, var_names, nullable)
    given = []
    prime = _outside.prime_is_unique
    monkeypatch.setattr(_outside, "prime_is_unique", lambda index, unique: given.append(unique) or prime(index, unique))
    with pd.option_context("mode.string_storage", storage):
        ours, ours_warned = _warnings_of(lambda p: pelma.read_h5ad(p, num_threads=2), path)
        theirs, theirs_warned = _warnings_of(anndata.read_h5ad, path)
    assert ours_warned == theirs_warned
    assert list(ours.obs_names) == obs_names and list(ours.var_names) == var_names
    assert ours.obs.index.is_unique == (len(set(obs_names)) == len(obs_names))
    expected = [len(set(names)) == len(names) for names in (obs_names, var_names)]
    assert given == (expected if storage == "pyarrow" else [])


@pytest.mark.skipif("pyarrow" not in STORAGES, reason="pandas backs its strings with Arrow only with pyarrow")
def test_names_are_not_made_python_strings_to_be_checked(tmp_path, monkeypatch):
    """pandas' own check of Arrow names converts each to a Python string:
    read_h5ad's names come to AnnData's check already decided, so pandas'
    engine is never built for them."""
    path = _written(tmp_path, OBS, VAR, None)
    with pd.option_context("mode.string_storage", "pyarrow"):
        adata = pelma.read_h5ad(path, num_threads=1)
    for index in (adata.obs.index, adata.var.index):
        assert "_engine" not in vars(index)["_cache"] and index.is_unique


def test_pandas_cache_of_is_unique_is_where_pelma_looks():
    """pandas' cached answer of is_unique, given before anything asks, is
    the one pandas and anndata's check of the names read; a release that
    moves it fails here, naming the versions."""
    from pelma import _outside

    index = pd.Index(pd.array(["a", "b", "c"], dtype="str"))
    assert _outside.prime_is_unique(index, False), f"pandas {pd.__version__} keeps no _cache on an Index"
    assert index.is_unique is False, f"pandas {pd.__version__}: is_unique no longer reads its _cache"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        anndata.AnnData(obs=pd.DataFrame(index=index))
    assert any("Observation names are not unique" in str(w.message) for w in caught), \
        f"anndata {anndata.__version__} with pandas {pd.__version__}: its names check does not read pandas' cache"
