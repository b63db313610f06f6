"""CSR matrices: row counts and thresholds, stacking and subsetting.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from pelma._arrays import _row_indices, concatenate
from pelma._convert import (
    _INT32_MAX,
    _UINT32_MAX,
    _bounded_integer,
    _describe,
    _integer,
    _module,
    _requested,
    _sparse_module,
    team_for_work,
)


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
    requested = _requested(num_threads)
    csr = _csr(matrix, "matrix")
    rows = csr.shape[0]
    indptr = csr.indptr
    if indptr.dtype not in (np.int32, np.int64):
        indptr = indptr.astype(np.int64)
    out = np.empty(rows, np.int64)
    parops.getnnz_csr_int64(np.ascontiguousarray(indptr), out, team_for_work("csr_rows", rows, requested))
    return out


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
    requested = _requested(num_threads)
    csr = _csr(matrix, "matrix")
    limit = _integer(threshold, "threshold")
    rows = csr.shape[0]
    if limit <= 0:
        return np.ones(rows, np.bool_)
    indptr = np.ascontiguousarray(csr.indptr, dtype=np.int32 if csr.indptr.dtype == np.int32 else np.int64)
    if limit > (_INT32_MAX if indptr.dtype == np.int32 else 2**63 - 1):
        return np.zeros(rows, np.bool_)
    out = np.empty(rows, np.bool_)
    parops.getnnz_at_least_threshold_csr(indptr, limit, out, team_for_work("csr_rows", rows, requested))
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
    requested = _requested(num_threads)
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
                                            team_for_work("csr_entries", rows + csr.nnz, requested))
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
    requested = _requested(num_threads)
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
                       num_threads=num_threads)
    indices = concatenate([_index_array(p.indices[: p.indptr[-1]], wide) for p in parts], num_threads=num_threads)
    join = parops.concatenate_indptrs_int64 if wide else parops.concatenate_indptrs_int32
    indptr = join([_index_array(p.indptr, wide) for p in parts],
                  team_for_work("copy_bytes", rows * (8 if wide else 4), requested))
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
    requested = _requested(num_threads)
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
    parops.csr_hstack(kernel_parts, offsets, data.view(word), indices, indptr, rows,
                      team_for_work("csr_entries", nnz + rows, requested))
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
    (``csr_array`` or ``csr_matrix``).  With columns, rows and columns are
    taken in one compiled pass pair (count, then copy) over the picked rows;
    rows alone are copied with the parallel concatenation (stretches of
    consecutive rows) or the compiled row gather; ``num_threads`` threads.

    Raises TypeError when ``matrix`` is not scipy.sparse or the positions are
    not integers or booleans; ValueError for positions out of range, masks of
    another length or repeated columns.
    """
    requested = _requested(num_threads)
    csr = _csr(matrix, "matrix")
    make = _same_class([matrix])
    n_rows, n_columns = csr.shape
    picked = None if rows is None else _row_indices(rows, n_rows, "rows", "rows")
    kept = None
    if columns is not None:
        kept = _row_indices(columns, n_columns, "columns", "columns")
        if kept.size == n_columns and np.array_equal(kept, np.arange(n_columns)):
            kept = None
    if kept is not None and csr.data.dtype.itemsize in (4, 8):
        return _take_entries(csr, picked, kept, requested, make)
    if picked is None or csr.data.size != csr.indptr[-1]:  # a new matrix whose arrays end at the last row
        csr = make((csr.data[: csr.indptr[-1]], csr.indices[: csr.indptr[-1]], csr.indptr), shape=csr.shape)
    if picked is not None:
        csr = _subset_rows(csr, picked, requested, make)
    if kept is not None:
        csr = _subset_columns(csr, kept, requested, make)
    return csr


def _subset_rows(csr: Any, picked: np.ndarray, requested: int | None, make: Any) -> Any:
    """Rows `picked` of `csr`: each run of consecutive rows is one slice of the
    values, the column indices and the row pointers, joined by the parallel
    concatenations."""
    parops = _module("parops")
    n_columns = csr.shape[1]
    if picked.size == 0:
        return make((0, n_columns), dtype=csr.dtype)
    breaks = np.flatnonzero(np.diff(picked) != 1) + 1
    if breaks.size >= _FEW_RUNS and csr.data.dtype.itemsize in (4, 8):
        return _take_rows(csr, picked, requested, make)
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
    data = parops.concatenate_dense(data_parts, team_for_work("copy_bytes", total * csr.data.itemsize, requested))
    indices = parops.concatenate_dense(
        [part.astype(index, copy=False) for part in index_parts],
        team_for_work("copy_bytes", total * np.dtype(index).itemsize, requested),
    )
    join = parops.concatenate_indptrs_int64 if wide else parops.concatenate_indptrs_int32
    pointers = join(pointer_parts,
                    team_for_work("copy_bytes", picked.size * np.dtype(index).itemsize, requested))
    if data is None or indices is None:  # interrupted
        raise KeyboardInterrupt
    return make((data, indices, pointers), shape=(picked.size, n_columns))


# Picks in at most this many runs of consecutive rows are joined by the
# concatenations, one slice per run (a long run shared among the threads by
# bytes); more runs go to csr_take_rows, a row at a time.
_FEW_RUNS = 16


