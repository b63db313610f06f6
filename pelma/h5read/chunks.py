"""The chunk index of a chunked dataset as a table of records (the library's
walk of the index, or a proven tree), the checks every record passes before
anything is read (on the grid, one record per chunk, stored sizes, inside
the file), and where the chunks of row-block datasets land in the result."""
from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .common import _U64, _Record, _at, _damaged


class ChunkTable:
    """The stored chunks of a chunked dataset, one row per chunk record:
    coordinates (n x rank), file address, stored size and filter mask."""

    __slots__ = ("coordinates", "addresses", "sizes", "masks")

    def __init__(self, coordinates: _U64, addresses: _U64, sizes: _U64, masks: _U64) -> None:
        self.coordinates, self.addresses, self.sizes, self.masks = coordinates, addresses, sizes, masks

    @classmethod
    def of(cls, records: Sequence[_Record] | ChunkTable, rank: int, where: str = "dataset") -> ChunkTable:
        """A table of `records` ((coordinates, address, size, mask) tuples),
        which must each have `rank` coordinates."""
        if isinstance(records, ChunkTable):
            return records
        for record in records:
            # The library's walk reports a record whose address is the
            # undefined one without coordinates or address (None); a stored
            # chunk always has an address, so such a record is damage.
            if record[0] is None or record[1] is None:
                raise _damaged(where, "a chunk record has no file address")
            if len(record[0]) != rank:
                raise _damaged(where, f"the chunk record at {_at(record[0])} has {len(record[0])} coordinates "
                                      f"for a dataset of rank {rank}")
        count = len(records)
        coordinates = np.array([r[0] for r in records], dtype=np.uint64).reshape(count, rank)
        fields = np.array([r[1:] for r in records], dtype=np.uint64).reshape(count, 3)
        return cls(coordinates, *(np.ascontiguousarray(fields[:, i]) for i in range(3)))

    def __len__(self) -> int:
        return len(self.addresses)


def _chunk_index(dsid: Any, where: str) -> ChunkTable:
    """Every stored chunk as the library's walk of the chunk index lists it.
    A chunk index the library cannot list (it checks coordinates as it
    goes) is a damaged file: the library could not read the dataset either."""
    from operator import attrgetter

    infos: list[Any] = []
    try:
        if hasattr(dsid, "chunk_iter"):
            dsid.chunk_iter(infos.append)  # h5py's records as they come: fields ordered below, in C
        else:
            for i in range(dsid.get_num_chunks()):  # older libraries lack the iteration: ask chunk by chunk
                infos.append(dsid.get_chunk_info(i))
    except (RuntimeError, OSError, ValueError) as e:
        raise _damaged(where, f"its chunk index cannot be listed ({e})") from e
    records = list(map(attrgetter("chunk_offset", "byte_offset", "size", "filter_mask"), infos))
    return ChunkTable.of(records, dsid.rank, where)


def _split_axis(chunk_shape: Sequence[int], shape: Sequence[int]) -> int | None:
    """The axis along which chunks split the dataset into contiguous runs of
    the C-ordered result: chunks of extent 1 before it and spanning every axis
    after it.  None when chunks are no such runs."""
    rank = len(shape)
    a = 0
    while a < rank - 1 and chunk_shape[a] == 1:
        a += 1
    if any(chunk_shape[i] != shape[i] for i in range(a + 1, rank)):
        return None
    return a


