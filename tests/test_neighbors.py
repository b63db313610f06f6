"""Nearest neighbours: parops.knn_search against known answers and a
brute-force reference in double precision (every team size and level),
parops.umap_memberships against umap-learn, and pelma.pp.neighbors as
scanpy.pp.neighbors' drop-in (scanpy's search is exact on small data), its
errors, and the steps that run after it."""

import signal

import numpy as np
import pytest
import scipy.sparse as sp

import pelma
from support import Started

anndata = pytest.importorskip("anndata")
sc = pytest.importorskip("scanpy")
threadpoolctl = pytest.importorskip("threadpoolctl")


def reference(x, k, cosine=False):
    """Each row's k nearest other rows in double precision, ties to the
    smaller index, and their distances."""
    x = x.astype(np.float64)
    if cosine:
        norms = np.linalg.norm(x, axis=1)
        safe = np.where(norms > 0, norms, 1)
        d = np.clip(1 - (x @ x.T) / np.outer(safe, safe), 0, 2)
        d[(norms == 0)[:, None] | (norms == 0)[None, :]] = 1
    else:
        d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    np.fill_diagonal(d, np.inf)
    order = np.lexsort((np.broadcast_to(np.arange(len(x)), d.shape), d), axis=1)[:, :k]
    return order, np.take_along_axis(d, order, 1).astype(np.float32)


def search(parops, x, k, cosine=False, threads=2):
    x = np.ascontiguousarray(x, dtype=np.float32)
    indices = np.full((len(x), k), -1, np.int32)
    distances = np.full((len(x), k), np.nan, np.float32)
    with threadpoolctl.threadpool_limits(1, user_api="blas"):
        direct = parops.knn_search(x, indices, distances, cosine, threads)
    return indices, distances, direct


# ---------------------------------------------------------------------------
# knn_search: known answers


def test_points_on_a_line_and_a_grid(parops):
    line = np.array([[0], [1], [3], [6], [10]], np.float32)
    indices, distances, _ = search(parops, line, 2)
    assert indices.tolist() == [[1, 2], [0, 2], [1, 0], [2, 4], [3, 2]]
    assert distances.tolist() == [[1, 3], [1, 2], [2, 3], [3, 4], [4, 7]]
    # A 3 x 3 grid of unit spacing: the centre's four nearest are the edge
    # neighbours in index order, a corner's are its two edge neighbours at 1,
    # then the centre at sqrt(2).
    grid = np.array([[i, j] for i in range(3) for j in range(3)], np.float32)
    indices, distances, _ = search(parops, grid, 4)
    assert indices[4].tolist() == [1, 3, 5, 7] and distances[4].tolist() == [1, 1, 1, 1]
    assert indices[0, :3].tolist() == [1, 3, 4]
    np.testing.assert_allclose(distances[0, :3], [1, 1, np.sqrt(2)], rtol=1e-7)


def test_duplicates_come_in_index_order_at_distance_zero(parops):
    x = np.zeros((40, 3), np.float32)
    x[30:] = 5  # two groups of identical points
    indices, distances, direct = search(parops, x, 12)
    assert indices[0].tolist() == list(range(1, 13)) and indices[35].tolist() == [30, 31, 32, 33, 34] + list(
        range(36, 40)) + [0, 1, 2]
    assert (distances[0] == 0).all() and distances[35, :9].tolist() == [0] * 9
    np.testing.assert_allclose(distances[35, 9:], np.sqrt(75), rtol=1e-7)
    assert direct > 0  # ties closer than the keys' rounding: checked directly


def test_every_other_point_and_none(parops):
    x = np.random.default_rng(0).normal(size=(9, 4)).astype(np.float32)
    indices, distances, direct = search(parops, x, 8)
    expected, expected_distances = reference(x, 8)
    assert np.array_equal(indices, expected) and direct == 0
    np.testing.assert_allclose(distances, expected_distances, rtol=1e-6)
    assert search(parops, x, 0)[2] == 0
    assert search(parops, np.zeros((0, 4)), 0)[2] == 0


# ---------------------------------------------------------------------------
# knn_search: the brute-force reference, every team size


