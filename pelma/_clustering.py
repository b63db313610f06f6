"""Clustering: ``pelma.leiden`` and the conversions of its graph, resolutions,
memberships and neighbour tables, which pelma.distributed and pelma.tl share.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from pelma._convert import (
    _INT32_MAX,
    _UINT32_MAX,
    _bounded_integer,
    _describe,
    _integer,
    _module,
    _sparse_module,
    _threads,
    default_threads,
)


def leiden(
    adjacency: Any,
    resolution: float | Sequence[float] | npt.ArrayLike = 1.0,
    *,
    neighbors: npt.ArrayLike | None = None,
    min_cluster_size: int = 1,
    seed: int = 0,
    num_threads: int | None = None,
    symmetrize: bool = False,
    n_iterations: int = 2,
    initial_membership: npt.ArrayLike | None = None,
    algorithm: str = "parallel",
) -> npt.NDArray[np.uint32]:
    """Clusters the cells of a weighted cell-cell graph with the Leiden algorithm.

    Reads ``adjacency``, a square ``scipy.sparse`` matrix or array of any
    format whose entry (i, j) is the weight of the edge between cells i and
    j (positive, finite; the graph must be symmetric).  A self-loop A[i, i]
    counts inside cell i's cluster, as in the modularity of the matrix.
    It is converted once to CSR with float32 weights (the precision the
    clustering computes in) and int32 indices when they fit, else int64,
    each row's columns sorted.  Explicit zeros and duplicate entries are
    handled as scipy does (zeros are no edge, duplicates add up).  The input
    is never modified.

    ``resolution``: a number, or a sequence of numbers (each converted to
    float32) to cluster at several resolutions; row r of the result equals
    the call with ``resolutions[r]`` alone.  Higher resolutions give more,
    smaller clusters.

    ``algorithm``: ``"parallel"`` (the default) runs each resolution on a
    team of up to ``num_threads`` threads (one per 65,536 stored entries of
    the graph; several resolutions run side by side on that team, each
    thread serving any of them), with labels that depend only on the graph, the resolution,
    ``seed``, ``n_iterations`` and ``initial_membership``, never on the
    number of threads or the machine: local moving in rounds against the
    partition as each round began, weights and community totals summed as
    integers (each weight rounded to a multiple of 2**-k, k fixed by the
    largest weight and the number of entries; a graph with a positive weight
    below that unit raises ValueError).  ``"sequential"`` runs the Leiden
    algorithm of earlier releases on one thread per resolution (several
    resolutions side by side on ``num_threads`` threads) and gives their
    labels.  The labels of the two differ: this release's default labels
    for a given seed are not those of earlier releases.

    ``n_iterations``: how many times the Leiden algorithm runs, each run
    starting from the partition the one before found (2, as scanpy
    recommends for its igraph flavour; more runs find better partitions,
    never worse ones on a symmetric graph).  -1 repeats until three runs in
    a row (two with ``"sequential"``) each change no label or raise
    modularity by less than 1e-5, at most 50 runs.  ``initial_membership``: one integer label
    per cell (any non-negative values; equal values share a cluster) for the
    first run to start from instead of every cell alone.

    ``neighbors``: optional (cells, k) integer table, row i listing the
    nearest neighbours of cell i, closest first.  Only needed when
    ``min_cluster_size`` > 1: cells of clusters smaller than that take the
    label of their nearest neighbour in a large enough cluster (once, after
    the last run).  A table in which at least half the rows list their own
    cell first includes the cells themselves (as most kNN searches return
    it): each row drops its first entry listing its own cell, or its last
    column when it has none (a duplicate cell listed before it).

    ``min_cluster_size`` 0 and 1 both keep every cluster.

    ``seed`` fixes the random choices: the same arguments give the same
    labels on every call, level and thread count.

    Returns the labels as a new uint32 array: one label per cell, numbered
    by decreasing cluster size from 0 (clusters of equal size in the order of
    their first cell), shape (cells,) for a single resolution, or one row
    per resolution (shape (len(resolution), cells)) for a sequence.  A graph
    without cells gives an empty result, a graph without edges (or of one
    cell) every cell a cluster of its own.  A resolution at which every cell
    stays alone gives each cell a cluster of its own (before the
    ``min_cluster_size`` rule) and a RuntimeWarning naming the resolution.

    The clustering runs without the interpreter lock.  Ctrl-C stops it.

    Raises TypeError when ``adjacency`` is not a scipy.sparse matrix or array,
    holds complex values, or ``neighbors``, ``initial_membership`` or
    ``n_iterations`` are not integers; ValueError when ``adjacency`` is not
    square or not symmetric (``symmetrize=True`` uses the larger of A[i, j]
    and A[j, i] for both instead), has a weight that is not positive and
    finite; when ``neighbors`` does not have one row per cell,
    lists a cell that does not exist, or a row lists its own cell (other
    than the entry dropped above); when ``min_cluster_size`` > 1 without
    ``neighbors``; when ``initial_membership`` does not have one
    non-negative label per cell; when ``n_iterations`` is neither -1 nor at
    least 1; for an ``algorithm`` other than "parallel" and "sequential";
    and for a negative or non-finite resolution.
    """
    # One piece: most of its length is the documentation; the body is one straight line of argument checks, the
    # conversion of the graph and one compiled call, in the order the documented errors are raised.
    module = _module("leiden")
    parallel = _algorithm(algorithm)
    data, indices, indptr, num_cells = _graph(adjacency, symmetrize)
    scalar = np.ndim(resolution) == 0
    resolutions = _resolutions(resolution)
    # 0 keeps every cluster, as 1 does; the compiled functions would then also
    # number label values no cell carries, leaving gaps in the labels.
    min_size = max(1, _bounded_integer(min_cluster_size, "min_cluster_size", 0, _UINT32_MAX))
    seed = _bounded_integer(seed, "seed", 0, 2**64 - 1)
    team = _threads(num_threads)
    iterations = _iterations(n_iterations)
    membership = _membership(initial_membership, num_cells)
    table = _neighbor_table(neighbors, num_cells)
    if table is None and min_size > 1:
        raise ValueError(
            f"min_cluster_size = {min_size} needs neighbors (one row per cell listing its nearest neighbours) "
            "to move the cells of smaller clusters"
        )

    labels = np.empty((resolutions.size, num_cells), np.uint32)
    if num_cells:
        found = np.empty(resolutions.size, np.uint32)
        alone = np.zeros(resolutions.size, np.uint8)
        too_large, self_neighbors = _cluster(
            module, parallel, data, indices, indptr, table, membership, labels, found, alone, resolutions, iterations,
            min_size, seed, team
        )
        if too_large or self_neighbors:  # the table was checked above: should never happen
            raise RuntimeError("the clustering met a bad entry of neighbors; its labels are incomplete")
        _warn_alone(alone, resolutions, indptr[-1] > 0)
        _number_by_size(labels)
    return labels[0] if scalar else labels


def _algorithm(algorithm: Any) -> bool:
    """True for "parallel", False for "sequential"; ValueError otherwise."""
    if algorithm == "parallel" or algorithm == "sequential":
        return bool(algorithm == "parallel")
    raise ValueError(f"algorithm must be 'parallel' or 'sequential', got {algorithm!r}")


def _cluster(module: Any, parallel: bool, data: np.ndarray, indices: np.ndarray, indptr: np.ndarray,
             table: np.ndarray | None, membership: np.ndarray | None, labels: np.ndarray, found: np.ndarray,
             alone: np.ndarray, resolutions: np.ndarray, iterations: int, min_size: int, seed: int,
             threads: int) -> tuple[bool, bool]:
    """The compiled call of either algorithm: the parallel one with each resolution on a team sized by the
    graph's entries (at most ``threads``), the sequential one with a resolution per thread."""
    if parallel:
        from pelma._levels import team_for_work

        team = team_for_work("cluster_edges", int(indptr[-1]), threads)
        too_large, self_neighbors = module.leiden_parallel(data, indices, indptr, table, membership, labels, found,
                                                           alone, resolutions, iterations, min_size, seed, team, False)
    else:
        too_large, self_neighbors = module.leiden_iterations(data, indices, indptr, table, membership, labels, found,
                                                             alone, resolutions, iterations, min_size, seed, threads,
                                                             False)
    return bool(too_large), bool(self_neighbors)


