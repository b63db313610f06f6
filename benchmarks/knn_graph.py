"""Synthetic single-cell style k-nearest-neighbour graphs for the clustering benchmark.

Cells are drawn from a Gaussian mixture (30 clusters in 10 dimensions), the
k = 15 nearest neighbours of every cell are found with ``scipy.spatial.cKDTree``
and each edge gets a Gaussian-kernel weight of its length,

    w_ij = exp(-d_ij^2 / (sigma_i * sigma_j)),

where sigma_i is the distance from cell i to its k-th neighbour (an adaptive
bandwidth, as is common practice for single-cell neighbourhood graphs).  The
directed kNN relation is symmetrised as a union (an edge exists if j is among
the neighbours of i or i among those of j), both directions carry the same
weight and there are no self loops.

The result is a CSR matrix (float32 ``data``, int32 ``indices``/``indptr``)
holding both directions of every undirected edge, plus the (n, k) uint32 table
of each cell's k nearest neighbours (closest first).  Graphs are cached under
``benchmarks/.cache/knn_<n>.npz`` and rebuilt only when the generator
parameters change.

Run as a script to build (or just load) graphs and print their statistics:

    python benchmarks/knn_graph.py --sizes 100000 1000000
"""

from __future__ import annotations

import argparse
import json
import os
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from scipy.spatial import cKDTree

CACHE_DIR = Path(__file__).resolve().parent / ".cache"

# Generator parameters.  Changing any of them invalidates the cache.
PARAMS = {
    "version": 1,
    "n_clusters": 30,
    "n_dims": 10,
    "k": 15,
    # Cluster centres ~ N(0, center_scale^2 I); each cluster is an isotropic
    # Gaussian whose standard deviation is drawn uniformly from spread_range.
    "center_scale": 1.3,
    "spread_range": [0.7, 1.3],
    # Relative cluster sizes are drawn uniformly from this range.
    "size_range": [0.5, 1.5],
    "seed": 20240601,
}


def make_points(n: int, params: dict = PARAMS) -> tuple[np.ndarray, np.ndarray]:
    """Draw ``n`` points from the Gaussian mixture; returns (points, true labels)."""
    rng = np.random.default_rng(params["seed"])
    c, d = params["n_clusters"], params["n_dims"]
    centers = rng.normal(scale=params["center_scale"], size=(c, d))
    spreads = rng.uniform(*params["spread_range"], size=c)
    sizes = rng.uniform(*params["size_range"], size=c)
    labels = rng.choice(c, size=n, p=sizes / sizes.sum())
    points = rng.standard_normal(size=(n, d))
    points *= spreads[labels, None]
    points += centers[labels]
    return points, labels.astype(np.int32)


