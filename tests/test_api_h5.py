"""pelma.read_h5ad, read_csr and read_datasets on files written by anndata and h5py."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

import pelma

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")
h5py = pytest.importorskip("h5py")


@pytest.fixture
def on_level(level):
    pelma.set_level(level)
    yield level
    pelma.set_level(None)


@pytest.fixture(scope="module")
def h5ad(tmp_path_factory):
    rng = np.random.default_rng(0)
    X = sp.random(3000, 200, density=0.1, format="csr", random_state=rng, dtype=np.float32)
    groups = pd.Categorical.from_codes(rng.integers(0, 4, 3000), ["b", "t", "nk", "mono"])
    obs = pd.DataFrame({"group": groups, "score": rng.random(3000)}, index=[f"cell{i}" for i in range(3000)])
    var = pd.DataFrame(index=[f"g{j}" for j in range(200)])
    path = tmp_path_factory.mktemp("h5ad") / "cells.h5ad"
    # The names as a plain string array (anndata writes them as a nullable
    # string array group where pandas backs its strings with Arrow).
    with anndata.settings.override(allow_write_nullable_strings=False):
        anndata.AnnData(X=X, obs=obs, var=var).write_h5ad(path)
    return path


@pytest.mark.parametrize("num_threads", [1, 3, None])
def test_read_h5ad_equals_anndata(on_level, h5ad, num_threads):
    ours = pelma.read_h5ad(h5ad, num_threads=num_threads)
    theirs = anndata.read_h5ad(h5ad)
    assert isinstance(ours, anndata.AnnData) and ours.shape == theirs.shape
    assert type(ours.X) is type(theirs.X) and (ours.X != theirs.X).nnz == 0 and ours.X.dtype == theirs.X.dtype
    assert list(ours.obs_names) == list(theirs.obs_names)
    assert list(ours.var_names) == list(theirs.var_names)
    pd.testing.assert_frame_equal(ours.obs, theirs.obs, check_exact=True)
    assert list(ours.obs["group"].cat.categories) == list(theirs.obs["group"].cat.categories)


def test_read_csr_and_datasets(on_level, h5ad):
    theirs = anndata.read_h5ad(h5ad)
    assert (pelma.read_csr(h5ad, "X", num_threads=2) != theirs.X).nnz == 0
    out = pelma.read_datasets(h5ad, ["X/indptr", ("X/data", 10, 20), "obs/_index"], strings="str")
    np.testing.assert_array_equal(out["X/indptr"], theirs.X.indptr)
    np.testing.assert_array_equal(out[("X/data", 10, 20)], theirs.X.data[10:20])
    assert list(out["obs/_index"]) == list(theirs.obs_names)


def test_read_h5ad_errors(tmp_path, h5ad):
    with pytest.raises(TypeError, match="obs"):
        pelma.read_h5ad(h5ad, obs=["group"])  # the argument went: the AnnData holds every column
    with pytest.raises(ValueError, match=re.escape("num_threads must be at least 1")):
        pelma.read_h5ad(h5ad, num_threads=0)