def _iterations(n_iterations: Any) -> int:
    value = _integer(n_iterations, "n_iterations")
    if value == 0 or value < -1:
        raise ValueError(f"n_iterations must be -1 (until the passes settle) or at least 1, got {value}")
    return min(value, 2**63 - 1)


def _membership(initial_membership: Any, num_cells: int) -> np.ndarray | None:
    """The membership as uint32 labels below num_cells (equal values kept equal)."""
    if initial_membership is None:
        return None
    values = np.asarray(initial_membership)
    if values.ndim != 1 or values.shape[0] != num_cells:
        raise ValueError(
            f"initial_membership must hold one label per cell ({num_cells}), got shape {values.shape}"
        )
    if values.size and values.dtype.kind not in "iu":
        raise TypeError(f"initial_membership must be integers, got {values.dtype}")
    if values.size and values.dtype.kind == "i" and values.min() < 0:
        cell = int(np.argmax(values < 0))
        raise ValueError(f"initial_membership must be non-negative, got {values[cell]} for cell {cell}")
    _, inverse = np.unique(values, return_inverse=True)
    return np.ascontiguousarray(inverse.reshape(-1), dtype=np.uint32)


def _warn_alone(alone: np.ndarray, resolutions: np.ndarray, has_edges: bool) -> None:
    """A RuntimeWarning for every resolution at which every cell stayed alone (on a graph with edges)."""
    if not has_edges:
        return
    import warnings

    for r in np.flatnonzero(alone).tolist():
        value = float(resolutions[r])
        hint = "; consider decreasing resolution" if value > 1.0 else ""
        warnings.warn(
            f"every cell ended up in a cluster by itself at resolution {value!r}: each cell is labelled as its "
            f"own cluster{hint}",
            RuntimeWarning,
            stacklevel=3,
        )