DATA = {
    "normal": lambda rng: rng.normal(size=(1100, 13)),
    "far from the origin": lambda rng: 1000 + rng.normal(size=(700, 20)),
    "clusters": lambda rng: rng.normal(scale=5, size=(6, 50))[rng.integers(6, size=900)] + rng.normal(size=(900, 50)),
    "one column": lambda rng: rng.integers(0, 40, size=(600, 1)),  # many exact ties
}


@pytest.mark.teams
@pytest.mark.parametrize("cosine", [False, True], ids=["euclidean", "cosine"])
@pytest.mark.parametrize("data", list(DATA))
def test_same_as_brute_force_on_every_team(parops, data, cosine):
    x = DATA[data](np.random.default_rng(7)).astype(np.float32)
    if cosine and data == "one column":
        x[:5] = 0  # zero rows: distance 1 to everything
    expected, expected_distances = reference(x, 15, cosine)
    first = None
    for threads in (1, 2, 5, 16):
        indices, distances, direct = search(parops, x, 15, cosine, threads)
        if first is None:
            first = indices, distances, direct
            assert np.array_equal(indices, expected), np.nonzero((indices != expected).any(1))[0][:5]
            np.testing.assert_allclose(distances, expected_distances, rtol=1e-6, atol=1e-7)
        else:
            assert np.array_equal(indices, first[0]) and np.array_equal(distances, first[1])
            assert direct == first[2]
    if data in ("normal", "clusters") and not cosine:
        assert first[2] == 0  # no near-ties at the boundary: the candidates always sufficed


# ---------------------------------------------------------------------------
# knn_search and umap_memberships: bad arguments

NN = np.zeros((5, 2), np.float32)


@pytest.mark.binding
@pytest.mark.parametrize("call, message", [
    (lambda p: p.knn_search(NN, np.zeros((5, 2), np.int32), np.zeros((5, 3), np.float32), False, 1),
     "indices is 5 x 2 and distances 5 x 3, but points has 5 rows: both need a row per point and the same "
     "columns"),
    (lambda p: p.knn_search(NN, np.zeros((4, 2), np.int32), np.zeros((4, 2), np.float32), False, 1),
     "indices is 4 x 2 and distances 4 x 2, but points has 5 rows: both need a row per point and the same "
     "columns"),
    (lambda p: p.knn_search(NN, np.zeros((5, 5), np.int32), np.zeros((5, 5), np.float32), False, 1),
     "indices asks for 5 neighbours per point but points has 5 rows: a point has one fewer other points"),
    (lambda p: p.knn_search(np.array([[0, 1], [2, np.nan], [1, 1]], np.float32), np.zeros((3, 1), np.int32),
                            np.zeros((3, 1), np.float32), False, 2),
     "points row 1 holds a value that is not finite (NaN or infinity)"),
    (lambda p: p.umap_memberships(np.zeros((3, 2), np.int32), NN, 1.0, np.zeros((3, 2), np.float32),
                                  np.zeros(3, np.float32), np.zeros(3, np.float32), 1),
     "knn_indices is 3 x 2, knn_distances 5 x 2 and memberships 3 x 2: all three need the same shape"),
    (lambda p: p.umap_memberships(np.zeros((5, 2), np.int32), NN, 1.0, np.zeros((5, 2), np.float32),
                                  np.zeros(4, np.float32), np.zeros(5, np.float32), 1),
     "sigmas has 4 and rhos 5 elements but the table has 5 rows"),
    (lambda p: p.gauss_weights(np.zeros((5, 2), np.int32), NN, np.zeros((5, 3), np.float32), np.zeros(5, np.float32),
                               1),
     "knn_indices is 5 x 2, knn_distances 5 x 2 and weights 5 x 3: all three need the same shape"),
    (lambda p: p.gauss_weights(np.zeros((5, 2), np.int32), NN, np.zeros((5, 2), np.float32), np.zeros(2, np.float32),
                               1),
     "sigmas_sq has 2 elements but the table has 5 rows"),
    (lambda p: p.gauss_weights(np.array([[1, 2]] * 3 + [[0, 5], [1, 2]], np.int32), NN, np.zeros((5, 2), np.float32),
                               np.zeros(5, np.float32), 1),
     "knn_indices row 3 names a point outside the 5 rows"),
], ids=["columns", "rows", "too-many", "not-finite", "memberships-shape", "short-sigmas", "weights-shape",
        "short-medians", "outside"])
