"""Dense arrays: concatenation, gathers by index, thresholds and the zero-column test.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from pelma._convert import _INT32_MAX, _describe, _integer, _integer_vector, _module, _requested, _threads, team_for_work
from pelma._counting import bincount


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
    requested = None if num_threads is None else _threads(num_threads)
    ready = _ready_parts(arrays)
    if ready is not None:  # arrays of one numeric dtype and shape: nothing to convert
        try:
            joined: npt.NDArray[Any] | None = parops.concatenate_dense(
                ready[0], team_for_work("copy_bytes", ready[1], requested))
        except ValueError:  # a part that is not C-contiguous: the general path copies it
            joined = None
            ready = None
        if ready is not None:
            if joined is None:
                raise KeyboardInterrupt
            return joined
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
    result: npt.NDArray[Any] | None = parops.concatenate_dense(parts, team_for_work("copy_bytes", total, requested))
    if result is None:  # interrupted: the pending KeyboardInterrupt normally surfaces first
        raise KeyboardInterrupt
    return result


def _ready_parts(arrays: Any) -> tuple[list[np.ndarray], int] | None:
    """`arrays` as the list the kernel reads, and their bytes, when it is a
    list or tuple of numeric arrays of one dtype, rank and column count; else
    None (the general path converts and checks).  The kernel refuses parts
    that are not C-contiguous."""
    if type(arrays) is not list and type(arrays) is not tuple or not arrays:
        return None
    first = arrays[0]
    if type(first) is not np.ndarray or first.ndim not in (1, 2) or first.dtype.kind not in "biufc":
        return None
    dtype, ndim = first.dtype, first.ndim
    columns = first.shape[1] if ndim == 2 else 0
    total = 0
    for part in arrays:
        if type(part) is not np.ndarray or part.ndim != ndim or (part.dtype is not dtype and part.dtype != dtype):
            return None
        if ndim == 2 and part.shape[1] != columns:
            return None
        total += part.nbytes
    return (arrays if type(arrays) is list else list(arrays)), total


_INDEX_DTYPES = tuple(np.dtype(t) for t in (np.int32, np.int64, np.uint32, np.uint64))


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
    requested = _requested(num_threads)
    if (type(array) is np.ndarray and type(indices) is np.ndarray and array.ndim == 1 and indices.ndim == 1
            and array.dtype.itemsize in (4, 8) and array.dtype.kind in "biuf" and indices.dtype in _INDEX_DTYPES
            and array.flags.c_contiguous and indices.flags.c_contiguous):
        # The kernel checks every index; a bad one is named by the checks below.
        word = np.uint32 if array.dtype.itemsize == 4 else np.uint64
        out = np.empty(indices.size, array.dtype)
        try:
            parops.parallel_subset_1d_native(array.view(word), indices, out.view(word),
                                             team_for_work("gather_elements", indices.size, requested))
            return out
        except ValueError:
            pass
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
                                         team_for_work("gather_elements", rows.size, requested))
    else:
        source = np.ascontiguousarray(source)
        out = np.empty((rows.size, source.shape[1]), source.dtype)
        if out.size:
            parops.parallel_subset_2d_native(source.view(word), rows, out.view(word),
                                             team_for_work("gather_elements", out.size, requested))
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
    requested = _requested(num_threads)
    arr = _integer_vector(values, "values")
    limit = _integer(threshold, "threshold")
    info = np.iinfo(arr.dtype)
    if limit > info.max:
        return np.zeros(arr.size, np.bool_)
    if limit <= info.min:
        return np.ones(arr.size, np.bool_)
    out = np.empty(arr.size, np.bool_)
    parops.greater_than_or_equal(arr, limit, out, team_for_work("compare_elements", arr.size, requested))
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
