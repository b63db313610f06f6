"""User-facing functions over the compiled modules.

Every function here allocates and returns its result, picks the compiled
level once per process, and converts its arguments to what the compiled
variant needs when nothing that matters is lost (narrower integer dtypes are
widened, 64-bit indices narrowed only when every value fits, weights cast to
float32 for clustering).  Arguments that cannot be used raise TypeError (wrong
kind of object or dtype) or ValueError (wrong shape or values) naming the
argument; nothing is written before that.

``num_threads=None`` means every core this process may run on
(``os.sched_getaffinity``); an explicit value must be at least 1.
"""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Sequence
from types import ModuleType
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from pelma import _levels


__all__ = [
    "bincount",
    "concatenate",
    "default_threads",
    "greater_equal",
    "has_zero_column",
    "hstack",
    "leiden",
    "level",
    "row_nnz",
    "rows_with_nnz_at_least",
    "rows_with_sum_at_least",
    "read_csr",
    "read_datasets",
    "read_h5ad",
    "set_level",
    "subset_csr",
    "take",
    "vstack",
]

_UINT32_MAX = 2**32 - 1
_INT32_MAX = 2**31 - 1

# --------------------------------------------------------------------------
# Level and threads


def level() -> str:
    """Name of the compiled level the functions of this module use.

    The best level the processor supports (``pelma.best_level()``) unless
    ``set_level`` chose another.
    """
    return _levels.current()


def set_level(name: str | None) -> None:
    """Makes the functions of this module use compiled level ``name``
    ("x86_64_v2" or "x86_64_v4"); ``None`` returns to the best level.

    Raises ValueError for an unknown name or a level this processor cannot
    run.  Results are identical on every level; only the speed differs.
    """
    _levels.choose(name)


def _module(name: str) -> ModuleType:
    return _levels.module(name)


def default_threads() -> int:
    """Number of cores this process may run on (``len(os.sched_getaffinity(0))``):
    the team size used when a function's ``num_threads`` is None."""
    return _levels.default_threads()


def _threads(num_threads: int | None) -> int:
    if num_threads is None:
        return default_threads()
    value = _integer(num_threads, "num_threads")
    if value < 1:
        raise ValueError(f"num_threads must be at least 1 (or None for every core this process may use), got {value}")
    if value > _UINT32_MAX:
        raise ValueError(f"num_threads must be below 2**32, got {value}")
    return value


# --------------------------------------------------------------------------
# Argument conversion


def _integer(value: Any, name: str) -> int:
    if isinstance(value, bool | np.bool_):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def _bounded_integer(value: Any, name: str, low: int, high: int) -> int:
    result = _integer(value, name)
    if not low <= result <= high:
        raise ValueError(f"{name} must be in [{low}, {high}], got {result}")
    return result


