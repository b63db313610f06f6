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

import importlib
import math
import operator
import os
from collections.abc import Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import pelma

if TYPE_CHECKING:
    import scipy.sparse

__all__ = ["bincount", "leiden", "default_threads", "level", "set_level"]

_UINT32_MAX = 2**32 - 1
_INT32_MAX = 2**31 - 1

_level: str | None = None
_modules: dict[str, ModuleType] = {}


# --------------------------------------------------------------------------
# Level and threads


def level() -> str:
    """Name of the compiled level the functions of this module use.

    The best level the processor supports (``pelma.best_level()``) unless
    ``set_level`` chose another.
    """
    global _level
    if _level is None:
        _level = pelma.best_level()
    return _level


def set_level(name: str | None) -> None:
    """Makes the functions of this module use compiled level ``name``
    ("x86_64_v2" or "x86_64_v4"); ``None`` returns to the best level.

    Raises ValueError for an unknown name or a level this processor cannot
    run.  Results are identical on every level; only the speed differs.
    """
    global _level
    if name is not None and name not in pelma.LEVELS:
        raise ValueError(f"level must be one of {', '.join(map(repr, pelma.LEVELS))} or None, got {name!r}")
    if name is not None and name not in pelma.supported_levels():
        raise ValueError(f"this processor cannot run level {name!r}; it supports {pelma.supported_levels()}")
    _level = name
    _modules.clear()


def _module(name: str) -> ModuleType:
    module = _modules.get(name)
    if module is None:
        module = importlib.import_module(f"pelma.{level()}.{name}")
        _modules[name] = module
    return module


def default_threads() -> int:
    """Number of cores this process may run on (``len(os.sched_getaffinity(0))``):
    the team size used when a function's ``num_threads`` is None."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return os.cpu_count() or 1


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
) -> npt.NDArray[np.uint32]:
    """Clusters the cells of a weighted cell-cell graph with the Leiden algorithm.

    Reads ``adjacency``, a square ``scipy.sparse`` matrix or array of any
    format whose entry (i, j) is the weight of the edge between cells i and
    j (positive, finite; the graph must be symmetric and without self-loops).
    It is converted once to CSR with float32 weights (the precision the
    clustering computes in) and int32 indices when they fit, else int64.
    Explicit zeros and duplicate entries are handled as scipy does (zeros are
    no edge, duplicates add up).  The input is never modified.

    ``resolution``: a number, or a sequence of numbers (each converted to
    float32) to cluster at several resolutions in parallel on
    ``num_threads`` threads, one resolution per thread at a time.  Higher
    resolutions give more, smaller clusters.

    ``neighbors``: optional (cells, k) integer table, row i listing the
    nearest neighbours of cell i, closest first.  Only needed when
    ``min_cluster_size`` > 1: cells of clusters smaller than that take the
    label of their nearest neighbour in a large enough cluster.  A first
    column listing every cell itself (as most kNN searches return) is dropped.

    ``min_cluster_size`` 0 and 1 both keep every cluster.

    ``seed`` fixes the random node orders: the same arguments give the same
    labels on every call, level and thread count.

    Returns the labels as a new uint32 array: one label per cell, numbered
    0, 1, ... consecutively (shape (cells,)) for a single resolution, or one
    row per resolution (shape (len(resolution), cells)) for a sequence.  A
    graph without cells gives an empty result.

    A single resolution runs on the calling thread (``num_threads`` is not
    used) and holds the interpreter lock; a sequence releases it and runs
    ``min(num_threads, len(resolution))`` threads.  Ctrl-C stops either.

    Raises TypeError when ``adjacency`` is not a scipy.sparse matrix or array,
    holds complex values, or ``neighbors`` are not integers; ValueError when
    ``adjacency`` is not square or not symmetric (``symmetrize=True`` uses the
    larger of A[i, j] and A[j, i] for both instead), has a self-loop or a
    weight that is not positive and finite; when ``neighbors`` does not have
    one row per cell, lists a cell that does not exist, or lists a cell as its
    own neighbour (other than in a dropped first column); when
    ``min_cluster_size`` > 1 without ``neighbors``; for a negative or
    non-finite resolution; and when the graph cannot be clustered at all
    ("every cell ended up in a cluster by itself").
    """
    module = _module("leiden")
    data, indices, indptr, num_cells = _graph(adjacency, symmetrize)
    scalar = np.ndim(resolution) == 0
    resolutions = _resolutions(resolution)
    # 0 keeps every cluster, as 1 does; the compiled functions would then also
    # number label values no cell carries, leaving gaps in the labels.
    min_size = max(1, _bounded_integer(min_cluster_size, "min_cluster_size", 0, _UINT32_MAX))
    seed = _bounded_integer(seed, "seed", 0, 2**64 - 1)
    team = _threads(num_threads)
    table = _neighbor_table(neighbors, num_cells)
    if table is None and min_size > 1:
        raise ValueError(
            f"min_cluster_size = {min_size} needs neighbors (one row per cell listing its nearest neighbours) "
            "to move the cells of smaller clusters"
        )

    if num_cells == 0:
        return np.empty(0 if scalar else (resolutions.size, 0), np.uint32)
    if scalar:
        labels = np.empty(num_cells, np.uint32)
        _, too_large, self_neighbors = module.leiden(
            data, indices, indptr, table, labels, float(resolutions[0]), min_size, seed, False
        )
    else:
        labels = np.empty((resolutions.size, num_cells), np.uint32)
        found = np.empty(resolutions.size, np.uint32)
        too_large, self_neighbors = module.leiden_multiresolution(
            data, indices, indptr, table, labels, found, resolutions, min_size, seed, team
        )
    if too_large or self_neighbors:  # the table was checked above: should never happen
        raise RuntimeError("the clustering met a bad entry of neighbors; its labels are incomplete")
    return labels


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

    transposed = csr.T.tocsr()
    if not (
        np.array_equal(csr.indptr, transposed.indptr)
        and np.array_equal(csr.indices, transposed.indices)
        and np.array_equal(csr.data, transposed.data)
    ):
        if not symmetrize:
            difference = (csr - transposed).tocoo()
            nonzero = np.flatnonzero(difference.data)
            first = int(nonzero[0]) if nonzero.size else 0
            i, j = int(difference.row[first]), int(difference.col[first])
            raise ValueError(
                f"adjacency must be symmetric (an undirected graph), but A[{i}, {j}] = {csr[i, j]} and "
                f"A[{j}, {i}] = {csr[j, i]}; symmetrize=True uses the larger weight for both directions"
            )
        csr = csr.maximum(transposed).tocsr()
        csr.sum_duplicates()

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
    return data, indices, indptr, num_cells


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
    cells = np.arange(num_cells)
    dropped = 0
    if np.array_equal(table[:, 0], cells):
        table = table[:, 1:]  # each cell listed first as its own nearest neighbour
        dropped = 1
    if table.size:
        bad = (table < 0) | (table >= num_cells)
        if bad.any():
            i, j = np.unravel_index(int(np.argmax(bad)), table.shape)
            raise ValueError(
                f"neighbors[{i}, {j + dropped}] = {table[i, j]} is not a cell index in [0, {num_cells})"
            )
        own = table == cells[:, None]
        if own.any():
            i, j = np.unravel_index(int(np.argmax(own)), table.shape)
            raise ValueError(
                f"neighbors lists cell {i} as its own neighbour (column {j + dropped}); only a first column "
                "that lists every cell itself is dropped"
            )
    return np.ascontiguousarray(table, dtype=np.uint32)