def _number_by_size(labels: np.ndarray) -> None:
    """Renumbers each row of consecutive labels in place: 0 for the largest cluster, ties in the order
    of their first cell."""
    for row in labels:
        if not row.size:
            continue
        sizes = np.bincount(row)
        first = np.full(sizes.size, row.size, np.int64)
        np.minimum.at(first, row, np.arange(row.size))
        order = np.lexsort((first, -sizes))
        rank = np.empty(sizes.size, np.uint32)
        rank[order] = np.arange(sizes.size, dtype=np.uint32)
        np.take(rank, row, out=row)




def _graph(adjacency: Any, symmetrize: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """(float32 data, indices, indptr, cells) of a checked symmetric CSR graph, each row's columns sorted
    but for a self-loop, which comes first in its row (where the compiled functions look for it)."""
    sparse = _sparse_module()
    if not sparse.issparse(adjacency):
        raise TypeError(
            f"adjacency must be a scipy.sparse matrix or array (any format), got {_describe(adjacency)}; "
            "a dense array can be converted with scipy.sparse.csr_array(a)"
        )
    shape = adjacency.shape
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"adjacency must be square (cells by cells), got shape {shape}")
    if adjacency.dtype.kind not in "biuf":
        raise TypeError(f"adjacency must hold real weights, got {adjacency.dtype}")
    num_cells = int(shape[0])

    csr = adjacency.tocsr()
    owned = csr is not adjacency
    if not csr.has_canonical_format:
        # Sorting a malformed CSR (indptr decreasing, an index out of range)
        # fails inside scipy with an unhelpful error: check its structure
        # first (ValueError).
        csr.check_format(full_check=True)
        csr = csr.copy() if not owned else csr
        owned = True
        csr.sum_duplicates()
    if csr.nnz and not np.all(csr.data != 0):
        csr = csr.copy() if not owned else csr
        owned = True
        csr.eliminate_zeros()

    weights = csr.data
    good = weights > 0
    if weights.dtype.kind == "f":
        good &= np.isfinite(weights)
    if not good.all():
        position = int(np.argmin(good))
        row, column = _entry_at(csr, position)
        raise ValueError(
            f"adjacency weights must be positive and finite, got A[{row}, {column}] = {weights[position]}"
        )
    data, indices, indptr = _clustering_arrays(csr, num_cells)
    if num_cells:
        position = _module("leiden").first_asymmetric_entry(data, indices, indptr, default_threads())
        if position >= 0:
            if not symmetrize:
                i, j = _entry_at(csr, position)
                raise ValueError(
                    f"adjacency must be symmetric (an undirected graph), but A[{i}, {j}] = {csr[i, j]} and "
                    f"A[{j}, {i}] = {csr[j, i]}; symmetrize=True uses the larger weight for both directions"
                )
            csr = csr.maximum(csr.T).tocsr()
            csr.sum_duplicates()
            data, indices, indptr = _clustering_arrays(csr, num_cells)
        if csr.diagonal().any():
            data, indices = _loops_first(data, indices, indptr)
    return data, indices, indptr, num_cells