def test_bad_arguments(parops, call, message):
    with pytest.raises(ValueError) as raised:
        call(parops)
    assert str(raised.value) == message


@pytest.mark.binding
def test_argument_types(parops):
    with pytest.raises(ValueError, match="dtype"):
        parops.knn_search(NN.astype(np.float64), np.zeros((5, 1), np.int32), np.zeros((5, 1), np.float32), False, 1)
    with pytest.raises((ValueError, BufferError)):
        parops.knn_search(NN, np.zeros((5, 1), np.int64), np.zeros((5, 1), np.float32), False, 1)


# ---------------------------------------------------------------------------
# Ctrl-C

CHILD = """
import signal, sys, threading, time, importlib
import numpy as np
from threadpoolctl import threadpool_limits
parops = importlib.import_module(f"pelma.{sys.argv[1]}.parops")
signal.signal(signal.SIGINT, signal.default_int_handler)
x = np.random.default_rng(0).normal(size=(150_000, 50)).astype(np.float32)
indices = np.full((len(x), 15), -1, np.int32)
distances = np.zeros((len(x), 15), np.float32)
print("ready", flush=True)
try:
    with threadpool_limits(1, user_api="blas"):
        parops.knn_search(x, indices, distances, False, 2)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print("rows written", int((indices[:, 0] >= 0).sum()))
"""


@pytest.mark.teams
def test_ctrl_c_stops_a_search(level):
    """150,000 points on two threads take tens of seconds; the signal comes
    a quarter of a second after the call starts, so the search stops with
    most rows unwritten."""
    child = Started(CHILD, args=(level,))
    assert child.readline() == "ready\n", child.stderr()
    import time

    time.sleep(0.25)
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines[0] == "interrupted", lines
    assert int(lines[1].split()[-1]) < 150_000 // 2, lines


# ---------------------------------------------------------------------------
# umap_memberships against umap-learn


def test_memberships_are_umap_learns(parops):
    umap_ = pytest.importorskip("umap.umap_")
    rng = np.random.default_rng(3)
    x = rng.normal(scale=4, size=(5, 20))[rng.integers(5, size=500)] + rng.normal(size=(500, 20))
    indices, distances, _ = search(parops, x, 14)
    knn_indices = np.ascontiguousarray(np.hstack([np.arange(500, dtype=np.int32)[:, None], indices]))
    knn_distances = np.ascontiguousarray(np.hstack([np.zeros((500, 1), np.float32), distances]))
    knn_distances[7, 1:4] = 0  # a point with duplicates: rho is its first non-zero distance
    memberships = np.empty_like(knn_distances)
    sigmas, rhos = np.empty(500, np.float32), np.empty(500, np.float32)
    parops.umap_memberships(knn_indices, knn_distances, float(knn_distances.mean()), memberships, sigmas, rhos, 3)
    their_sigmas, their_rhos = umap_.smooth_knn_dist(knn_distances, 15.0, local_connectivity=1.0)
    assert np.array_equal(rhos, their_rhos) and np.array_equal(sigmas, their_sigmas)
    _, _, vals, _ = umap_.compute_membership_strengths(knn_indices, knn_distances, their_sigmas, their_rhos)
    np.testing.assert_allclose(memberships.ravel(), vals, rtol=1e-6)
    assert (memberships[:, 0] == 0).all() and (memberships[:, 1] == 1).all()


