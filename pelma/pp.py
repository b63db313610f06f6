"""Preprocessing steps on ``anndata.AnnData`` objects, for scanpy pipelines.

``pelma.pp.neighbors(adata)`` computes the cells' neighbourhood graph as
``scanpy.pp.neighbors(adata)`` does and writes it where scanpy writes it
(``adata.obsp["distances"]``, ``adata.obsp["connectivities"]``,
``adata.uns["neighbors"]``), so that ``scanpy.tl.umap``, ``scanpy.tl.leiden``,
``scanpy.tl.paga`` and ``pelma.tl.leiden`` run after it.  The search is exact
(``parops.knn_search`` on every core); the connectivities are UMAP's fuzzy
simplicial set or scanpy's Gaussian kernel.  scanpy itself is not needed
(nor imported): anndata, scipy and threadpoolctl are.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["neighbors"]

# Data matrices with at most this many variables are searched directly when
# no representation is named (scanpy's settings.N_PCS).
_SMALL_X = 50
_METRICS = ("euclidean", "cosine")
_METHODS = ("umap", "gauss")


def _representation(adata: Any, use_rep: str | None, n_pcs: int | None) -> tuple[Any, str]:
    """The matrix scanpy's neighbours step would search, and its name for
    messages: ``use_rep`` (an ``obsm`` key or "X") when given, else ``X``
    when it has at most 50 variables (or ``n_pcs=0``), else ``obsm["X_pca"]``;
    the first ``n_pcs`` columns of an ``obsm`` matrix."""
    if use_rep is None and n_pcs == 0:
        use_rep = "X"
    if use_rep is None:
        if adata.n_vars <= _SMALL_X:
            return adata.X, "X"
        if "X_pca" not in adata.obsm:
            raise ValueError(f"adata has {adata.n_vars} variables and no obsm['X_pca']: compute a PCA first "
                             "(scanpy.pp.pca), or name the representation to search with use_rep "
                             "(use_rep='X' searches all variables)")
        use_rep = "X_pca"
    if use_rep == "X" and "X" not in adata.obsm:
        return adata.X, "X"
    if use_rep not in adata.obsm:
        raise ValueError(f"Did not find {use_rep} in `.obsm.keys()`. You need to compute it first.")
    x = adata.obsm[use_rep]
    if n_pcs is not None:
        if n_pcs > x.shape[1]:
            raise ValueError(f"obsm[{use_rep!r}] has {x.shape[1]} columns, fewer than n_pcs = {n_pcs}")
        x = x[:, :n_pcs]
    return x, f"obsm[{use_rep!r}]"


def _dense_float32(x: Any, name: str) -> npt.NDArray[np.float32]:
    """``x`` as a C-contiguous float32 matrix (a sparse matrix made dense)."""
    import scipy.sparse

    if scipy.sparse.issparse(x):
        x = getattr(x, "toarray")()
    x = np.asarray(x)
    if x.ndim != 2:
        raise ValueError(f"{name} has {x.ndim} dimensions, expected a cells x features matrix")
    if x.dtype.kind not in "fiub":
        raise TypeError(f"{name} has dtype {x.dtype}, expected numbers")
    return np.ascontiguousarray(x, dtype=np.float32)


def _knn(x: npt.NDArray[np.float32], others: int, cosine: bool, threads: int
         ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
    """Each row's ``others`` nearest other rows and their distances, nearest
    first, run with one BLAS thread per worker of the team."""
    from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]

    from pelma import _levels

    n = x.shape[0]
    indices = np.empty((n, others), dtype=np.int32)
    distances = np.empty((n, others), dtype=np.float32)
    with threadpool_limits(1, user_api="blas"):
        done = _levels.module("parops").knn_search(x, indices, distances, cosine, threads)
    if done is None:  # Ctrl-C: the pending signal raises at the next check, or here
        raise KeyboardInterrupt
    return indices, distances


def _umap_connectivities(knn_indices: npt.NDArray[np.int32], knn_distances: npt.NDArray[np.float32],
                         threads: int) -> Any:
    """UMAP's fuzzy simplicial set of a neighbour table whose column 0 is the
    cell itself: memberships per cell (compiled, in parallel), then the fuzzy
    union A + A.T - A * A.T in single precision, as umap-learn computes it."""
    import scipy.sparse

    from pelma import _levels

    n, k = knn_indices.shape
    memberships = np.empty((n, k), dtype=np.float32)
    sigmas = np.empty(n, dtype=np.float32)
    rhos = np.empty(n, dtype=np.float32)
    finite = knn_distances[np.isfinite(knn_distances)]
    mean = float(finite.mean(dtype=np.float64)) if finite.size else 0.0
    _levels.module("parops").umap_memberships(knn_indices, knn_distances, mean, memberships, sigmas, rhos, threads)
    indptr = np.arange(0, n * k + 1, k, dtype=np.int64)
    directed = scipy.sparse.csr_matrix((memberships.ravel(), knn_indices.ravel(), indptr), shape=(n, n))
    directed.eliminate_zeros()
    directed.sort_indices()
    transposed = directed.T.tocsr()
    union = (directed + transposed - directed.multiply(transposed)).tocsr()
    union.eliminate_zeros()
    union.sort_indices()
    return union


def _gauss_connectivities(indices: npt.NDArray[np.int32], distances: npt.NDArray[np.float32], threads: int) -> Any:
    """scanpy's Gaussian kernel over the kNN distances (self excluded): the
    weights of each cell's edges in parops (in parallel), every edge then
    also stored in the other direction (the weights are symmetric)."""
    import scipy.sparse

    from pelma import _levels

    n, k = indices.shape
    weights = np.empty((n, k), dtype=np.float32)
    sigmas_sq = np.empty(n, dtype=np.float32)
    _levels.module("parops").gauss_weights(indices, distances, weights, sigmas_sq, threads)
    directed = scipy.sparse.csr_matrix((weights.ravel(), indices.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    return directed.maximum(directed.T).tocsr()


def neighbors(
    adata: Any,
    n_neighbors: int = 15,
    n_pcs: int | None = None,
    *,
    use_rep: str | None = None,
    knn: bool = True,
    method: str = "umap",
    metric: str = "euclidean",
    random_state: Any = 0,
    key_added: str | None = None,
    copy: bool = False,
    num_threads: int | None = None,
) -> Any:
    """Computes the cells' neighbourhood graph as ``scanpy.pp.neighbors``
    does, with an exact search on every core, and writes it where scanpy does.

    The cells are searched in ``use_rep`` (an ``adata.obsm`` key, or "X");
    by default in ``adata.X`` when it has at most 50 variables (or
    ``n_pcs=0``), else in ``adata.obsm["X_pca"]``; without ``X_pca`` a
    ValueError says to compute a PCA first (scanpy would compute one itself).
    ``n_pcs``: the first columns of an ``obsm`` representation to use.  The
    representation is searched as float32 (distances in double precision
    from those values).

    ``n_neighbors`` (at least 2) counts the cell itself, as in scanpy; above
    the number of cells it becomes ``1 + n_obs // 2``.  The neighbours are
    the exact ``n_neighbors - 1`` nearest other cells by ``metric``
    ("euclidean", or "cosine": 1 - cosine similarity, 1 beside an all-zero
    row), equal distances in cell order.  ``method`` "umap" gives UMAP's
    fuzzy simplicial set (umap-learn's bandwidths and fuzzy union), "gauss"
    scanpy's Gaussian kernel.  ``knn=False`` (scanpy's dense all-pairs
    graph) raises ValueError.  ``random_state`` is recorded only: the
    search has no randomness.

    Writes ``adata.obsp["distances"]`` (float32 CSR, each cell's
    ``n_neighbors - 1`` neighbours), ``adata.obsp["connectivities"]``
    (float32 CSR, symmetric) and ``adata.uns["neighbors"]`` =
    ``{"params": {"n_neighbors", "method", "metric", "random_state", ...},
    "connectivities_key", "distances_key"}``; with ``key_added`` the keys
    are ``key_added``, ``f"{key_added}_distances"`` and
    ``f"{key_added}_connectivities"``.  Returns None, or the changed copy
    with ``copy=True``.  ``num_threads``: the team (default: every core this
    process may use).  Ctrl-C stops the search.
    """
    import scipy.sparse

    from pelma._convert import _integer, _threads

    if not knn:
        raise ValueError("pelma.pp.neighbors computes k-nearest-neighbour graphs: knn=False (a dense graph of "
                         "all pairs) is not offered")
    if method not in _METHODS:
        raise ValueError(f"method must be 'umap' or 'gauss', not {method!r}")
    if metric not in _METRICS:
        raise ValueError(f"metric {metric!r} is not offered: pelma.pp.neighbors searches by 'euclidean' or "
                         "'cosine'")
    n_neighbors = _integer(n_neighbors, "n_neighbors")
    if n_neighbors < 2:
        raise ValueError(f"n_neighbors must be at least 2 (it counts the cell itself), got {n_neighbors}")
    if n_pcs is not None:
        n_pcs = _integer(n_pcs, "n_pcs")
        if n_pcs < 0:
            raise ValueError(f"n_pcs must not be negative, got {n_pcs}")
    if key_added is not None and not isinstance(key_added, str):
        raise TypeError(f"key_added must be a string or None, not {type(key_added).__name__}")
    threads = _threads(num_threads)
    adata = adata.copy() if copy else adata
    x, name = _representation(adata, use_rep, n_pcs)
    x = _dense_float32(x, name)
    cells = x.shape[0]
    if cells < 2:
        raise ValueError(f"{name} has {cells} cell{'s' if cells != 1 else ''}: a neighbour graph needs at least 2")
    if n_neighbors > cells:
        n_neighbors = 1 + int(0.5 * cells)
    if not np.isfinite(x).all():
        raise ValueError(f"{name} holds NaN or infinite values: the distances would be undefined")

    indices, distances = _knn(x, n_neighbors - 1, metric == "cosine", threads)
    k = n_neighbors - 1
    distance_graph = scipy.sparse.csr_matrix(
        (distances.ravel(), indices.ravel(), np.arange(0, cells * k + 1, k)), shape=(cells, cells))
    if method == "umap":
        self_column = np.arange(cells, dtype=np.int32)[:, None]
        knn_indices = np.ascontiguousarray(np.hstack([self_column, indices]))
        knn_distances = np.ascontiguousarray(np.hstack([np.zeros((cells, 1), np.float32), distances]))
        connectivities = _umap_connectivities(knn_indices, knn_distances, threads)
    else:
        connectivities = _gauss_connectivities(indices, distances, threads)

    key = key_added or "neighbors"
    prefix = "" if key_added is None else f"{key_added}_"
    params: dict[str, Any] = {"n_neighbors": n_neighbors, "method": method, "metric": metric,
                              "random_state": random_state}
    if use_rep is not None:
        params["use_rep"] = use_rep
    if n_pcs is not None:
        params["n_pcs"] = n_pcs
    adata.uns[key] = {"params": params, "connectivities_key": f"{prefix}connectivities",
                      "distances_key": f"{prefix}distances"}
    adata.obsp[f"{prefix}distances"] = distance_graph
    adata.obsp[f"{prefix}connectivities"] = connectivities
    return adata if copy else None