def _take_rows(csr: Any, picked: np.ndarray, requested: int | None, make: Any) -> Any:
    """Rows `picked` of `csr` copied by the compiled row gather (values of 4 or 8 bytes)."""
    parops = _module("parops")
    indptr, indices = csr.indptr, csr.indices
    if indptr.dtype != indices.dtype or indptr.dtype not in (np.int32, np.int64):
        indptr, indices = indptr.astype(np.int64), indices.astype(np.int64)
    total = int((indptr[picked + 1] - indptr[picked]).sum(dtype=np.int64))
    wide = total > _INT32_MAX or csr.shape[1] > _INT32_MAX
    if wide and indptr.dtype == np.int32:
        indptr, indices = indptr.astype(np.int64), indices.astype(np.int64)
    word = np.uint32 if csr.data.dtype.itemsize == 4 else np.uint64
    data = np.ascontiguousarray(csr.data)
    out_data = np.empty(total, data.dtype)
    out_indices = np.empty(total, indptr.dtype)
    out_indptr = np.empty(picked.size + 1, indptr.dtype)
    parops.csr_take_rows(data.view(word), np.ascontiguousarray(indices), np.ascontiguousarray(indptr), picked,
                         out_data.view(word), out_indices, out_indptr,
                         team_for_work("csr_entries", total + picked.size, requested))
    if not wide and out_indptr.dtype == np.int64:
        out_indices, out_indptr = out_indices.astype(np.int32), out_indptr.astype(np.int32)
    return make((out_data, out_indices, out_indptr), shape=(picked.size, csr.shape[1]))


def _column_table(kept: np.ndarray, n_columns: int) -> np.ndarray:
    """Each column's position among `kept` (distinct), 2**32 - 1 for a dropped one."""
    new_position = np.full(n_columns, np.uint32(_UINT32_MAX), np.uint32)
    new_position[kept] = np.arange(kept.size, dtype=np.uint32)
    if np.count_nonzero(new_position != _UINT32_MAX) != kept.size:
        raise ValueError("columns must not repeat a column")
    return new_position


def _sorted_unless_reordered(result: Any, kept: np.ndarray) -> Any:
    """`result` with each row's columns in order when `kept` reorders them."""
    if not np.all(np.diff(kept) > 0):
        result.has_sorted_indices = False
        result.sort_indices()
    return result


def _take_entries(csr: Any, picked: np.ndarray | None, kept: np.ndarray, requested: int | None, make: Any) -> Any:
    """Rows `picked` (None: all) and columns `kept` of `csr` (values of 4 or 8
    bytes) by the compiled two-pass copy, each entry's new column read from a
    position table."""
    parops = _module("parops")
    n_rows, n_columns = csr.shape
    table = _column_table(kept, n_columns)
    indptr, indices = csr.indptr, csr.indices
    if indptr.dtype != indices.dtype or indptr.dtype not in (np.int32, np.int64):
        indptr, indices = indptr.astype(np.int64), indices.astype(np.int64)
    if picked is None:
        picked = np.arange(n_rows, dtype=indptr.dtype)
        total = int(indptr[-1]) - int(indptr[0]) if n_rows else 0
    else:
        total = int((indptr[picked + 1] - indptr[picked]).sum(dtype=np.int64))
    if total > _INT32_MAX and indptr.dtype == np.int32:  # the kept entries may need 64-bit positions
        indptr, indices = indptr.astype(np.int64), indices.astype(np.int64)
    word = np.uint32 if csr.data.dtype.itemsize == 4 else np.uint64
    data, out_indices, out_indptr = parops.csr_take_entries(
        np.ascontiguousarray(csr.data).view(word), np.ascontiguousarray(indices), np.ascontiguousarray(indptr),
        picked, table, team_for_work("csr_entries", total + picked.size, requested))
    if out_indptr.dtype == np.int64 and int(out_indptr[-1]) <= _INT32_MAX:
        out_indices, out_indptr = out_indices.astype(np.int32), out_indptr.astype(np.int32)
    result = make((data.view(csr.data.dtype), out_indices, out_indptr), shape=(picked.size, kept.size))
    return _sorted_unless_reordered(result, kept)


def _subset_columns(csr: Any, kept: np.ndarray, requested: int | None, make: Any) -> Any:
    """Columns `kept` (distinct, in the order given) of `csr` with values of
    other sizes than 4 or 8 bytes: every stored entry's new column looked up
    in a position table by the parallel gather, then the entries of dropped
    columns left out."""
    parops = _module("parops")
    n_rows, n_columns = csr.shape
    missing = np.uint32(_UINT32_MAX)
    new_position = _column_table(kept, n_columns)
    indices = csr.indices
    if indices.dtype not in (np.int32, np.int64):
        indices = indices.astype(np.int64)
    if indices.size and (int(indices.min()) < 0 or int(indices.max()) >= n_columns):
        position = int(np.argmax((indices < 0) | (indices >= n_columns)))
        raise ValueError(f"matrix has a column index outside [0, {n_columns}): indices[{position}] = "
                         f"{indices[position]}")
    mapped = np.empty(indices.size, np.uint32)
    if indices.size:
        parops.parallel_subset_1d_native(new_position, np.ascontiguousarray(indices), mapped,
                                         team_for_work("gather_elements", indices.size, requested))
    keep = mapped != missing
    per_row = np.add.reduceat(keep, csr.indptr[:-1], dtype=np.int64) if keep.size and n_rows else np.zeros(n_rows,
                                                                                                         np.int64)
    per_row[np.diff(csr.indptr) == 0] = 0  # reduceat gives an empty row its next element
    indptr = np.zeros(n_rows + 1, np.int64)
    np.cumsum(per_row, out=indptr[1:])
    wide = int(indptr[-1]) > _INT32_MAX
    index = np.int64 if wide else np.int32
    result = make((csr.data[keep], mapped[keep].astype(index), indptr.astype(index)), shape=(n_rows, kept.size))
    return _sorted_unless_reordered(result, kept)