@pytest.mark.parametrize("m", [5, 6])  # odd and even: the median is an element or the mean of two
def test_gauss_weights_are_scanpys_formula(parops, m):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 6))
    indices, distances, _ = search(parops, x, m)
    weights = np.empty_like(distances)
    sigmas_sq = np.empty(300, np.float32)
    parops.gauss_weights(indices, distances, weights, sigmas_sq, 3)
    d_sq = np.square(distances)
    expected_sq = np.median(d_sq, axis=1)
    assert np.array_equal(sigmas_sq, expected_sq)
    s = np.sqrt(expected_sq)
    rows = np.repeat(np.arange(300), m).reshape(300, m)
    num = 2 * s[rows] * s[indices]
    den = expected_sq[rows] + expected_sq[indices]
    np.testing.assert_allclose(weights, np.sqrt(num / den) * np.exp(-d_sq / den), rtol=1e-6)


# ---------------------------------------------------------------------------
# pelma.pp.neighbors beside scanpy.pp.neighbors


def mixture(cells=2000, dims=30, seed=1):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=4, size=(10, dims))
    return (centres[rng.integers(10, size=cells)] + rng.normal(size=(cells, dims))).astype(np.float32)


@pytest.fixture(scope="module")
def pair():
    import warnings

    theirs = anndata.AnnData(mixture())
    ours = theirs.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.pp.neighbors(theirs)
    pelma.pp.neighbors(ours, num_threads=2)
    return ours, theirs


def test_writes_what_scanpy_writes(pair):
    ours, theirs = pair
    assert ours.uns["neighbors"] == theirs.uns["neighbors"]
    assert list(ours.uns["neighbors"]) == list(theirs.uns["neighbors"])
    assert set(ours.obsp) == set(theirs.obsp) == {"distances", "connectivities"}
    d, c = ours.obsp["distances"], ours.obsp["connectivities"]
    assert sp.issparse(d) and d.format == "csr" and d.dtype == np.float32 and np.diff(d.indptr).tolist() == [14] * 2000
    assert sp.issparse(c) and c.format == "csr" and c.dtype == theirs.obsp["connectivities"].dtype
    assert (c != c.T).nnz == 0


def test_same_neighbours_and_distances_as_scanpy(pair):
    ours, theirs = pair
    a, b = ours.obsp["distances"], theirs.obsp["distances"]
    assert np.array_equal(np.sort(a.indices.reshape(2000, -1), 1), np.sort(b.indices.reshape(2000, -1), 1))
    a, b = a.toarray(), b.toarray()
    np.testing.assert_allclose(a, b, rtol=1e-5)


def test_connectivities_are_scanpys_for_the_same_neighbours(pair):
    from scanpy.neighbors._connectivity import gauss, umap

    ours, _ = pair
    d = ours.obsp["distances"]
    knn_indices = np.hstack([np.arange(2000)[:, None], d.indices.reshape(2000, -1)])
    knn_distances = np.hstack([np.zeros((2000, 1), np.float32), d.data.reshape(2000, -1)])
    theirs = umap(knn_indices, knn_distances, n_obs=2000, n_neighbors=15)
    mine = ours.obsp["connectivities"]
    assert np.array_equal(mine.indptr, theirs.indptr) and np.array_equal(mine.indices, theirs.indices)
    np.testing.assert_allclose(mine.toarray(), theirs.toarray(), rtol=1e-6)
    gaussian = pelma.pp.neighbors(ours, method="gauss", copy=True, num_threads=2).obsp["connectivities"]
    np.testing.assert_allclose(gaussian.toarray(), gauss(d, 15, knn=True).toarray(), rtol=1e-5)


@pytest.mark.parametrize("cells, n_neighbors, kept", [(10, 10, 10), (10, 11, 6), (7, 100, 4), (2, 15, 2)])
def test_n_neighbors_up_to_and_above_the_cells(cells, n_neighbors, kept):
    x = np.random.default_rng(0).normal(size=(cells, 3)).astype(np.float32)
    adata = anndata.AnnData(x)
    pelma.pp.neighbors(adata, n_neighbors, num_threads=1)
    assert adata.uns["neighbors"]["params"]["n_neighbors"] == kept
    d = adata.obsp["distances"]
    assert np.diff(d.indptr).tolist() == [kept - 1] * cells
    assert np.array_equal(d.indices.reshape(cells, -1), reference(x, kept - 1)[0])