def check_chunk_records(shape: Sequence[int], chunk_shape: Sequence[int], records: Sequence[_Record] | ChunkTable,
                        *, chunk_bytes: int | None = None,
                        where: str = "dataset") -> tuple[npt.NDArray[np.intp], bool]:
    """Checks the chunk records of a chunked dataset before anything is read.

    `records` holds (coordinates, file address, stored size, filter mask) per
    stored chunk, as the file's chunk index lists them (a ChunkTable, or
    tuples).  Every coordinate must lie on the chunk grid, no two records may
    claim one chunk and, when `chunk_bytes` is given (unfiltered chunks),
    every chunk must be stored in exactly that many bytes.  A record wholly
    outside the dataset's extent (left behind by a shrinking resize, say) is
    ignored, as the library ignores it.  Returns (the indices of the records
    inside the extent, whether they cover every chunk of the grid); raises
    ValueError naming the record otherwise."""
    rank = len(shape)
    table = ChunkTable.of(records, rank, where)
    grid = 1
    for extent, chunk in zip(shape, chunk_shape):
        grid *= -(-extent // chunk)
    if not len(table):
        return np.empty(0, dtype=np.intp), grid == 0
    coords = table.coordinates
    off_grid = (coords % np.array(chunk_shape, dtype=np.uint64)).any(axis=1)
    if off_grid.any():
        i = int(np.argmax(off_grid))
        raise _damaged(where, f"the chunk record at {_at(coords[i])} is not on the grid of chunks "
                              f"{_at(chunk_shape)}")
    kept = np.flatnonzero((coords < np.array(shape, dtype=np.uint64)).all(axis=1))
    inside = coords[kept]
    if len(kept) > 1 and not _increasing(inside):
        order = np.lexsort(inside.T[::-1])
        same = (inside[order[1:]] == inside[order[:-1]]).all(axis=1)
        if same.any():
            i = order[int(np.argmax(same)) + 1]
            raise _damaged(where, f"two chunk records claim the chunk at {_at(inside[i])}")
    if chunk_bytes is not None:
        sizes = table.sizes[kept]
        wrong = sizes != chunk_bytes
        if wrong.any():
            i = int(np.argmax(wrong))
            raise _damaged(where, f"the chunk at {_at(inside[i])} is stored in {int(sizes[i])} bytes, but a chunk "
                                  f"of {_at(chunk_shape)} elements takes {chunk_bytes}")
    return kept, len(kept) == grid


def _check_in_file(table: ChunkTable, kept: npt.NDArray[np.intp], base: int, file_size: int, where: str) -> None:
    """Every kept chunk (address + base, stored size) lies within the file."""
    room = max(file_size - base, 0)
    addresses, sizes = table.addresses[kept], table.sizes[kept]
    past = (addresses > room) | (sizes > room - np.minimum(addresses, room))
    if past.any():
        i = int(np.argmax(past))
        raise _damaged(where, f"the chunk at {_at(table.coordinates[kept[i]])} ({int(sizes[i])} bytes at file "
                              f"offset {int(addresses[i]) + base}) lies past the end of the file ({file_size} bytes)")


def _increasing(coordinates: _U64) -> bool:
    """True when the rows increase strictly in lexicographic order."""
    if len(coordinates) < 2:
        return True
    if coordinates.shape[1] == 1:  # one dimension: a plain comparison of neighbours
        return bool((coordinates[1:, 0] > coordinates[:-1, 0]).all())
    before, after = coordinates[:-1], coordinates[1:]
    differ = before != after
    first = np.argmax(differ, axis=1)  # the first coordinate in which two neighbours differ
    rows = np.arange(len(first))
    return bool(differ.any(axis=1).all() and (before[rows, first] < after[rows, first]).all())


def _in_index_order(table: ChunkTable) -> bool:
    """True when the records come in strictly increasing order of their
    coordinates, the order in which the library's lookups search the index.
    Out of that order (a damaged index, or an index the library keeps in
    another order) a lookup may miss a chunk that the records still list, so
    such datasets are left to the library's own reads."""
    return _increasing(table.coordinates)


def place_chunks(shape: Sequence[int], chunk_shape: Sequence[int], itemsize: int,
                 records: Sequence[_Record] | ChunkTable, kept: npt.NDArray[np.intp], start: int, stop: int, *,
                 where: str = "dataset") -> npt.NDArray[Any]:
    """Where the checked records `kept` (see check_chunk_records) of a dataset
    whose chunks are contiguous runs of the result (see _split_axis) land in
    the result holding rows start to stop - 1: one row (record index, bytes
    to skip at the chunk's start, byte count, byte offset in the result) per
    chunk that has rows in the window.  Every range is checked to lie inside
    the result and inside its chunk."""
    rank = len(shape)
    axis = _split_axis(chunk_shape, shape)
    assert axis is not None, "chunks that are no contiguous runs of the result cannot be placed"
    coordinates = ChunkTable.of(records, rank, where).coordinates[kept]
    result = (stop - start,) + tuple(shape[1:])
    steps = [itemsize] * rank  # bytes of one step along each axis of the result (C order)
    for i in range(rank - 2, -1, -1):
        steps[i] = steps[i + 1] * result[i + 1]
    inner = steps[axis]
    nbytes = itemsize * math.prod(result)
    chunk_bytes = itemsize * math.prod(chunk_shape)
    # Kept coordinates lie inside the extent; byte positions inside results
    # that no machine holds are computed with Python's integers.
    exact = np.int64 if max(nbytes, chunk_bytes, *shape, 1) < 1 << 56 else object
    c = coordinates.astype(exact)
    if axis == 0:
        first, last = np.maximum(c[:, 0], start), np.minimum(c[:, 0] + chunk_shape[0], min(stop, shape[0]))
        rows = first < last
        first, last, c = first[rows], last[rows], c[rows]
        skip, at, count = (first - c[:, 0]) * inner, (first - start) * inner, (last - first) * inner
    else:
        rows = (start <= c[:, 0]) & (c[:, 0] < stop)
        c = c[rows]
        skip = np.zeros(len(c), dtype=exact)
        at = (c[:, 0] - start) * steps[0]
        for j in range(1, axis + 1):
            at = at + c[:, j] * steps[j]
        count = np.minimum(chunk_shape[axis], shape[axis] - c[:, axis]) * inner
    outside = (at < 0) | (count <= 0) | (at + count > nbytes) | (skip + count > chunk_bytes)
    if outside.any():
        raise _damaged(where, f"the chunk at {_at(c[int(np.argmax(outside))])} would be written outside the result")
    pieces = np.empty((len(c), 4), dtype=exact)
    pieces[:, 0], pieces[:, 1], pieces[:, 2], pieces[:, 3] = kept[rows], skip, count, at
    return pieces