def _integer_vector(values: Any, name: str) -> np.ndarray:
    """A 1-D array of int32, uint32, int64 or uint64 holding the same values.

    Narrower integers and booleans are widened to 32 bits; an empty sequence
    of any dtype is an empty int32 array."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {array.shape}")
    if array.size == 0:
        return np.empty(0, np.int32)
    kind, size = array.dtype.kind, array.dtype.itemsize
    if kind not in "biu":
        raise TypeError(f"{name} must be integers, got {array.dtype}")
    if kind == "b" or size < 4:
        target = np.uint32 if kind == "u" else np.int32
        return np.ascontiguousarray(array, dtype=target)
    return np.ascontiguousarray(array)


def _describe(value: Any) -> str:
    kind = type(value)
    return kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


# --------------------------------------------------------------------------
# Counting


def bincount(
    labels: npt.ArrayLike,
    minlength: int = 0,
    weights: npt.ArrayLike | None = None,
    *,
    num_threads: int | None = None,
) -> np.ndarray:
    """Counts how often each non-negative integer label occurs, like ``numpy.bincount``.

    Reads ``labels`` (a 1-D array of integers; booleans and integers narrower
    than 32 bits are widened) and, when given, ``weights`` (one real number
    per label).  Returns a new array ``counts`` of ``max(minlength,
    labels.max() + 1)`` entries (``minlength`` entries when the labels are
    empty): ``counts[v]`` is the number of labels equal to ``v``, or the sum
    of their weights.

    Result dtype: int64 without weights; with weights, float32 for float32
    weights, float64 for other floating-point weights, int64 for integer or
    boolean weights (uint64 for uint64 weights).  Integer sums wrap at 64 bits.
    float32 sums are accumulated in float32; weighted float sums depend on
    ``num_threads`` in their last bits (each thread sums its share in order,
    then the shares are added).

    Passing ``minlength`` at least ``labels.max() + 1`` saves one pass over
    the labels.  ``num_threads``: team size, None for every core this process
    may use.

    Raises TypeError when ``labels`` are not integers ("labels must be
    integers, got float64") or ``weights`` not real numbers, ValueError for a
    negative label (naming its position), for ``weights`` of another length
    than ``labels``, a negative ``minlength`` or ``num_threads`` below 1.
    """
    parops = _module("parops")
    arr = _integer_vector(labels, "labels")
    minlength = _integer(minlength, "minlength")
    if minlength < 0:
        raise ValueError(f"minlength must be non-negative, got {minlength}")
    team = _threads(num_threads)
    n = arr.size

    values = None
    if weights is not None:
        values = _weights_vector(weights)
        if values.size != n:
            raise ValueError(f"weights must have one value per label: got {values.size} weights for {n} labels")

    bins = minlength
    if n and minlength == 0:
        bins = _bins_needed(arr, 0)

    def run(num_bins: int) -> np.ndarray:
        if values is not None:
            out = np.empty(num_bins, values.dtype)
            parops.weighted_bin_count(arr, values, out, team)
            return out
        if n <= _UINT32_MAX:
            counts32 = np.empty(num_bins, np.uint32)
            parops.bin_count(arr, counts32, team)
            return counts32.astype(np.int64)
        # Counts are 32-bit in the kernel: count pieces that cannot overflow them.
        total = np.zeros(num_bins, np.int64)
        piece = np.empty(num_bins, np.uint32)
        for start in range(0, n, _UINT32_MAX):
            parops.bin_count(arr[start : start + _UINT32_MAX], piece, team)
            total += piece
        return total

    try:
        return run(bins)
    except ValueError:
        # A label at or beyond `bins`, or a negative one: the kernel checked
        # before counting.  Find the size needed (or the negative label).
        needed = _bins_needed(arr, minlength)
        if needed <= bins:
            raise
        return run(needed)


def _weights_vector(weights: npt.ArrayLike) -> np.ndarray:
    array = np.asarray(weights)
    if array.ndim != 1:
        raise ValueError(f"weights must be one-dimensional, got shape {array.shape}")
    kind = array.dtype.kind
    if kind == "f":
        target: type[np.generic] = np.float32 if array.dtype.itemsize <= 4 else np.float64
    elif kind == "u" and array.dtype.itemsize == 8:
        target = np.uint64
    elif kind in "biu":
        target = np.int64
    elif array.size == 0:
        target = np.float64
    else:
        raise TypeError(f"weights must be real numbers, got {array.dtype}")
    return np.ascontiguousarray(array, dtype=target)


def _bins_needed(arr: np.ndarray, minlength: int) -> int:
    """max(minlength, arr.max() + 1); ValueError naming the first negative label."""
    if arr.dtype.kind == "i":
        low = int(arr.min())
        if low < 0:
            position = int(np.argmax(arr < 0))
            raise ValueError(f"labels must be non-negative, got labels[{position}] = {arr[position]}")
    return max(minlength, int(arr.max()) + 1)


# --------------------------------------------------------------------------
# Clustering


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
) -> npt.NDArray[np.uint32]:
    """Clusters the cells of a weighted cell-cell graph with the Leiden algorithm.

    Reads ``adjacency``, a square ``scipy.sparse`` matrix or array of any
    format whose entry (i, j) is the weight of the edge between cells i and
    j (positive, finite; the graph must be symmetric and without self-loops).
    It is converted once to CSR with float32 weights (the precision the
    clustering computes in) and int32 indices when they fit, else int64,
    each row's columns sorted.  Explicit zeros and duplicate entries are
    handled as scipy does (zeros are no edge, duplicates add up).  The input
    is never modified.

    ``resolution``: a number, or a sequence of numbers (each converted to
    float32) to cluster at several resolutions in parallel on
    ``num_threads`` threads, one resolution per thread at a time.  Higher
    resolutions give more, smaller clusters.

    ``n_iterations``: how many times the Leiden algorithm runs, each run
    starting from the partition the one before found (2, as scanpy
    recommends for its igraph flavour; more runs find better partitions,
    never worse ones on a symmetric graph).  -1 repeats until two runs in a
    row each change no label or raise modularity by less than 1e-5, at most
    50 runs.  ``initial_membership``: one integer label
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

    ``seed`` fixes the random node orders: the same arguments give the same
    labels on every call, level and thread count.

    Returns the labels as a new uint32 array: one label per cell, numbered
    by decreasing cluster size from 0 (clusters of equal size in the order of
    their first cell), shape (cells,) for a single resolution, or one row
    per resolution (shape (len(resolution), cells)) for a sequence.  A graph
    without cells gives an empty result, a graph without edges (or of one
    cell) every cell a cluster of its own.  A resolution at which every cell
    stays alone gives each cell a cluster of its own (before the
    ``min_cluster_size`` rule) and a RuntimeWarning naming the resolution.

    The clustering runs without the interpreter lock on
    ``min(num_threads, len(resolution))`` threads (one for a single
    resolution).  Ctrl-C stops it.

    Raises TypeError when ``adjacency`` is not a scipy.sparse matrix or array,
    holds complex values, or ``neighbors``, ``initial_membership`` or
    ``n_iterations`` are not integers; ValueError when ``adjacency`` is not
    square or not symmetric (``symmetrize=True`` uses the larger of A[i, j]
    and A[j, i] for both instead), has a self-loop or a weight that is not
    positive and finite; when ``neighbors`` does not have one row per cell,
    lists a cell that does not exist, or a row lists its own cell (other
    than the entry dropped above); when ``min_cluster_size`` > 1 without
    ``neighbors``; when ``initial_membership`` does not have one
    non-negative label per cell; when ``n_iterations`` is neither -1 nor at
    least 1; and for a negative or non-finite resolution.
    """
    # One piece: most of its length is the documentation; the body is one straight line of argument checks, the
    # conversion of the graph and one compiled call, in the order the documented errors are raised.
    module = _module("leiden")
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
        too_large, self_neighbors = module.leiden_iterations(
            data, indices, indptr, table, membership, labels, found, alone, resolutions, iterations, min_size, seed,
            team, False
        )
        if too_large or self_neighbors:  # the table was checked above: should never happen
            raise RuntimeError("the clustering met a bad entry of neighbors; its labels are incomplete")
        _warn_alone(alone, resolutions, indptr[-1] > 0)
        _number_by_size(labels)
    return labels[0] if scalar else labels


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


def _sparse_module() -> Any:
    try:
        import scipy.sparse
    except ImportError as error:  # pragma: no cover - scipy is a dependency of the clustering
        raise ImportError("pelma.leiden needs scipy (pip install scipy)") from error
    return scipy.sparse


def _graph(adjacency: Any, symmetrize: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """(float32 data, indices, indptr, cells) of a checked symmetric CSR graph."""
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
    loops = csr.diagonal()
    if loops.any():
        cell = int(np.flatnonzero(loops)[0])
        raise ValueError(
            f"adjacency has a self-loop at cell {cell} (A[{cell}, {cell}] = {loops[cell]}); the clustering needs "
            "a graph without self-loops (A.setdiag(0); A.eliminate_zeros() removes them)"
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
    return data, indices, indptr, num_cells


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


# --------------------------------------------------------------------------
# Dense arrays


def _small_team(team: int, work: int, per_thread: int = 1 << 16) -> int:
    """Team size for `work` items: no more threads than blocks of `per_thread` items."""
    return max(1, min(team, -(-work // per_thread)))


def concatenate(arrays: Sequence[npt.ArrayLike], *, num_threads: int | None = None) -> np.ndarray:
    """Joins arrays along their first axis into a new array, like ``numpy.concatenate(arrays)``.

    Reads ``arrays``: a non-empty sequence of one- or two-dimensional arrays of
    one rank (two-dimensional ones with one number of columns).  Mixed dtypes
    are converted to their common dtype (``numpy.result_type``) first, and
    arrays that are not C-contiguous are copied to contiguous ones.  Returns a
    new C-contiguous array; the copy is shared among ``num_threads`` threads in
    blocks of 64 bytes, the interpreter lock released.  Ctrl-C stops a long
    copy with KeyboardInterrupt.

    Raises ValueError for an empty sequence, arrays of rank 0 or above 2,
    mixed ranks or column counts; TypeError for object or string dtypes.
    """
    parops = _module("parops")
    team = _threads(num_threads)
    if isinstance(arrays, np.ndarray) or not isinstance(arrays, Sequence):
        raise TypeError(f"arrays must be a sequence of arrays, got {_describe(arrays)}")
    parts = [np.asarray(a) for a in arrays]
    if not parts:
        raise ValueError("arrays must hold at least one array")
    ranks = {p.ndim for p in parts}
    if not ranks <= {1, 2}:
        i = next(i for i, p in enumerate(parts) if p.ndim not in (1, 2))
        raise ValueError(f"arrays must be one- or two-dimensional, got arrays[{i}] of shape {parts[i].shape}")
    if len(ranks) > 1:
        raise ValueError("arrays must all have one rank: " + ", ".join(f"arrays[{i}] {p.shape}" for i, p in
                                                                      enumerate(parts[:4])))
    if parts[0].ndim == 2:
        for i, p in enumerate(parts):
            if p.shape[1] != parts[0].shape[1]:
                raise ValueError(f"arrays must have one number of columns: arrays[0] has {parts[0].shape[1]}, "
                                 f"arrays[{i}] has {p.shape[1]}")
    dtype = np.result_type(*parts)
    if dtype.kind in "OSUVMm" or dtype.hasobject:
        raise TypeError(f"arrays must hold numbers, got {dtype}")
    parts = [np.ascontiguousarray(p, dtype=dtype) for p in parts]
    total = sum(p.nbytes for p in parts)
    result: npt.NDArray[Any] | None = parops.concatenate_dense(parts, _small_team(team, total, 1 << 20))
    if result is None:  # interrupted: the pending KeyboardInterrupt normally surfaces first
        raise KeyboardInterrupt
    return result


def take(
    array: npt.ArrayLike, indices: npt.ArrayLike, *, num_threads: int | None = None
) -> np.ndarray:
    """Gathers elements (1-D) or rows (2-D) of ``array`` by index, like ``array[indices]``.

    Reads ``array``, one- or two-dimensional with elements of 4 or 8 bytes
    (int32, uint32, float32, int64, uint64, float64; a 2-D array that is not
    C-contiguous is copied first), and ``indices``, integers in ``[0,
    len(array))`` or a boolean mask of ``len(array)`` entries.  Returns a new
    array of ``len(indices)`` elements or rows, in the order of ``indices``
    (repeats allowed), gathered on ``num_threads`` threads (fewer for small
    inputs) with the interpreter lock released.

    Raises TypeError for elements of another size and for indices that are not
    integers or booleans; ValueError for an index outside ``[0,
    len(array))`` (negative indices do not count from the end), a mask of
    another length, or an array of rank 0 or above 2.
    """
    parops = _module("parops")
    team = _threads(num_threads)
    source = np.asarray(array)
    if source.ndim not in (1, 2):
        raise ValueError(f"array must be one- or two-dimensional, got shape {source.shape}")
    size = source.dtype.itemsize
    if size not in (4, 8) or source.dtype.kind not in "biuf" or source.dtype.hasobject:
        raise TypeError(f"take supports elements of 4 or 8 bytes (int32, float32, int64, float64, ...), "
                        f"got {source.dtype}")
    rows = _row_indices(indices, source.shape[0], "indices", "rows of array" if source.ndim == 2 else "elements")
    word = np.uint32 if size == 4 else np.uint64
    if source.ndim == 1:
        if not source.flags.c_contiguous:
            source = np.ascontiguousarray(source)
        out = np.empty(rows.size, source.dtype)
        parops.parallel_subset_1d_native(source.view(word), rows, out.view(word),
                                         _small_team(team, rows.size))
    else:
        source = np.ascontiguousarray(source)
        out = np.empty((rows.size, source.shape[1]), source.dtype)
        if out.size:
            parops.parallel_subset_2d_native(source.view(word), rows, out.view(word),
                                             _small_team(team, out.size))
    return out


def _row_indices(indices: Any, length: int, name: str, what: str) -> np.ndarray:
    """Checked int32/int64 positions in [0, length) from integer indices or a boolean mask."""
    values = np.asarray(indices)
    if values.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {values.shape}")
    if values.dtype.kind == "b":
        if values.size != length:
            raise ValueError(f"{name} as a boolean mask must have {length} entries (one per {what[:-1]}), "
                             f"got {values.size}")
        return np.flatnonzero(values).astype(np.int64 if length > _INT32_MAX else np.int32)
    if values.size == 0:
        return np.empty(0, np.int32)
    if values.dtype.kind not in "iu":
        raise TypeError(f"{name} must be integers or a boolean mask, got {values.dtype}")
    low, high = int(values.min()), int(values.max())
    if low < 0 or high >= length:
        position = int(np.argmax((values < 0) | (values >= length)))
        raise ValueError(f"{name}[{position}] = {values[position]} is out of range for {length} {what}")
    target = np.int32 if length <= _INT32_MAX else np.int64
    return np.ascontiguousarray(values, dtype=target)


def greater_equal(
    values: npt.ArrayLike, threshold: int, *, num_threads: int | None = None
) -> npt.NDArray[np.bool_]:
    """Boolean mask ``values >= threshold`` of a 1-D integer array, on every core.

    Reads ``values`` (integers; narrower than 32 bits are widened) and an
    integer ``threshold`` (any size: a threshold beyond the dtype's range gives
    all False or all True, as numpy's comparison would).  Returns a new bool
    array of ``len(values)`` entries.

    Raises TypeError for non-integer values or threshold.
    """
    parops = _module("parops")
    team = _threads(num_threads)
    arr = _integer_vector(values, "values")
    limit = _integer(threshold, "threshold")
    info = np.iinfo(arr.dtype)
    if limit > info.max:
        return np.zeros(arr.size, np.bool_)
    if limit <= info.min:
        return np.ones(arr.size, np.bool_)
    out = np.empty(arr.size, np.bool_)
    parops.greater_than_or_equal(arr, limit, out, _small_team(team, arr.size))
    return out


def has_zero_column(matrix: Any) -> bool:
    """Whether some column of ``matrix`` holds only zeros.

    Reads a two-dimensional array (any real dtype; -0.0 counts as zero, NaN
    does not) or a scipy.sparse matrix (stored zeros count as zeros).  A
    matrix without columns has none; one with columns but no rows has only
    zero columns.  Runs on the calling thread, stopping at the first non-zero
    element of each column.

    Raises ValueError for an array that is not two-dimensional, TypeError for
    non-numeric dtypes.
    """
    sparse = _sparse_if_loaded()
    if sparse is not None and sparse.issparse(matrix):
        shape = matrix.shape
        if len(shape) != 2:
            raise ValueError(f"matrix must be two-dimensional, got shape {shape}")
        if shape[1] == 0:
            return False
        csr = matrix.tocsr()
        columns = csr.indices[csr.data != 0]
        return bool(bincount(columns, shape[1]).min() == 0)
    parops = _module("parops")
    dense = np.asarray(matrix)
    if dense.ndim != 2:
        raise ValueError(f"matrix must be two-dimensional, got shape {dense.shape}")
    kind, size = dense.dtype.kind, dense.dtype.itemsize
    if kind not in "biuf":
        raise TypeError(f"matrix must hold numbers, got {dense.dtype}")
    if kind == "b" or (kind in "iu" and size < 4):
        dense = dense.astype(np.uint32 if kind == "u" else np.int32)
    elif kind == "f" and size != 4 and size != 8:
        dense = dense.astype(np.float64)
    return bool(parops.has_all_zero_columns(np.ascontiguousarray(dense)))


def _sparse_if_loaded() -> Any:
    import sys

    return sys.modules.get("scipy.sparse")


# --------------------------------------------------------------------------
# CSR matrices


def _csr(matrix: Any, name: str) -> Any:
    sparse = _sparse_module()
    if not sparse.issparse(matrix):
        raise TypeError(f"{name} must be a scipy.sparse matrix or array, got {_describe(matrix)}")
    if len(matrix.shape) != 2:
        raise ValueError(f"{name} must be two-dimensional, got shape {matrix.shape}")
    return matrix.tocsr()


def _index_array(values: np.ndarray, wide: bool) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.int64 if wide else np.int32)


def row_nnz(matrix: Any, *, num_threads: int | None = None) -> npt.NDArray[np.int64]:
    """Number of stored entries of every row of a sparse matrix (``matrix.getnnz(axis=1)``).

    Reads ``matrix``, a scipy.sparse matrix or array (CSR read as it is, other
    formats converted to CSR first).  Returns a new int64 array with one count
    per row.  Stored zeros count, as in scipy.

    Raises TypeError when ``matrix`` is not a scipy.sparse matrix or array.
    """
    parops = _module("parops")
    team = _threads(num_threads)
    csr = _csr(matrix, "matrix")
    rows = csr.shape[0]
    indptr = csr.indptr
    if indptr.dtype not in (np.int32, np.int64):
        indptr = indptr.astype(np.int64)
    if rows and int(indptr[-1]) > _UINT32_MAX:  # counts are 32-bit in the kernel
        counts: npt.NDArray[np.int64] = np.diff(indptr).astype(np.int64)
        return counts
    out = np.empty(rows, np.uint32)
    parops.getnnz_csr(np.ascontiguousarray(indptr), out, _small_team(team, rows))
    return out.astype(np.int64)


def rows_with_nnz_at_least(matrix: Any, threshold: int, *, num_threads: int | None = None) -> npt.NDArray[np.bool_]:
    """Boolean mask of the rows with at least ``threshold`` stored entries
    (``matrix.getnnz(axis=1) >= threshold``), for filtering cells by the genes
    they express.

    Reads ``matrix`` (scipy.sparse; converted to CSR unless it is) and an
    integer ``threshold`` (0 or less keeps every row).  Returns a new bool
    array with one entry per row.

    Raises TypeError when ``matrix`` is not scipy.sparse or ``threshold`` not an integer.
    """
    parops = _module("parops")
    team = _threads(num_threads)
    csr = _csr(matrix, "matrix")
    limit = _integer(threshold, "threshold")
    rows = csr.shape[0]
    if limit <= 0:
        return np.ones(rows, np.bool_)
    indptr = np.ascontiguousarray(csr.indptr, dtype=np.int32 if csr.indptr.dtype == np.int32 else np.int64)
    if limit > (_INT32_MAX if indptr.dtype == np.int32 else 2**63 - 1):
        return np.zeros(rows, np.bool_)
    out = np.empty(rows, np.bool_)
    parops.getnnz_at_least_threshold_csr(indptr, limit, out, _small_team(team, rows))
    return out


def rows_with_sum_at_least(matrix: Any, threshold: int, *, num_threads: int | None = None) -> npt.NDArray[np.bool_]:
    """Boolean mask of the rows whose stored values add up to at least ``threshold``
    (``matrix.sum(axis=1) >= threshold``), for filtering cells by their total counts.

    Reads ``matrix`` (scipy.sparse; converted to CSR unless it is; values of
    any real dtype, integers narrower than 32 bits and booleans widened,
    float16 widened to float32) and a whole-number ``threshold`` in [0,
    2**32 - 1].  Sums are accumulated in the values' own dtype (integer sums
    wrap at its width; float32 sums in float32), row by row in order; the
    rows are shared among ``num_threads`` threads by their number of stored
    entries.  Returns a new bool array with one entry per row.

    Raises TypeError when ``matrix`` is not scipy.sparse or holds non-real
    values, or ``threshold`` is not an integer; ValueError for a threshold
    outside [0, 2**32 - 1].  (int32 values are summed as int64 when the
    threshold is 2**31 or more.)
    """
    parops = _module("parops")
    team = _threads(num_threads)
    csr = _csr(matrix, "matrix")
    limit = _bounded_integer(threshold, "threshold", 0, _UINT32_MAX)
    data = csr.data
    kind, size = data.dtype.kind, data.dtype.itemsize
    if kind not in "biuf":
        raise TypeError(f"matrix must hold real values, got {data.dtype}")
    if kind == "b" or (kind in "iu" and size < 4):
        data = data.astype(np.uint32 if kind == "u" else np.int32)
    elif kind == "f" and size < 4:
        data = data.astype(np.float32)
    elif kind == "f" and size > 8:
        data = data.astype(np.float64)
    if data.dtype == np.int32 and limit > _INT32_MAX:
        data = data.astype(np.int64)  # the kernel would read such a threshold as a negative int32
    indptr = np.ascontiguousarray(csr.indptr, dtype=np.int32 if csr.indptr.dtype == np.int32 else np.int64)
    rows = csr.shape[0]
    out = np.empty(rows, np.bool_)
    parops.get_count_at_least_threshold_csr(np.ascontiguousarray(data), indptr, limit, out,
                                            _small_team(team, max(rows, csr.nnz)))
    return out


def _same_class(matrices: Sequence[Any]) -> Any:
    """csr_array when any input is a sparse array (as scipy.sparse.vstack does), else csr_matrix."""
    sparse = _sparse_module()
    if any(isinstance(m, sparse.sparray) for m in matrices):
        return sparse.csr_array
    return sparse.csr_matrix


def _parts(matrices: Any, name: str) -> list[Any]:
    if isinstance(matrices, np.ndarray) or not isinstance(matrices, Sequence) or not len(matrices):
        raise TypeError(f"{name} must be a non-empty sequence of scipy.sparse matrices, got {_describe(matrices)}")
    parts = [_csr(m, f"{name}[{i}]") for i, m in enumerate(matrices)]
    dtype = np.result_type(*(p.dtype for p in parts))
    if dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold numbers, got {dtype}")
    return parts


def vstack(matrices: Sequence[Any], *, num_threads: int | None = None) -> Any:
    """Stacks sparse matrices vertically into one CSR matrix, like ``scipy.sparse.vstack(matrices, "csr")``.

    Reads ``matrices``: a non-empty sequence of scipy.sparse matrices or
    arrays with one number of columns (converted to CSR unless they are;
    mixed dtypes converted to their common dtype).  Returns a new CSR matrix
    (a ``csr_array`` when any input is a sparse array, else a ``csr_matrix``)
    with int32 indices when they fit, else int64.  Values, column indices and
    row pointers are joined on ``num_threads`` threads.

    Raises TypeError for an empty sequence or a part that is not
    scipy.sparse; ValueError for parts with different numbers of columns.
    """
    parops = _module("parops")
    team = _threads(num_threads)
    parts = _parts(matrices, "matrices")
    columns = parts[0].shape[1]
    for i, p in enumerate(parts):
        if p.shape[1] != columns:
            raise ValueError(f"matrices must have one number of columns: matrices[0] has {columns}, "
                             f"matrices[{i}] has {p.shape[1]}")
    dtype = np.result_type(*(p.dtype for p in parts))
    nnz = sum(int(p.indptr[-1]) for p in parts)
    rows = sum(p.shape[0] for p in parts)
    wide = nnz > _INT32_MAX or columns > _INT32_MAX
    data = concatenate([np.ascontiguousarray(p.data[: p.indptr[-1]], dtype=dtype) for p in parts],
                       num_threads=team)
    indices = concatenate([_index_array(p.indices[: p.indptr[-1]], wide) for p in parts], num_threads=team)
    join = parops.concatenate_indptrs_int64 if wide else parops.concatenate_indptrs_int32
    indptr = join([_index_array(p.indptr, wide) for p in parts], _small_team(team, rows))
    return _same_class(matrices)((data, indices, indptr), shape=(rows, columns))


def hstack(matrices: Sequence[Any], *, num_threads: int | None = None) -> Any:
    """Places sparse matrices side by side into one CSR matrix, like ``scipy.sparse.hstack(matrices, "csr")``.

    Reads ``matrices``: a non-empty sequence of scipy.sparse matrices or
    arrays with one number of rows (converted to CSR unless they are; mixed
    dtypes converted to their common dtype, which must have 4 or 8 bytes:
    float32, float64, int32, int64, ...).  Row r of the result is row r of
    every part in turn, the column indices of later parts shifted by the
    columns before them.  Returns a new CSR matrix (``csr_array`` when any
    input is a sparse array, else ``csr_matrix``), int32 indices when they
    fit; rows are shared among ``num_threads`` threads.

    Raises TypeError for an empty sequence, a part that is not scipy.sparse
    or values of another size; ValueError for parts with different numbers of rows.
    """
    parops = _module("parops")
    team = _threads(num_threads)
    parts = _parts(matrices, "matrices")
    rows = parts[0].shape[0]
    for i, p in enumerate(parts):
        if p.shape[0] != rows:
            raise ValueError(f"matrices must have one number of rows: matrices[0] has {rows}, "
                             f"matrices[{i}] has {p.shape[0]}")
    dtype = np.result_type(*(p.dtype for p in parts))
    if dtype.itemsize not in (4, 8):
        raise TypeError(f"hstack supports values of 4 or 8 bytes (float32, float64, int32, int64, ...), got {dtype}")
    widths = [p.shape[1] for p in parts]
    columns = sum(widths)
    nnz = sum(int(p.indptr[-1]) for p in parts)
    wide = nnz > _INT32_MAX or columns > _INT32_MAX
    index = np.int64 if wide else np.int32
    word = np.uint32 if dtype.itemsize == 4 else np.uint64

    class _Part:  # the three arrays the kernel reads, in the dtypes of the chosen variant
        def __init__(self, p: Any) -> None:
            self.data = np.ascontiguousarray(p.data, dtype=dtype).view(word)
            self.indices = _index_array(p.indices, wide)
            self.indptr = _index_array(p.indptr, wide)

    kernel_parts = [_Part(p) for p in parts]
    offsets = np.zeros(len(parts), index)
    offsets[1:] = np.cumsum(widths[:-1])
    data = np.empty(nnz, dtype)
    indices = np.empty(nnz, index)
    indptr = np.empty(rows + 1, index)
    parops.csr_hstack(kernel_parts, offsets, data.view(word), indices, indptr, rows, _small_team(team, nnz))
    return _same_class(matrices)((data, indices, indptr), shape=(rows, columns))


def subset_csr(
    matrix: Any,
    rows: npt.ArrayLike | None = None,
    columns: npt.ArrayLike | None = None,
    *,
    num_threads: int | None = None,
) -> Any:
    """Rows and columns of a sparse matrix, like ``matrix[rows][:, columns]``.

    Reads ``matrix`` (scipy.sparse; converted to CSR unless it is), ``rows``
    and ``columns``: None for all, a boolean mask, or integer positions in
    order (repeats allowed for rows; columns must be distinct and are kept in
    the order given).  Returns a new CSR matrix of the same class
    (``csr_array`` or ``csr_matrix``).  Stretches of consecutive rows are
    copied with the parallel concatenation, columns selected with the
    parallel gather; ``num_threads`` threads.

    Raises TypeError when ``matrix`` is not scipy.sparse or the positions are
    not integers or booleans; ValueError for positions out of range, masks of
    another length or repeated columns.
    """
    team = _threads(num_threads)
    csr = _csr(matrix, "matrix")
    make = _same_class([matrix])
    n_rows, n_columns = csr.shape
    csr = make((csr.data[: csr.indptr[-1]], csr.indices[: csr.indptr[-1]], csr.indptr), shape=csr.shape)
    if rows is not None:
        picked = _row_indices(rows, n_rows, "rows", "rows")
        csr = _subset_rows(csr, picked, team, make)
    if columns is not None:
        kept = _row_indices(columns, n_columns, "columns", "columns")
        if kept.size != n_columns or not np.array_equal(kept, np.arange(n_columns)):
            csr = _subset_columns(csr, kept, team, make)
    return csr


def _subset_rows(csr: Any, picked: np.ndarray, team: int, make: Any) -> Any:
    """Rows `picked` of `csr`: each run of consecutive rows is one slice of the
    values, the column indices and the row pointers, joined by the parallel
    concatenations."""
    parops = _module("parops")
    n_columns = csr.shape[1]
    if picked.size == 0:
        return make((0, n_columns), dtype=csr.dtype)
    breaks = np.flatnonzero(np.diff(picked) != 1) + 1
    first = picked[np.concatenate(([0], breaks))].tolist()
    last = (picked[np.concatenate((breaks, [picked.size])) - 1] + 1).tolist()
    indptr = csr.indptr
    total = int(sum(int(indptr[b]) - int(indptr[a]) for a, b in zip(first, last)))
    wide = total > _INT32_MAX or n_columns > _INT32_MAX
    index = np.int64 if wide else np.int32
    data_parts, index_parts, pointer_parts = [], [], []
    for a, b in zip(first, last):
        lo, hi = int(indptr[a]), int(indptr[b])
        data_parts.append(csr.data[lo:hi])
        index_parts.append(csr.indices[lo:hi])
        pointer_parts.append((indptr[a : b + 1] - lo).astype(index, copy=False))
    data = parops.concatenate_dense(data_parts, _small_team(team, total * csr.data.itemsize, 1 << 20))
    indices = parops.concatenate_dense(
        [part.astype(index, copy=False) for part in index_parts], _small_team(team, total * 8, 1 << 20)
    )
    join = parops.concatenate_indptrs_int64 if wide else parops.concatenate_indptrs_int32
    pointers = join(pointer_parts, _small_team(team, picked.size))
    if data is None or indices is None:  # interrupted
        raise KeyboardInterrupt
    return make((data, indices, pointers), shape=(picked.size, n_columns))


def _subset_columns(csr: Any, kept: np.ndarray, team: int, make: Any) -> Any:
    """Columns `kept` (distinct, in the order given) of `csr`: every stored
    entry's new column looked up in a position table by the parallel gather,
    then the entries of dropped columns left out."""
    parops = _module("parops")
    n_rows, n_columns = csr.shape
    missing = np.uint32(_UINT32_MAX)
    new_position = np.full(n_columns, missing, np.uint32)
    new_position[kept] = np.arange(kept.size, dtype=np.uint32)
    if np.count_nonzero(new_position != missing) != kept.size:
        raise ValueError("columns must not repeat a column")
    indices = csr.indices
    if indices.dtype not in (np.int32, np.int64):
        indices = indices.astype(np.int64)
    if indices.size and (int(indices.min()) < 0 or int(indices.max()) >= n_columns):
        raise ValueError(f"matrix has a column index outside [0, {n_columns})")
    mapped = np.empty(indices.size, np.uint32)
    if indices.size:
        parops.parallel_subset_1d_native(new_position, np.ascontiguousarray(indices), mapped,
                                         _small_team(team, indices.size))
    keep = mapped != missing
    per_row = np.add.reduceat(keep, csr.indptr[:-1], dtype=np.int64) if keep.size and n_rows else np.zeros(n_rows,
                                                                                                         np.int64)
    per_row[np.diff(csr.indptr) == 0] = 0  # reduceat gives an empty row its next element
    indptr = np.zeros(n_rows + 1, np.int64)
    np.cumsum(per_row, out=indptr[1:])
    wide = int(indptr[-1]) > _INT32_MAX
    index = np.int64 if wide else np.int32
    result = make((csr.data[keep], mapped[keep].astype(index), indptr.astype(index)), shape=(n_rows, kept.size))
    if not np.all(np.diff(kept) > 0):
        result.has_sorted_indices = False
        result.sort_indices()
    return result


# --------------------------------------------------------------------------
# HDF5 and .h5ad files


def read_datasets(
    path: str | os.PathLike[str], names: str | Sequence[Any], *, strings: Literal["pairs", "str"] = "pairs",
    num_threads: int | None = None
) -> dict[Any, Any]:
    """Reads datasets of an HDF5 file in parallel: ``{name: result}``.

    ``names``: a dataset name, or a sequence of dataset names and
    ``(name, start, stop)`` tuples for rows ``start`` to ``stop - 1``.
    Numeric and fixed-length string datasets come back as arrays of the
    file's dtype; variable-length strings as an ``(offsets, bytes)`` pair of
    int64 and uint8 arrays, or as an array of Python strings with
    ``strings="str"``.  The compiled reader fetches what its read plan can
    express with positioned reads on ``num_threads`` threads; h5py reads the
    rest (compressed chunks and the like).  Uses the level of
    ``pelma.level()``.  See ``pelma.h5read`` for the plan itself.

    Raises ModuleNotFoundError without h5py (``pip install "pelma[h5read]"``),
    OSError or EOFError for a file that cannot be read, ValueError for a file
    that is no HDF5 file or damaged string heaps, KeyError for a name the file
    does not hold; each names the file.
    """
    from pelma import h5read

    wanted = [names] if isinstance(names, str) else list(names)
    return h5read.read_datasets(path, wanted, _threads(num_threads), strings=strings, level=level())


def read_csr(path: str | os.PathLike[str], group: str, *, num_threads: int | None = None) -> Any:
    """Reads the CSR matrix stored as ``data``, ``indices`` and ``indptr`` in
    ``group`` of an HDF5 file (as ``.h5ad`` files store ``X``) in parallel;
    returns a ``scipy.sparse.csr_array`` shaped by the group's ``shape``
    attribute.

    The group's ``encoding-type`` is checked before anything is read: a
    group anndata marks as another encoding (``csc_matrix``, a dense array,
    ...) raises ValueError naming it (``pelma.read_h5ad`` reads every
    encoding).  Groups without an encoding (h5sparse files, Cell Ranger
    matrices) are read as ``pelma.h5read.read_csr`` describes."""
    from pelma import h5read

    return h5read.read_csr(path, group, _threads(num_threads), level=level())


def read_h5ad(
    path: str | os.PathLike[str], *, num_threads: int | None = None, backed: Literal["r", "r+"] | None = None
) -> Any:
    """Reads an ``.h5ad`` file into an ``anndata.AnnData`` equal to what
    ``anndata.read_h5ad(path)`` gives, its bytes read in parallel.

    The file is walked once; every dataset anndata reads whole (X and layers
    in any sparse or dense encoding, the columns and indexes of ``obs`` and
    ``var``, ``obsm``, ``varm``, ``obsp``, ``varp``, ``uns``, ``raw``) is
    read by one read plan of ``pelma.h5read`` on ``num_threads`` threads,
    then anndata's own element dispatch assembles the object from those
    arrays, so every encoding means what anndata makes of it.  Elements
    without a plannable dataset (legacy layouts, records, awkward arrays)
    are read by anndata's own function for them; files older than the
    element encodings (anndata before 0.7) are read by anndata alone.

    ``backed="r"`` (or ``"r+"``) opens the file in anndata's backed mode
    (``anndata.read_h5ad(path, backed=...)``): nothing is read up front.

    Needs anndata and h5py (``pip install "pelma[anndata]"``; without them
    ModuleNotFoundError says so).  Raises FileNotFoundError or
    IsADirectoryError for a path that names no file, ValueError for a file
    that is no HDF5 file, for an element whose ``encoding-type`` and
    ``encoding-version`` anndata cannot read and for sparse arrays that
    disagree with their stored shape, OSError or EOFError for a file that
    cannot be read (truncated, say); each names the file, and the element
    where one is to blame.
    """
    from pelma import _h5ad

    return _h5ad.read_h5ad(path, _threads(num_threads), level(), backed)