def _loops_first(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The entries with every self-loop moved to the start of its row (the other columns in order)."""
    rows = np.repeat(np.arange(indptr.size - 1), np.diff(indptr))
    order = np.lexsort((indices != rows, rows))
    return np.ascontiguousarray(data[order]), np.ascontiguousarray(indices[order])


def _clustering_arrays(csr: Any, num_cells: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """float32 weights (converted once) and int32 or int64 indices of a checked canonical CSR graph."""
    data = np.require(csr.data, np.float32, ["C", "W"])
    if data.size and not data.min() > 0:
        position = int(np.argmin(data))
        row, column = _entry_at(csr, position)
        raise ValueError(
            f"adjacency weight A[{row}, {column}] = {csr.data[position]} is too small for float32, "
            "the precision the clustering computes in"
        )
    index_type = np.int32 if num_cells <= _INT32_MAX and csr.nnz <= _INT32_MAX else np.int64
    indices = np.require(csr.indices, index_type, ["C", "W"])
    indptr = np.require(csr.indptr, index_type, ["C", "W"])
    return data, indices, indptr


def _entry_at(csr: Any, position: int) -> tuple[int, int]:
    row = int(np.searchsorted(csr.indptr, position, side="right")) - 1
    return row, int(csr.indices[position])


def _resolutions(resolution: Any) -> np.ndarray:
    values = np.asarray(resolution)
    if values.ndim > 1:
        raise ValueError(f"resolution must be a number or a sequence of numbers, got shape {values.shape}")
    values = values.reshape(-1)
    if values.size and values.dtype.kind not in "biuf":
        raise TypeError(f"resolution must be a number or a sequence of numbers, got {values.dtype}")
    result = np.ascontiguousarray(values, dtype=np.float32)
    for value in values.tolist():
        if not math.isfinite(value) or value < 0:
            raise ValueError(f"resolution must be finite and non-negative, got {value}")
    return result


def _neighbor_table(neighbors: Any, num_cells: int) -> np.ndarray | None:
    """The table as uint32 without the cells themselves (see leiden), checked."""
    if neighbors is None:
        return None
    table = np.asarray(neighbors)
    if table.ndim != 2:
        raise ValueError(f"neighbors must be a 2-D array (cells, k), got shape {table.shape}")
    if table.shape[0] != num_cells:
        raise ValueError(f"neighbors must have one row per cell: got {table.shape[0]} rows for {num_cells} cells")
    if table.dtype.kind not in "iu" and table.size:
        raise TypeError(f"neighbors must be integers, got {table.dtype}")
    if table.size == 0:
        return np.zeros(table.shape, np.uint32)
    bad = (table < 0) | (table >= num_cells)
    if bad.any():
        i, j = np.unravel_index(int(np.argmax(bad)), table.shape)
        raise ValueError(f"neighbors[{i}, {j}] = {table[i, j]} is not a cell index in [0, {num_cells})")
    cells = np.arange(num_cells)
    own = table == cells[:, None]
    # Column numbers of the caller's table, for messages.
    columns = np.broadcast_to(np.arange(table.shape[1]), table.shape)
    if 2 * np.count_nonzero(own[:, 0]) >= num_cells:
        # Self-including (a kNN search that lists each cell among its own
        # neighbours): each row drops its first own entry; a row without one
        # (an identical cell listed in its place) drops its last column.
        listed = own.any(axis=1)
        dropped = np.where(listed, np.argmax(own, axis=1), table.shape[1] - 1)
        keep = np.ones(table.shape, bool)
        keep[cells, dropped] = False
        shape = (num_cells, table.shape[1] - 1)
        table, own, columns = table[keep].reshape(shape), own[keep].reshape(shape), columns[keep].reshape(shape)
    if own.any():
        i, j = np.unravel_index(int(np.argmax(own)), own.shape)
        raise ValueError(
            f"neighbors row {i} lists cell {i} as its own neighbour (column {columns[i, j]}); a table may list "
            "each cell itself once, as the first entry of at least half the rows (then it is dropped)"
        )
    return np.ascontiguousarray(table, dtype=np.uint32)
