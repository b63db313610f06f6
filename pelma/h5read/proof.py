"""The proof that the library's reads find every chunk a chunk index lists:
a one-dimensional dataset's version 1 B-tree read and proven from the
file's bytes by the compiled read_chunk_tree (nested, increasing keys lead
every search by coordinate to its record), checked by a few of the
library's own lookups; any other index, by a lookup of every chunk."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from pelma import _levels

from .chunks import ChunkTable
from .common import _h5py
from .layout import _chunk_layout


_HIDDEN = "a chunk listed by its index is hidden from the library's lookups"

_NO_LOOKUP = "the library's chunk lookup cannot be reached through h5py {} to prove its chunk index"


def _library_lookup() -> Any:
    """The library's own chunk lookup by coordinate, H5Dget_chunk_storage_size
    of the libhdf5 h5py loaded, which searches the chunk index as the
    library's reads do (h5py's public get_chunk_info_by_coord walks the whole
    index instead, so it finds chunks that reads miss): a function (dataset
    id, coordinates) -> stored size of the chunk found there, or None when the
    library finds none; None when the function cannot be reached."""
    from pelma import _outside

    function = _outside.chunk_storage_size()
    if function is None:
        return None
    import ctypes

    def lookup(dsid: Any, coordinates: Sequence[int]) -> int | None:
        offsets = (ctypes.c_uint64 * len(coordinates))(*coordinates)
        size = ctypes.c_uint64(0)
        with _outside.library_lock():
            if function(dsid.id, offsets, ctypes.byref(size)) < 0:
                return None
        return int(size.value)

    return lookup


def _found_by_library(dsid: Any, table: ChunkTable, kept: npt.NDArray[np.intp],
                      leaves: npt.NDArray[np.intp] | None, loaded: bool = False) -> str | None:
    """None when the library's own lookup finds every kept chunk, with its
    stored size; else why not.  Its reads search the index by coordinate, so
    a damaged key (or records out of order) can hide a chunk from them that a
    walk of the index still lists; h5py then reads the fill value there, and
    the dataset is best left to h5py.  A lookup costs a few microseconds a
    chunk; where the records come from a version 1 B-tree that _tree_chunks
    proved to lead every lookup to its record (`leaves`: the record index at
    which each leaf starts), one lookup per leaf that holds a kept chunk is
    enough (it shows the library loads every node on the way and reads the
    leaf as the proof did).  When the proof also showed that the library
    loads every node (`loaded`: nodes within the capacity and the end of
    file address the superblock gives), the first and the last kept chunk
    are looked up, which shows the library searches the tree the proof read.
    Without the lookup (an h5py that lacks it) nothing is proven: the
    dataset goes to h5py."""
    lookup = _library_lookup()
    if lookup is None:
        return _NO_LOOKUP.format(_h5py().__version__)
    if leaves is None:
        probes = kept
    elif loaded:
        probes = kept[[0, -1]] if len(kept) > 1 else kept
    else:  # the first kept record of each leaf that holds one
        first = np.searchsorted(kept, leaves[:-1])
        held = first < len(kept)
        held[held] = kept[first[held]] < leaves[1:][held]
        probes = kept[first[held]]
    coordinates, sizes = table.coordinates[probes].tolist(), table.sizes[probes].tolist()
    for where, stored in zip(coordinates, sizes):
        if lookup(dsid, where) != stored:
            return _HIDDEN
    return None


def _tree_chunks(dsid: Any, fd: int, sizes: tuple[int, int, int], header: int | None = None,
                 module: Any = None, nodes: tuple[int, int] | None = None,
                 ) -> tuple[ChunkTable, npt.NDArray[np.intp]] | None:
    """For a one-dimensional dataset whose chunk index is a version 1 B-tree
    (the default format), reads the tree from the file, a level at a time
    instead of the library's walk a chunk at a time, and proves that
    the library's search by coordinate leads every chunk record to itself:
    the keys of every node increase strictly and bound the keys of the
    child between them, and only a node's last key has an element offset.
    The library searches a node by bisection for the entry whose key
    interval holds the coordinate (the left key inclusive, the right one
    exclusive, but inclusive when it has an element offset, as the
    right-most key of a tree has), so increasing, nested intervals leave
    each chunk one path: to the leaf entry that holds its record.  Returns
    the records (coordinates, addresses, sizes and filter masks in the
    leaves' order) and the record index at which each leaf starts, then
    len(records); None when the layout is another one or anything
    disagrees (then the library walks the index and every chunk is looked
    up).  `fd` is a descriptor of the dataset's file (opened with the
    default driver), `sizes` what superblock_sizes says of it, `header` the
    address of the dataset's object header when known, `module` the compiled
    hdf5 module that reads the tree (default: the current level's), `nodes`
    (2K entries, the end of file address) when the superblock tells how the
    library reads the tree's nodes: then the proof also shows that it loads
    every one of them."""
    h5py = _h5py()
    offset_size, length_size, base = sizes
    if dsid.rank != 1 or offset_size != 8 or length_size != 8:
        return None
    try:
        layout = _chunk_layout(fd, base, h5py.h5o.get_info(dsid).addr if header is None else header)
        if layout is None or len(layout[1]) != 2:
            return None
        root, (extent, _) = layout
        return _proven_tree(fd, base, root, extent, module or _levels.module("hdf5"), nodes)
    except (OSError, ValueError, RuntimeError, TypeError, OverflowError):
        return None


def _proven_tree(fd: int, base: int, root: int, extent: int, module: Any,
                 nodes: tuple[int, int] | None = None) -> tuple[ChunkTable, npt.NDArray[np.intp]] | None:
    """The proof of _tree_chunks over the version 1 B-tree at `root` whose
    chunks hold `extent` elements, made by the compiled read_chunk_tree of
    `module` (made a node at a time from Python, it took about a quarter of
    the time to build the plan of an .h5ad file's X)."""
    found = module.read_chunk_tree(fd, base, root, extent, *(nodes or (0, 0)))
    if found is None:
        return None
    records, leaves = found
    table = ChunkTable(records[:, 1:2].copy(), records[:, 3].copy(), records[:, 0] & np.uint64(0xFFFFFFFF),
                       records[:, 0] >> np.uint64(32))
    return table, leaves.astype(np.intp)