def knn(points: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """k nearest neighbours of every point, excluding the point itself.

    Returns (distances float64 (n, k), neighbour indices int64 (n, k)), closest first.
    """
    n = points.shape[0]
    tree = cKDTree(points)
    dist, idx = tree.query(points, k=k + 1, workers=-1)
    # Drop the point itself; if it is not among the k+1 results (exact duplicates
    # can push it out) drop the farthest result instead.
    drop = idx == np.arange(n)[:, None]
    no_self = ~drop.any(axis=1)
    drop[no_self, -1] = True
    # A row could in principle list itself twice only with duplicate indices,
    # which cKDTree never returns, so exactly one entry per row is dropped.
    keep = ~drop
    return dist[keep].reshape(n, k), idx[keep].reshape(n, k)


def symmetric_graph(dist: np.ndarray, idx: np.ndarray):
    """Union-symmetrised Gaussian-kernel weighted graph as CSR (both directions)."""
    n, k = idx.shape
    sigma = dist[:, -1].copy()
    sigma[sigma <= 0] = np.finfo(np.float64).tiny
    rows = np.repeat(np.arange(n, dtype=np.int64), k)
    cols = idx.reshape(-1).astype(np.int64)
    d2 = dist.reshape(-1) ** 2
    w = np.exp(-d2 / (sigma[rows] * sigma[cols]))
    # Canonical undirected key (min, max): an edge listed from both ends keeps
    # the weight of its first occurrence, so both directions get one weight.
    lo = np.minimum(rows, cols)
    hi = np.maximum(rows, cols)
    del rows, cols, d2
    key = lo * n + hi
    del lo, hi
    key, first = np.unique(key, return_index=True)
    w = w[first].astype(np.float32)
    del first
    lo = key // n
    hi = key - lo * n
    del key
    self_loop = lo == hi
    if self_loop.any():
        lo, hi, w = lo[~self_loop], hi[~self_loop], w[~self_loop]
    n_edges = lo.size
    a = sp.csr_matrix(
        (np.concatenate([w, w]), (np.concatenate([lo, hi]), np.concatenate([hi, lo]))),
        shape=(n, n),
    )
    a.sort_indices()
    return (
        a.data.astype(np.float32, copy=False),
        a.indices.astype(np.int32, copy=False),
        a.indptr.astype(np.int32, copy=False),
        n_edges,
    )


def build_graph(n: int, params: dict = PARAMS, verbose: bool = True) -> dict:
    t0 = time.perf_counter()
    points, truth = make_points(n, params)
    t1 = time.perf_counter()
    dist, idx = knn(points, params["k"])
    del points
    t2 = time.perf_counter()
    data, indices, indptr, n_edges = symmetric_graph(dist, idx)
    t3 = time.perf_counter()
    if verbose:
        print(
            f"[knn_graph] n={n}: points {t1 - t0:.1f}s, kNN {t2 - t1:.1f}s, "
            f"symmetrise {t3 - t2:.1f}s, {n_edges} undirected edges",
            flush=True,
        )
    return {
        "data": data,
        "indices": indices,
        "indptr": indptr,
        "neighbors": idx.astype(np.uint32),
        "truth": truth,
        "n_edges": n_edges,
        "build_seconds": t3 - t0,
    }


def cache_path(n: int) -> Path:
    return CACHE_DIR / f"knn_{n}.npz"


def load_graph(n: int, params: dict = PARAMS, verbose: bool = True) -> dict:
    """Load the cached graph of ``n`` cells, building and caching it if needed.

    Returns a dict with ``data`` (float32), ``indices``/``indptr`` (int32),
    ``neighbors`` (uint32, (n, k)), ``truth`` (int32 generating cluster of each
    cell) and ``n_edges`` (number of undirected edges).
    """
    path = cache_path(n)
    tag = json.dumps(params, sort_keys=True)
    if path.exists():
        with np.load(path) as z:
            if str(z["params"]) == tag:
                g = {name: z[name] for name in ("data", "indices", "indptr", "neighbors", "truth")}
                g["n_edges"] = int(z["n_edges"])
                return g
        if verbose:
            print(f"[knn_graph] {path.name}: parameters changed, rebuilding", flush=True)
    g = build_graph(n, params, verbose)
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f"{path.stem}.{os.getpid()}.tmp.npz")
    np.savez(
        tmp,
        data=g["data"],
        indices=g["indices"],
        indptr=g["indptr"],
        neighbors=g["neighbors"],
        truth=g["truth"],
        n_edges=np.int64(g["n_edges"]),
        params=np.array(tag),
    )
    os.replace(tmp, path)
    return g


def modularity(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray, labels: np.ndarray,
               resolution: float = 1.0) -> float:
    """Weighted modularity of ``labels`` on a symmetric CSR graph (both directions stored).

    Q = (1/2m) sum_ij (A_ij - resolution * k_i k_j / 2m) delta(c_i, c_j)
      = sum_c [ in_c / 2m - resolution * (K_c / 2m)^2 ]
    where 2m = sum_ij A_ij, k_i = sum_j A_ij, in_c = sum of A_ij with i, j in c
    and K_c = sum of k_i over c.
    """
    labels = np.asarray(labels).astype(np.int64, copy=False)
    n = indptr.size - 1
    if labels.shape != (n,):
        raise ValueError(f"labels must have shape ({n},), got {labels.shape}")
    w = data.astype(np.float64)
    two_m = w.sum()
    degree = np.add.reduceat(w, indptr[:-1]) if w.size else np.zeros(n)
    degree[np.diff(indptr) == 0] = 0.0  # reduceat quirk for empty rows
    row_label = np.repeat(labels, np.diff(indptr))
    internal = w[row_label == labels[indices]].sum()
    _, dense = np.unique(labels, return_inverse=True)
    k_c = np.bincount(dense, weights=degree)
    return float(internal / two_m - resolution * np.sum((k_c / two_m) ** 2))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--rebuild", action="store_true", help="ignore the cache")
    args = ap.parse_args()
    for n in args.sizes:
        if args.rebuild and cache_path(n).exists():
            cache_path(n).unlink()
        t0 = time.perf_counter()
        g = load_graph(n)
        t1 = time.perf_counter()
        q_truth = modularity(g["data"], g["indices"], g["indptr"], g["truth"])
        print(
            f"n={n}: {g['n_edges']} undirected edges ({g['data'].size} stored), "
            f"k={g['neighbors'].shape[1]}, mean degree {g['data'].size / n:.2f}, "
            f"weights [{g['data'].min():.3f}, {g['data'].max():.3f}], "
            f"modularity of the generating clusters {q_truth:.4f}, ready in {t1 - t0:.1f}s",
            flush=True,
        )


if __name__ == "__main__":
    main()
