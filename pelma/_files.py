"""HDF5 and ``.h5ad`` files read in parallel (the plan builder is pelma.h5read).
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any, Literal

from pelma._convert import _threads
from pelma._levels import current as level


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
    element encodings (anndata before 0.7) are read by anndata alone, and
    so are small files (below 1 MiB, or 32 MiB when X is stored without
    filters: there the walk and the plan cost more than the bytes take to
    read), assembled by anndata's readers from the file already open.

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
