"""A short tour of pelma on synthetic single-cell-like data.

1. Count cluster labels of a few million cells with parops (and numpy beside it).
2. Cluster the cells of a k-nearest-neighbour graph with leiden.
"""
import importlib
import os
import time

import numpy as np
from scipy.spatial import cKDTree
import scipy.sparse as sp

import pelma

LEVEL = pelma.best_level()
parops = importlib.import_module(f"pelma.{LEVEL}.parops")
leiden = importlib.import_module(f"pelma.{LEVEL}.leiden")
THREADS = os.cpu_count() or 1


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def counting(num_cells=5_000_000, num_labels=1_000):
    rng = np.random.default_rng(0)
    labels = rng.integers(0, num_labels, num_cells, dtype=np.int32)
    counts = np.empty(num_labels, np.uint32)
    ours = best_of(lambda: parops.bin_count(labels, counts, THREADS))
    theirs = best_of(lambda: np.bincount(labels, minlength=num_labels))
    assert (counts == np.bincount(labels, minlength=num_labels)).all()
    print(f"bin_count of {num_cells:,} labels into {num_labels:,} bins on {THREADS} threads")
    print(f"  largest bins: {np.sort(counts)[-3:][::-1].tolist()}, total {int(counts.sum()):,}")
    print(f"  pelma {ours * 1e3:.1f} ms, numpy.bincount {theirs * 1e3:.1f} ms ({theirs / ours:.1f}x)")


def knn_graph(num_cells, k=15, clusters=20, dims=10, seed=0):
    """Symmetric kNN graph of cells drawn from a Gaussian mixture, Gaussian-kernel weights."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=4.0, size=(clusters, dims))
    points = centres[rng.integers(0, clusters, num_cells)] + rng.normal(size=(num_cells, dims))
    distances, neighbors = cKDTree(points).query(points, k + 1, workers=-1)
    distances, neighbors = distances[:, 1:], neighbors[:, 1:]
    sigma = np.median(distances[:, -1])
    weights = np.exp(-((distances / sigma) ** 2)).astype(np.float32)
    rows = np.repeat(np.arange(num_cells), k)
    graph = sp.csr_matrix((weights.ravel(), (rows, neighbors.ravel())), shape=(num_cells, num_cells))
    graph = graph.maximum(graph.T).tocsr()
    return graph, neighbors.astype(np.uint32)


def modularity(graph, labels):
    degrees = np.asarray(graph.sum(axis=1)).ravel()
    two_m = degrees.sum()
    coo = graph.tocoo()
    inside = coo.data[labels[coo.row] == labels[coo.col]].sum()
    totals = np.bincount(labels, degrees)
    return inside / two_m - np.sum(totals**2) / two_m**2


def clustering(num_cells=100_000):
    t0 = time.perf_counter()
    graph, neighbors = knn_graph(num_cells)
    print(f"\nkNN graph of {num_cells:,} cells, {graph.nnz // 2:,} edges built in {time.perf_counter() - t0:.1f} s")
    labels = np.empty(num_cells, np.uint32)
    t0 = time.perf_counter()
    found, too_large, self_neighbors = leiden.leiden(
        graph.data.astype(np.float32), graph.indices.astype(np.int32), graph.indptr.astype(np.int32),
        neighbors, labels, 1.0, 10, 42, False)
    elapsed = time.perf_counter() - t0
    assert not (too_large or self_neighbors)
    sizes = np.bincount(labels)
    print(f"leiden (resolution 1.0, seed 42): {found} clusters in {elapsed:.2f} s, "
          f"modularity {modularity(graph, labels):.4f}")
    print(f"  cluster sizes: smallest {sizes.min():,}, largest {sizes.max():,}")


if __name__ == "__main__":
    print(f"pelma level {LEVEL}")
    counting()
    clustering()