def test_representation_and_keys():
    rng = np.random.default_rng(0)
    adata = anndata.AnnData(rng.normal(size=(60, 80)).astype(np.float32))
    adata.obsm["X_pca"] = rng.normal(size=(60, 10)).astype(np.float32)
    adata.obsm["other"] = rng.normal(size=(60, 4)).astype(np.float32)
    pelma.pp.neighbors(adata, 5, num_threads=1)  # X_pca: X has more than 50 variables
    assert np.array_equal(adata.obsp["distances"].indices.reshape(60, 4), reference(adata.obsm["X_pca"], 4)[0])
    pelma.pp.neighbors(adata, 5, n_pcs=3, key_added="few", num_threads=1)
    assert adata.uns["few"] == {"params": {"n_neighbors": 5, "method": "umap", "metric": "euclidean",
                                           "random_state": 0, "n_pcs": 3},
                                "connectivities_key": "few_connectivities", "distances_key": "few_distances"}
    assert np.array_equal(adata.obsp["few_distances"].indices.reshape(60, 4),
                          reference(adata.obsm["X_pca"][:, :3], 4)[0])
    copy = pelma.pp.neighbors(adata, 5, use_rep="other", metric="cosine", copy=True, num_threads=1)
    assert copy.uns["neighbors"]["params"]["use_rep"] == "other" and "other" not in adata.uns["neighbors"]["params"]
    assert np.array_equal(copy.obsp["distances"].indices.reshape(60, 4), reference(adata.obsm["other"], 4, True)[0])
    small = anndata.AnnData(sp.csr_matrix(rng.poisson(1, size=(30, 20)).astype(np.float32)))
    pelma.pp.neighbors(small, 4, num_threads=1)  # sparse X with few variables: searched directly
    assert np.array_equal(small.obsp["distances"].indices.reshape(30, 3), reference(small.X.toarray(), 3)[0])


@pytest.mark.parametrize("change, error, message", [
    (dict(), ValueError, "adata has 80 variables and no obsm['X_pca']: compute a PCA first"),
    (dict(use_rep="missing"), ValueError, "Did not find missing in `.obsm.keys()`"),
    (dict(metric="manhattan"), ValueError, "metric 'manhattan' is not offered"),
    (dict(knn=False), ValueError, "knn=False (a dense graph of all pairs) is not offered"),
    (dict(method="jaccard"), ValueError, "method must be 'umap' or 'gauss', not 'jaccard'"),
    (dict(n_neighbors=1), ValueError, "n_neighbors must be at least 2"),
    (dict(use_rep="nan"), ValueError, "obsm['nan'] holds NaN or infinite values"),
    (dict(use_rep="pcs", n_pcs=9), ValueError, "obsm['pcs'] has 4 columns, fewer than n_pcs = 9"),
    (dict(key_added=3), TypeError, "key_added must be a string or None, not int"),
])
def test_errors(change, error, message):
    rng = np.random.default_rng(0)
    adata = anndata.AnnData(rng.normal(size=(20, 80)).astype(np.float32))
    adata.obsm["nan"] = rng.normal(size=(20, 4))
    adata.obsm["nan"][3, 1] = np.nan
    adata.obsm["pcs"] = rng.normal(size=(20, 4))
    with pytest.raises(error) as raised:
        pelma.pp.neighbors(adata, **change)
    assert message in str(raised.value)
    assert "neighbors" not in adata.uns and not adata.obsp


def test_scanpy_and_pelma_steps_run_after_it():
    adata = sc.datasets.pbmc68k_reduced()
    for key in ("neighbors",):
        adata.uns.pop(key)
    adata.obsp.clear()
    pelma.pp.neighbors(adata, num_threads=2)
    pelma.tl.leiden(adata, num_threads=2)
    sc.tl.umap(adata, maxiter=10)
    sc.tl.paga(adata, groups="leiden")
    assert adata.obsm["X_umap"].shape == (700, 2) and np.isfinite(adata.obsm["X_umap"]).all()
    assert adata.obs["leiden"].nunique() > 3 and adata.uns["paga"]["connectivities"].shape[0] == adata.obs[
        "leiden"].nunique()
