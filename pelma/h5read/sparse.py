"""Sparse-group conventions: the groups of data, indices and indptr that
anndata (csr_matrix, csc_matrix), h5sparse and Cell Ranger write, their
shapes and layouts, the checks of their arrays, and read_csr."""
from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt

from pelma import _levels

from .common import _Path, _h5py
from .execution import ReadPlan
from .planner import _Planner


def _stored_shape(group: Any) -> tuple[tuple[int, ...] | None, str | None]:
    """(shape or None, layout) of a sparse group: layout "csr" or "csc" when
    the group says so (anndata's encoding, h5sparse's format), "features x
    barcodes" for a shape stored as a dataset (as Cell Ranger writes its
    matrices: compressed columns of a features x barcodes matrix), else None."""
    attrs = group.attrs
    encoding = attrs.get("encoding-type", attrs.get("h5sparse_format"))
    if isinstance(encoding, bytes):
        encoding = encoding.decode()
    layout = {"csr_matrix": "csr", "csr": "csr", "csc_matrix": "csc", "csc": "csc"}.get(encoding)
    shape = attrs.get("shape", attrs.get("h5sparse_shape"))
    if shape is None and "shape" in group and layout is None:
        return tuple(int(s) for s in group["shape"][()]), "features x barcodes"
    return (None if shape is None else tuple(int(s) for s in shape)), layout


# Index types the compiled scan for the largest index reads (native byte order).
_SCANNED_INDICES = frozenset(np.dtype(t) for t in ("=i4", "=i8", "=u4", "=u8"))


def check_compressed(data: npt.NDArray[Any], indices: npt.NDArray[Any], indptr: npt.NDArray[Any],
                     shape: tuple[int, ...], where: str, *, num_threads: int = 1, level: str | None = None,
                     extremes: tuple[int, int] | None = None) -> None:
    """The arrays of a compressed sparse matrix of `shape` (rows compressed):
    one index per value, an index pointer of rows + 1 entries from 0 to the
    number of values that never decreases, every index within the columns.
    `extremes` are the smallest and largest index when the read found them
    as the indices landed (Results.extremes); without them the indices are
    scanned on a team of at most `num_threads` threads (sized by their
    number) of the compiled `level`."""
    rows, columns = shape
    if len(indptr) != rows + 1:
        raise ValueError(f"{where}: indptr has {len(indptr)} entries, but the stored shape {shape} needs {rows + 1}")
    if len(indices) != len(data):
        raise ValueError(f"{where}: indices has {len(indices)} entries, but data has {len(data)}")
    if indptr[0] != 0 or indptr[-1] != len(data) or (len(indptr) > 1 and (np.diff(indptr) < 0).any()):
        raise ValueError(f"{where}: indptr must rise from 0 to the {len(data)} stored values without decreasing")
    if not len(indices):
        return
    if extremes is not None:
        low, high = extremes
        if low < 0 or high >= columns:
            raise ValueError(f"{where}: indices must lie in 0 to {columns - 1} (the stored shape is {shape}), "
                             f"but they range from {low} to {high}")
        return
    kind = indices.dtype
    team = _levels.team_for_work("count_labels", len(indices), max(1, num_threads))
    if team > 1 and kind in _SCANNED_INDICES and indices.ndim == 1 and indices.flags.c_contiguous:
        # The largest index, or the smallest when one is negative: one pass on
        # a team (on one thread numpy's maximum below is the faster pass).
        found = _levels.module("parops", level).largest_label(indices, team)
        outside = found < 0 or found >= columns
    elif kind.kind == "i" and columns <= np.iinfo(kind).max:
        # Read as unsigned, a negative index lies past every column: one pass.
        outside = bool(indices.view(kind.str.replace("i", "u")).max() >= columns)
    else:
        outside = bool(indices.min() < 0 or indices.max() >= columns)
    if outside:
        raise ValueError(f"{where}: indices must lie in 0 to {columns - 1} (the stored shape is {shape}), "
                         f"but they range from {indices.min()} to {indices.max()}")


def _refuse_other_encodings(path: str, group: str, node: Any) -> None:
    """read_csr reads groups of data, indices and indptr; a node anndata
    marks as another encoding (compressed columns, a dense array, a data
    frame...) is refused before anything is read, naming its encoding."""
    h5py = _h5py()
    where = f"{path}, group {group!r}"
    encoding = node.attrs.get("encoding-type")
    if isinstance(encoding, bytes):
        encoding = encoding.decode("utf-8", "replace")
    if isinstance(node, h5py.Dataset):
        if encoding:
            raise ValueError(f"{where}: {group} is a dense array ({encoding!r}); read_h5ad reads it, "
                             "read_csr reads only 'csr_matrix'")
        raise ValueError(f"{where}: {group} is a dataset, not a group of data, indices and indptr; "
                         "read_csr reads only 'csr_matrix' groups")
    if encoding is not None and encoding != "csr_matrix":
        raise ValueError(f"{where}: {group} is {encoding!r}; read_h5ad reads it, read_csr reads only 'csr_matrix'")


def read_csr(path: _Path, group: str, num_threads: int | None = None, *, level: str | None = None) -> Any:
    """The sparse matrix stored as `data`, `indices` and `indptr` in `group`,
    as a scipy.sparse.csr_array.  Its shape comes from the group's "shape"
    (or "h5sparse_shape") attribute or its "shape" dataset, else from indptr
    and the largest index.  A group anndata marks as another encoding than
    "csr_matrix" (its "csc_matrix", a dense array) raises ValueError before
    anything is read; an h5sparse group of compressed columns is converted
    to rows.  A group with a "shape" dataset holds compressed columns of a
    features x barcodes matrix (as Cell Ranger writes it): its barcodes x
    features matrix is returned, of shape (shape[1], shape[0]).  Arrays that
    disagree with the stored shape raise ValueError.  The plan executes once."""
    import scipy.sparse

    path = os.fspath(path)
    planner = _Planner(path, num_threads, level)
    try:
        if group not in planner.file:
            raise KeyError(f"{path} has no group {group!r}")
        node = planner.file[group]
        _refuse_other_encodings(path, group, node)
        shape, layout = _stored_shape(node)
        names = [f"{group}/{part}" for part in ("data", "indices", "indptr")]
        for name in names:
            planner.add(name, name)
        plan = ReadPlan(planner, "pairs")
    except BaseException:
        planner.close()
        raise
    threads = planner.num_threads
    with plan:
        result = plan.execute()
    data, indices, indptr = result[names[0]], result[names[1]], result[names[2]]
    extremes = result.extremes.get(names[1])
    where = f"{path}, group {group!r}"
    if shape is None:
        largest = extremes[1] if extremes is not None else int(indices.max()) if len(indices) else -1
        shape = (len(indptr) - 1, largest + 1)
    if len(shape) != 2:
        raise ValueError(f"{where}: the stored shape {shape} is not two-dimensional")
    if layout == "features x barcodes" or (layout is None and len(indptr) != shape[0] + 1):
        # Compressed columns: the rows of the transposed matrix.
        shape = (shape[1], shape[0])
    elif layout == "csc":
        check_compressed(data, indices, indptr, shape[::-1], where, num_threads=threads, level=level,
                         extremes=extremes)
        return scipy.sparse.csc_array((data, indices, indptr), shape=shape).tocsr()
    check_compressed(data, indices, indptr, shape, where, num_threads=threads, level=level, extremes=extremes)
    return scipy.sparse.csr_array((data, indices, indptr), shape=shape)
