"""Parallel reads of HDF5 datasets.

The file's metadata is read through h5py's low-level API; from it a read plan
is built (file offsets, byte counts and destinations of every wanted byte)
and executed by the compiled ``hdf5`` module with positioned reads on
several threads.  What a plan cannot express is read by h5py instead, so any
dataset a user names can be read:

- contiguous datasets of numbers or fixed-length strings: read straight
  into the result array (the file's byte order is kept in its dtype);
- uncompressed chunked datasets whose chunks are contiguous runs of the
  result (chunks spanning every axis after the first one they split): each
  chunk read straight to its place; the last chunk along an axis is clipped
  to the part inside the dataset; chunks never written read as the fill
  value, and so does a dataset without storage;
- compressed chunked datasets of any chunk shape whose filters the compiled
  module decodes (deflate, shuffle, Fletcher-32, lzf, zstd, blosc: those
  whose libraries the build found, see ``decoded_filters``) and whose chunks
  are declared no larger than 64 MiB: chunks read and decoded on several
  threads, then copied into place (edge chunks clipped, unwritten chunks
  read as the fill value);
- variable-length string datasets: their tables of references (stored
  contiguously, or in chunks read as above: uncompressed row blocks or
  compressed chunks of any shape) resolved through the file's global heap
  into (offsets, bytes) pairs or Python strings; unwritten chunks are empty
  strings (null references);
- anything else (other filters, compact layout, other uncompressed chunk
  shapes, other variable-length types, string datasets of files with a user
  block, whose stored heap addresses are relative to the user block's end,
  and string datasets with unwritten chunks and a fill value set by the
  writer): read by h5py.

``ReadPlan.how()`` says which of these reads each dataset, and
``ReadPlan.reasons()`` why.

    from pelma import h5read
    out = h5read.read_datasets("cells.h5", ["X", "obs/cell_id"], num_threads=8)
    X = h5read.read_csr("cells.h5", "X", num_threads=8)        # scipy.sparse.csr_array
    rows = h5read.read_rows("cells.h5", "pca", 1000, 2000)     # rows 1000 to 1999
"""
from __future__ import annotations

import math
import os
from collections.abc import Iterable, Sequence
from typing import Any, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

from pelma import _levels

_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_EMPTY = np.empty(0, dtype=np.uint64)

_Path = str | os.PathLike[str]
_Name = str | tuple[str, int | None, int | None]  # a dataset, or a window of its rows
_Strings = Literal["pairs", "str"]
_Record = tuple[tuple[int, ...], int, int, int]  # chunk coordinates, file address, stored size, filter mask
# Compressed chunks declared larger than this are left to h5py (the compiled
# reader keeps a few one-chunk buffers per thread), and so are datasets with a
# chunk stored in more than twice its declared size plus 64 KiB, which no
# filter makes.
_MAX_FILTERED_CHUNK = 64 << 20
_STORED_SLACK = 64 << 10
_FILTER_NAMES = {1: "deflate", 2: "shuffle", 3: "Fletcher-32", 32000: "lzf", 32001: "blosc", 32015: "zstd"}
_U64 = npt.NDArray[np.uint64]

__all__ = ["MissingDecoderWarning", "ReadPlan", "build_plan", "check_chunk_records", "check_compressed", "place_chunks", "read_csr",
           "read_datasets", "read_rows", "superblock_sizes"]


def _h5py() -> Any:
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError as e:
        raise ModuleNotFoundError(f'reading HDF5 files needs h5py ({e}): pip install "pelma[h5read]"',
                                  name="h5py") from e
    return h5py


class Superblock(NamedTuple):
    """What the plan builder needs of a file's superblock."""

    offset_size: int
    length_size: int
    base: int  # the base address: every stored address is relative to it
    chunk_k: int | None  # K of version 1 chunk B-trees (nodes of up to 2K entries); None when not told here
    end: int | None  # file offset at which the space the library reads from ends; None when not told here


def superblock(source: _Path | int, name: _Path | None = None) -> Superblock:
    """The superblock of the file at path `source`, or of the open
    descriptor `source` (`name` names it in the error), which sits at byte 0
    or at a power of two from 512 on.  Versions 0 and 1 tell the chunk
    B-trees' K (version 0 leaves the library's default of 32) and the end of
    file address; later versions keep a K other than the default in an
    extension, so neither is told."""
    if not isinstance(source, int):
        fd = os.open(source, os.O_RDONLY)
        try:
            return superblock(fd, source)
        finally:
            os.close(fd)
    fd = source
    try:
        return _superblock_at(fd, name)
    except OSError as e:  # a descriptor's error names no file: this one names it
        if e.filename is not None or name is None:
            raise
        raise type(e)(e.errno, e.strerror, os.fspath(name)) from None


def _superblock_at(fd: int, name: _Path | None) -> Superblock:
    size = os.fstat(fd).st_size
    position = 0
    while position + 32 <= size:
        head = os.pread(fd, 32, position)
        if head[:8] == _SIGNATURE:
            version = head[8]
            chunk_k = end = None
            if version in (0, 1):
                offset_size, length_size = head[13], head[14]
                base_at = 24 if version == 0 else 28
                if version == 1:
                    chunk_k = int.from_bytes(head[24:26], "little")
                else:
                    chunk_k = 32
                words = os.pread(fd, 3 * offset_size, position + base_at)
                base = int.from_bytes(words[:offset_size], "little")
                if len(words) == 3 * offset_size:  # base, free-space address, end of file address
                    end = int.from_bytes(words[2 * offset_size:], "little")  # a file offset (user block included)
            else:
                offset_size, length_size = head[9], head[10]
                base = int.from_bytes(os.pread(fd, offset_size, position + 12), "little")
            return Superblock(offset_size, length_size, base, chunk_k or None, end)
        position = 512 if position == 0 else position * 2
    raise ValueError(f"{name if name is not None else f'descriptor {fd}'} is not an HDF5 file: no superblock "
                     "signature found")


def superblock_sizes(path: _Path) -> tuple[int, int, int]:
    """(size of offsets, size of lengths, base address) from the file's
    superblock (see superblock)."""
    return superblock(path)[:3]


# The decoder library of each filter the compiled reader can decode, as
# requirements/system.txt's build group installs it.
_DECODER_PACKAGES = {1: "libdeflate (libdeflate-dev)", 32000: "liblzf (liblzf-dev)", 32015: "libzstd (libzstd-dev)",
                     32001: "c-blosc (libblosc-dev)"}
_warned_decoders: set[int] = set()


class MissingDecoderWarning(UserWarning):
    """A dataset is read by h5py, one thread, because this build of pelma
    lacks the library that decodes its filter."""


def _decoded_filters(module: Any) -> frozenset[int]:
    """The filter ids the compiled module decodes."""
    return frozenset(getattr(module, "decoded_filters", ()))


def _warn_missing_decoder(code: int, reason: str) -> None:
    """Warns once per process and filter that datasets fall back to h5py for
    want of its decoder."""
    if code in _warned_decoders:
        return
    _warned_decoders.add(code)
    import warnings

    warnings.warn(f"{reason}; datasets using it are read by h5py on one thread (install it and rebuild pelma: "
                  f"./dev system build)", MissingDecoderWarning, stacklevel=4)


# ---------------------------------------------------------------------------
# Planning one dataset


class _Target:
    """One requested dataset (or row window of one) and where its result goes."""

    def __init__(self, key: _Name, name: str, dsid: Any, start: int | None, stop: int | None) -> None:
        self.key = key
        self.name = name
        self.id = dsid
        self._dataset: Any = None
        self.start = start
        self.stop = stop
        self.kind = ""  # "fixed", "string" or "h5py"
        self.reason = ""  # why it is read that way
        self.null_terminated = False  # fixed: strings tidied after the read
        self.array: npt.NDArray[Any] = _EMPTY  # fixed: the result array
        self.string_slot = -1  # string: position among the plan's string datasets
        self.shape: tuple[int, ...] = ()

    @property
    def dataset(self) -> Any:
        """The h5py Dataset, made when first asked for (making one asks the
        library for its creation properties and filters, a good part of the
        time it takes to plan a dataset the plan reads itself)."""
        if self._dataset is None:
            self._dataset = _h5py().Dataset(self.id, readonly=True)
        return self._dataset

    def via(self, kind: str, reason: str) -> None:
        self.kind = kind
        self.reason = reason

    def window(self) -> Any:
        """The selection h5py reads for the fallback."""
        if self.start is None:
            return ()
        return np.s_[self.start : self.stop]


# Standard IEEE layouts: (sign position, exponent position, exponent size,
# mantissa position, mantissa size) and the exponent bias, by size in bytes.
_IEEE = {2: ((15, 10, 5, 0, 10), 15), 4: ((31, 23, 8, 0, 23), 127), 8: ((63, 52, 11, 0, 52), 1023)}


def _byte_order_matches(tid: Any, dt: np.dtype[Any]) -> bool:
    """True when the stored byte order is plain little- or big-endian and is
    the one of dt (single bytes have none)."""
    h5t = _h5py().h5t
    if dt.itemsize == 1:
        return True
    order = tid.get_order()
    little = dt.byteorder == "<" or (dt.byteorder == "=" and np.little_endian)
    return order in (h5t.ORDER_LE, h5t.ORDER_BE) and little == (order == h5t.ORDER_LE)


def _full_precision(tid: Any, dt: np.dtype[Any]) -> bool:
    return tid.get_precision() == 8 * dt.itemsize and tid.get_offset() == 0 and _byte_order_matches(tid, dt)


def _stored_as(tid: Any, dt: np.dtype[Any]) -> bool:
    """True when the stored bytes of one element, copied as they are, are one
    element of dt as h5py gives it: integers and enumerations using every
    bit, IEEE floats (and complex pairs of them), and fixed-length strings
    that are null-padded or null-terminated (the latter tidied after the read,
    as the library converts them).  Anything else (a 24-bit integer in four
    bytes, space-padded strings, other float layouts) h5py converts."""
    h5t = _h5py().h5t
    if tid.get_size() != dt.itemsize or dt.fields is not None or dt.subdtype is not None:
        return False
    if isinstance(tid, h5t.TypeEnumID):
        tid = tid.get_super()
    if dt.kind in "biu":
        return isinstance(tid, h5t.TypeIntegerID) and _full_precision(tid, dt)
    if dt.kind == "f":
        ieee = _IEEE.get(dt.itemsize)
        return (isinstance(tid, h5t.TypeFloatID) and ieee is not None and _full_precision(tid, dt)
                and tid.get_fields() == ieee[0] and tid.get_ebias() == ieee[1] and tid.get_norm() == h5t.NORM_IMPLIED
                and tid.get_inpad() == h5t.PAD_ZERO)
    if dt.kind == "c":
        half = np.dtype(f"{dt.byteorder}f{dt.itemsize // 2}")
        return (isinstance(tid, h5t.TypeCompoundID) and tid.get_nmembers() == 2
                and [tid.get_member_offset(i) for i in range(2)] == [0, half.itemsize]
                and all(_stored_as(tid.get_member_type(i), half) for i in range(2)))
    if dt.kind == "S":
        return (isinstance(tid, h5t.TypeStringID) and not tid.is_variable_str()
                and tid.get_strpad() in (h5t.STR_NULLPAD, h5t.STR_NULLTERM))
    return False


def _null_terminated(tid: Any) -> bool:
    h5t = _h5py().h5t
    return isinstance(tid, h5t.TypeStringID) and tid.get_strpad() == h5t.STR_NULLTERM


def _clear_after_nul(array: npt.NDArray[Any]) -> None:
    """Null-terminated strings as h5py gives them: every byte after a
    string's first NUL is zero."""
    if array.size == 0 or array.dtype.itemsize == 0:
        return
    rows = array.reshape(-1).view(np.uint8).reshape(-1, array.dtype.itemsize)
    rows[np.logical_or.accumulate(rows == 0, axis=1)] = 0


def _stored_size_unknown(tid: Any) -> bool:
    """True when an element's stored size may differ from the size the
    library reports for the datatype (its in-memory size): variable-length
    sequences and strings, and references, anywhere in the type."""
    h5t = _h5py().h5t
    if isinstance(tid, h5t.TypeVlenID) or (isinstance(tid, h5t.TypeStringID) and tid.is_variable_str()):
        return True
    return bool(tid.detect_class(h5t.VLEN) or tid.detect_class(h5t.REFERENCE))


def _is_vlen_string(ds: Any) -> bool:
    h5py = _h5py()
    info = h5py.check_string_dtype(ds.dtype)
    if info is None or info.length is not None:
        return False
    tid = ds.id.get_type()
    return isinstance(tid, h5py.h5t.TypeStringID) and tid.is_variable_str()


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


def _damaged(where: str, text: str) -> ValueError:
    return ValueError(f"{where}: {text}: the file is damaged")


def _at(coords: Iterable[Any]) -> str:
    return str(tuple(int(c) for c in coords))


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


_OUT_OF_ORDER = "its chunk index does not list the chunks in the order the library's lookups search them"
_NO_BASE = "its chunk addresses cannot be told from the file's bytes (a user block)"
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


def _chunk_layout(fd: int, base: int, header: int) -> tuple[int, list[int]] | None:
    """(B-tree address, chunk dimensions with the element size last) from
    the layout message of a version 1 object header at `header`, when it
    holds exactly one layout message, of version 3 and chunked; None
    otherwise (other header or layout versions, anything out of place)."""
    prefix = os.pread(fd, 16, header + base)
    if len(prefix) != 16 or prefix[0] != 1:
        return None
    blocks = [(header + 16, int.from_bytes(prefix[8:12], "little"))]
    layouts = []
    seen = 0
    while blocks:
        seen += 1
        if seen > 1024:
            return None
        address, length = blocks.pop()
        block = os.pread(fd, length, address + base)
        if len(block) != length:
            return None
        at = 0
        while at + 8 <= length:
            kind, size, flags = int.from_bytes(block[at : at + 2], "little"), \
                int.from_bytes(block[at + 2 : at + 4], "little"), block[at + 4]
            data = block[at + 8 : at + 8 + size]
            if len(data) != size:
                return None
            if kind == 0x10:  # continuation: offset, length
                if size < 16:
                    return None
                blocks.append((int.from_bytes(data[:8], "little"), int.from_bytes(data[8:16], "little")))
            elif kind == 0x08:
                if flags & 0x02:  # shared: not the message itself
                    return None
                layouts.append(data)
            at += 8 + size
    if len(layouts) != 1:
        return None
    data = layouts[0]
    if len(data) < 11 or data[0] != 3 or data[1] != 2:
        return None
    rank = data[2]
    if len(data) < 11 + 4 * rank:
        return None
    dims = [int.from_bytes(data[11 + 4 * i : 15 + 4 * i], "little") for i in range(rank)]
    if 0 in dims:
        return None
    return int.from_bytes(data[3:11], "little"), dims


def _decode_joined(offsets: npt.NDArray[np.int64], data: npt.NDArray[np.uint8],
                   encoding: str) -> npt.NDArray[np.object_] | None:
    """The strings data[offsets[i]:offsets[i + 1]] decoded into an object
    array without a Python step per string: the bytes are joined with a NUL
    between strings, decoded at once and split at the NULs.  Decoding the
    whole gives the strings decoding each one gives (a NUL is a character of
    its own in ASCII and UTF-8, never part of another one), and fails exactly
    when one of them fails.  None when a string holds a NUL itself (the
    split would cut it) or the bytes do not decode: the caller decodes
    string by string, raising the error that string gives."""
    count = len(offsets) - 1
    out = np.empty(count, dtype=object)
    if count <= 0:
        return out
    data = data[offsets[0] : offsets[-1]]
    if not data.all():
        return None
    lengths = np.diff(offsets)
    if count > 1 and lengths.min() == lengths.max():  # strings of one length: a NUL after every row
        joined = np.zeros((count, int(lengths[0]) + 1), dtype=np.uint8)
        joined[:, :-1] = data.reshape(count, int(lengths[0]))
        text_bytes = joined.reshape(-1)[:-1].tobytes()
    else:
        text_bytes = np.insert(data, offsets[1:-1] - offsets[0], 0).tobytes()
    try:
        text = text_bytes.decode(encoding)
    except UnicodeDecodeError:
        return None
    out[:] = text.split("\0")
    return out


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


class _Checked(NamedTuple):
    """A chunked dataset's records once checked (see check_chunk_records),
    and where they came from a proven tree, the record index at which each
    leaf starts (see _tree_chunks)."""
    table: ChunkTable
    kept: npt.NDArray[np.intp]
    covered: bool
    leaves: npt.NDArray[np.intp] | None
    loaded: bool = False  # the proof showed that the library loads every node of the tree


class _Metadata:
    """What the planner asks of a dataset, asked of the library once (the
    planner reads shape, dtype and chunk shape many times, and each h5py
    property is a library call), with h5py's meanings.  Anything else is
    the h5py Dataset's."""

    def __init__(self, target: _Target, dcpl: Any) -> None:
        self._target, self._dcpl = target, dcpl
        self.id = target.id
        self.shape, self.dtype = self.id.shape, self.id.dtype
        self.chunks: Any = dcpl.get_chunk() if dcpl.get_layout() == _h5py().h5d.CHUNKED else None
        self.ndim = len(self.shape)

    @property
    def fillvalue(self) -> Any:
        value = np.zeros((1,), dtype=self.dtype)
        self._dcpl.get_fill_value(value)
        return value[0]

    def __getattr__(self, name: str) -> Any:
        return getattr(self._target.dataset, name)


class _ReferenceTable:
    """A variable-length string dataset seen as the table of references it
    stores: elements of `size` opaque bytes whose fill value is the null
    reference (all zero bytes, an empty string), so that the chunk paths of
    fixed-size datasets plan and check its chunks.  Everything else is the
    dataset's own."""

    def __init__(self, ds: Any, size: int) -> None:
        self._ds = ds
        self.dtype = np.dtype((np.void, size))
        self.fillvalue = np.zeros((), self.dtype)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._ds, name)


class _Planner:
    """Plans the reads of one file.  Opens it once: a descriptor for the
    superblock and the reads, and an h5py file for the metadata, unless the
    caller hands over either already open (`fd`, `file`: the caller's to
    close, never closed here)."""

    def __init__(self, path: str, num_threads: int | None, level: str | None, *, file: Any = None,
                 fd: int | None = None) -> None:
        h5py = _h5py()
        self.path = path
        self.num_threads = max(1, int(num_threads if num_threads is not None else _levels.default_threads()))
        self.module = _levels.module("hdf5", level)
        self.fd, self._own_fd = (os.open(path, os.O_RDONLY), True) if fd is None else (fd, False)
        self.file, self._own_file = None, file is None
        try:
            self.superblock = superblock(self.fd, path)
            self.offset_size, self.length_size, self.base = self.superblock[:3]
            try:
                self.file = h5py.File(path, "r") if file is None else file
            except OSError as e:  # h5py's message names the library's complaint, not the file
                raise OSError(f"{path}: cannot be opened as an HDF5 file ({e})") from e
        except BaseException:
            self.close()
            raise
        self.file_name = h5py.h5f.get_name(self.file.id)
        self.large_arrays: list[npt.NDArray[Any]] = []
        self.large_offsets: list[int] = []
        self.chunks: list[_U64] = []  # per dataset: (file offset, byte count, destination address) per run
        self.vlen_offsets: list[int] = []
        self.vlen_counts: list[int] = []
        self.string_tables: list[_Target] = []  # string datasets whose chunked reference tables are read first
        self.filtered_arrays: list[npt.NDArray[Any]] = []  # one per compressed dataset read in parallel
        self.filtered_names: list[str] = []
        self.filtered_words: list[list[int]] = []
        self.filtered_chunks: list[tuple[_U64, ...]] = []  # per dataset: offsets, sizes, masks, slots, coordinates
        self.targets: list[_Target] = []
        self.root: Any = None  # the root group, once a link was looked up from it

    def close(self) -> None:
        if self.fd >= 0 and self._own_fd:
            os.close(self.fd)
        self.fd = -1
        self.root = None
        if self.file is not None and self._own_file:
            self.file.close()
        self.file = None

    def where(self, name: str) -> str:
        return f"{self.path}, dataset {name!r}"

    def add(self, key: _Name, name: str, start: int | None = None, stop: int | None = None) -> None:
        h5py = _h5py()
        if not isinstance(name, str):
            raise TypeError(f"a dataset name must be a string, not {type(name).__name__} ({name!r})")
        try:  # the library's identifier: an h5py Dataset is made only for a dataset h5py reads
            dsid = h5py.h5o.open(self.file.id, name.encode())
        except Exception:
            if name not in self.file:
                raise KeyError(f"{self.path} has no dataset {name!r}") from None
            raise
        if not isinstance(dsid, h5py.h5d.DatasetID):
            raise TypeError(f"{self.path}: {name!r} is not a dataset")
        target = _Target(key, name, dsid, start, stop)
        dcpl = dsid.get_create_plist()
        ds = _Metadata(target, dcpl)
        if start is not None:
            if ds.ndim == 0:
                raise ValueError(f"{name} is a scalar dataset: it has no rows")
            start, stop, _ = slice(start, stop).indices(ds.shape[0])
            stop = max(start, stop)
            target.start, target.stop = start, stop
        self.targets.append(target)
        shape = ds.shape if start is None or stop is None else (stop - start,) + ds.shape[1:]
        target.shape = shape
        if h5py.h5f.get_name(ds.id) != self.file_name:
            return target.via("h5py", "it lies in another file (reached through an external link)")
        tid = ds.id.get_type()
        checked = None
        filtered = False
        if dcpl.get_layout() == h5py.h5d.CHUNKED:
            # Every chunked dataset's records are checked, whoever reads it.
            sb = self.superblock
            nodes = (2 * sb.chunk_k, sb.end) if sb.chunk_k is not None and sb.end is not None else None
            proven = _tree_chunks(ds.id, self.fd, (self.offset_size, self.length_size, self.base),
                                  self._header(name), self.module, nodes) if ds.ndim == 1 else None
            table, leaves = proven if proven is not None else (_chunk_index(ds.id, self.where(name)), None)
            filtered = dcpl.get_nfilters() > 0 or bool(table.masks.any())
            # A variable-length string is stored as a reference of its own size;
            # types with variable-length or reference parts anywhere (members of
            # compounds, bases of arrays) are stored in sizes the library's
            # in-memory size does not tell, so their chunks' sizes go unchecked.
            itemsize = self.offset_size + 8 if _is_vlen_string(ds) else \
                None if _stored_size_unknown(tid) else tid.get_size()
            chunk_bytes = None if filtered or itemsize is None else itemsize * int(np.prod(ds.chunks, dtype=np.int64))
            kept, covered = check_chunk_records(ds.shape, ds.chunks, table, chunk_bytes=chunk_bytes,
                                                where=self.where(name))
            checked = _Checked(table, kept, covered, leaves, proven is not None and nodes is not None) \
                if _in_index_order(table) else None
        if _is_vlen_string(ds):
            self._add_strings(target, ds, shape, dcpl, checked, filtered)
        elif _stored_as(tid, ds.dtype):
            target.null_terminated = _null_terminated(tid)
            self._add_fixed(target, ds, shape, dcpl, checked, filtered)
        else:
            target.via("h5py", "its datatype is converted by h5py (stored bytes are not NumPy's elements)")

    def _header(self, name: str) -> int | None:
        """The object header address of dataset `name` from the hard link
        that names it (h5o.get_info asks the library for every field of the
        object, attribute counts and times included, which costs up to a
        millisecond); None when the last link is not a hard one."""
        h5py = _h5py()
        try:
            if self.root is None:  # held: the link proxy does not keep the group open
                self.root = self.file["/"]
            info = self.root.id.links.get_info(name.encode())  # a path: the library follows every link before
        except (KeyError, ValueError, RuntimeError, TypeError, UnicodeError):
            return None
        return int(info.u) if info.type == h5py.h5l.TYPE_HARD else None

    # -- fixed-size data -----------------------------------------------------

    def _add_fixed(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any,
                   checked: _Checked | None, filtered: bool) -> None:
        h5py = _h5py()
        layout = dcpl.get_layout()
        if dcpl.get_external_count() > 0:
            return target.via("h5py", "its data lies in external files")
        if layout not in (h5py.h5d.CONTIGUOUS, h5py.h5d.CHUNKED):
            return target.via("h5py", "compact or virtual layout")
        if layout == h5py.h5d.CHUNKED and checked is None:
            return target.via("h5py", _OUT_OF_ORDER)
        if layout == h5py.h5d.CHUNKED and filtered:
            assert checked is not None
            return self._add_filtered(target, ds, shape, dcpl, checked)
        if layout == h5py.h5d.CHUNKED and _split_axis(ds.chunks, ds.shape) is None:
            return target.via("h5py", "uncompressed chunks that are not contiguous runs of the result")
        target.via("fixed", "contiguous" if layout == h5py.h5d.CONTIGUOUS else "uncompressed chunks")
        itemsize = ds.dtype.itemsize
        count = int(np.prod(shape, dtype=np.int64))
        if count == 0:
            target.array = np.empty(shape, dtype=ds.dtype)
            return
        if layout == h5py.h5d.CONTIGUOUS:
            address = ds.id.get_offset()
            if address is None:  # no storage: every element is the fill value
                target.array = np.full(shape, ds.fillvalue, dtype=ds.dtype)
                return
            target.array = np.empty(shape, dtype=ds.dtype)
            row_bytes = itemsize * int(np.prod(ds.shape[1:], dtype=np.int64)) if ds.ndim else itemsize
            self.large_arrays.append(target.array)
            self.large_offsets.append(address + (target.start or 0) * row_bytes)
            return
        assert checked is not None
        self._add_chunks(target, ds, shape, checked)

    def _chunk_base(self, ds: Any, table: ChunkTable, kept: npt.NDArray[np.intp]) -> int | None:
        """What to add to the chunk addresses the library reports: 0 when they
        are absolute file offsets, the base address when they are relative to
        it (files with a user block, some library versions).  Decided by
        comparing stored chunks with read_direct_chunk; None when the bytes
        cannot tell (then h5py reads the dataset)."""
        if self.base == 0:
            return 0
        for i in kept[:8].tolist():
            offset, address, size = table.coordinates[i].tolist(), int(table.addresses[i]), int(table.sizes[i])
            if size == 0:
                continue
            stored = ds.id.read_direct_chunk(tuple(offset))[1]
            absolute = os.pread(self.fd, size, address) == stored
            relative = os.pread(self.fd, size, address + self.base) == stored
            if absolute != relative:
                return 0 if absolute else self.base
            if not absolute:
                return None
        return None

    def _located(self, target: _Target, ds: Any, checked: _Checked) -> int | None:
        """The base of the chunk addresses (see _chunk_base), once the kept
        chunks are known to lie in the file; None (the dataset given to
        h5py) when the bytes cannot tell the base."""
        table, kept = checked.table, checked.kept
        base = self._chunk_base(ds, table, kept) if len(kept) else 0
        if base is None:
            target.via("h5py", _NO_BASE)
            return None
        _check_in_file(table, kept, base, os.fstat(self.fd).st_size, self.where(target.name))
        return base

    @staticmethod
    def _found(target: _Target, ds: Any, checked: _Checked) -> bool:
        """Whether the library's lookups find every kept chunk; if not, the
        dataset is given to h5py."""
        missing = _found_by_library(ds.id, checked.table, checked.kept, checked.leaves, checked.loaded)
        if missing is None:
            return True
        target.via("h5py", missing)
        return False

    def _add_chunks(self, target: _Target, ds: Any, shape: tuple[int, ...], checked: _Checked) -> None:
        base = self._located(target, ds, checked)
        if base is None or not self._found(target, ds, checked):
            return
        table = checked.table
        start = target.start or 0
        stop = target.stop if target.stop is not None else ds.shape[0]
        pieces = place_chunks(ds.shape, ds.chunks, ds.dtype.itemsize, table, checked.kept, start, stop,
                              where=self.where(target.name))
        # Unless every chunk of the grid is stored, some of the result is
        # never written: it reads as the fill value.
        if checked.covered:
            target.array = np.empty(shape, dtype=ds.dtype)
        else:
            target.array = np.full(shape, ds.fillvalue, dtype=ds.dtype)
        runs = np.empty((len(pieces), 3), dtype=np.uint64)  # file offset, byte count, destination address
        runs[:, 0] = table.addresses[pieces[:, 0].astype(np.intp)] + np.uint64(base) + pieces[:, 1].astype(np.uint64)
        runs[:, 1] = pieces[:, 2]
        runs[:, 2] = pieces[:, 3].astype(np.uint64) + np.uint64(target.array.ctypes.data)
        self.chunks.append(runs)

    def _add_filtered(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any, checked: _Checked) -> None:
        """Compressed chunks, read and decoded by read_filtered_chunks; the
        dataset goes to h5py when a filter is not decoded by this build or its
        chunks are too large to decode in one-chunk buffers."""
        pipeline = [dcpl.get_filter(i) for i in range(dcpl.get_nfilters())]  # (id, flags, values, name)
        decoded = _decoded_filters(self.module)
        for code, _, _, name in pipeline:
            if code not in decoded:
                label = _FILTER_NAMES.get(code) or name.decode("utf-8", "replace")
                if code in _DECODER_PACKAGES:  # a decoder the build can have: its library was missing
                    reason = (f"filter {code} ({label}) is not decoded by this build: it was built without "
                              f"{_DECODER_PACKAGES[code]}")
                    _warn_missing_decoder(code, reason)
                    return target.via("h5py", reason)
                return target.via("h5py", f"filter {code} ({label}) is not decoded by this build")
        itemsize = ds.dtype.itemsize
        chunk_bytes = itemsize * int(np.prod(ds.chunks, dtype=np.int64))
        if chunk_bytes > _MAX_FILTERED_CHUNK:
            return target.via("h5py", f"compressed chunks of {chunk_bytes} bytes, more than the "
                                      f"{_MAX_FILTERED_CHUNK} decoded in parallel")
        table, kept = checked.table, checked.kept
        base = self._located(target, ds, checked)
        if base is None:
            return
        if (table.sizes[kept] > 2 * chunk_bytes + _STORED_SLACK).any():
            return target.via("h5py", "a chunk is stored in more than twice its decoded size")
        if not self._found(target, ds, checked):
            return
        names = ", ".join(_FILTER_NAMES[code] for code, _, _, _ in pipeline)
        target.via("fixed", f"compressed chunks decoded in parallel ({names or 'no filter'})")
        count = int(np.prod(shape, dtype=np.int64))
        if count == 0:
            target.array = np.empty(shape, dtype=ds.dtype)
            return
        target.array = np.empty(shape, dtype=ds.dtype) if checked.covered else \
            np.full(shape, ds.fillvalue, dtype=ds.dtype)
        start = target.start or 0
        stop = target.stop if target.stop is not None else ds.shape[0]
        slot = len(self.filtered_arrays)
        self.filtered_arrays.append(target.array)
        self.filtered_names.append(self.where(target.name))
        words = [ds.ndim, itemsize, start, *ds.chunks, *shape, len(pipeline)]
        for code, _, values, _ in pipeline:
            words += [code, len(values), *values]
        self.filtered_words.append(words)
        first = table.coordinates[kept, 0]
        wanted = kept[(first < np.uint64(stop)) & (first + np.uint64(ds.chunks[0]) > np.uint64(start))]
        self.filtered_chunks.append((table.addresses[wanted] + np.uint64(base), table.sizes[wanted],
                                     table.masks[wanted], np.full(len(wanted), slot, dtype=np.uint64),
                                     table.coordinates[wanted]))

    def filtered_plan(self) -> tuple[Any, ...]:
        """The arguments of read_filtered_chunks: the chunks in file order,
        so each thread reads a run of the file."""
        bounds = np.cumsum([0] + [len(w) for w in self.filtered_words], dtype=np.uint64)
        words = np.array([v for w in self.filtered_words for v in w], dtype=np.uint64)
        if not self.filtered_chunks:
            return (self.fd, [], [], bounds, words, _EMPTY, _EMPTY, _EMPTY, _EMPTY, _EMPTY, self.num_threads)
        offsets, sizes, masks, slots = (np.concatenate([c[i] for c in self.filtered_chunks]) for i in range(4))
        rows = np.concatenate([np.arange(len(c[0])) for c in self.filtered_chunks])
        order = np.lexsort((rows, slots, offsets))
        # Each chunk's coordinates, in that order: chunk (slot, row) starts at
        # row * rank in its dataset's block of the concatenated coordinates.
        ranks = np.array([c[4].shape[1] for c in self.filtered_chunks], dtype=np.intp)
        blocks = np.cumsum([0] + [c[4].size for c in self.filtered_chunks])[:-1]
        every = np.concatenate([c[4].reshape(-1) for c in self.filtered_chunks])
        lengths = ranks[slots[order].astype(np.intp)]
        starts = blocks[slots[order].astype(np.intp)] + rows[order] * lengths
        ends = np.cumsum(lengths)
        flat = every[np.repeat(starts - (ends - lengths), lengths) + np.arange(int(ends[-1]) if len(ends) else 0)]
        return (self.fd, list(self.filtered_arrays), list(self.filtered_names), bounds, words, slots[order], flat,
                offsets[order], sizes[order], masks[order], self.num_threads)

    # -- variable-length strings ---------------------------------------------

    def _add_strings(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any,
                     checked: _Checked | None, filtered: bool) -> None:
        h5py = _h5py()
        address = ds.id.get_offset()
        count = int(np.prod(shape, dtype=np.int64))
        if count > 0 and self.base != 0:
            return target.via("h5py", "variable-length strings in a file with a user block")
        if count > 0 and dcpl.get_layout() == h5py.h5d.CHUNKED:
            return self._add_chunked_strings(target, ds, shape, dcpl, checked, filtered)
        if count > 0 and (dcpl.get_layout() != h5py.h5d.CONTIGUOUS or address is None):
            return target.via("h5py", "variable-length strings not stored contiguously")
        target.via("string", "variable-length strings resolved through the global heap")
        target.string_slot = len(self.vlen_offsets)
        row = int(np.prod(ds.shape[1:], dtype=np.int64)) if ds.ndim else 1
        reference = self.offset_size + 8
        self.vlen_offsets.append(address + (target.start or 0) * row * reference if count else 0)
        self.vlen_counts.append(count)

    def _add_chunked_strings(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any,
                             checked: _Checked | None, filtered: bool) -> None:
        """A chunked table of references: its chunks are planned as those of
        a fixed-size dataset of references (into target.array, with the same
        checks), read by read_all_datasets or read_filtered_chunks, then
        resolved by resolve_string_references."""
        if checked is None:
            return target.via("h5py", _OUT_OF_ORDER)
        if not checked.covered and dcpl.fill_value_defined() != _h5py().h5d.FILL_VALUE_DEFAULT:
            # Unwritten chunks of the default fill value are null references (empty
            # strings); a fill value its writer set is the library's to convert
            # (from a file open for reading, h5py's read of such chunks fails).
            return target.via("h5py", "variable-length strings with unwritten chunks and a fill value set by the "
                                      "writer")
        table = _ReferenceTable(ds, self.offset_size + 8)
        if filtered:
            self._add_filtered(target, table, shape, dcpl, checked)
        elif _split_axis(ds.chunks, ds.shape) is None:
            return target.via("h5py", "uncompressed chunks that are not contiguous runs of the result")
        else:
            target.via("fixed", "uncompressed chunks")
            self._add_chunks(target, table, shape, checked)
        if target.kind == "fixed":  # the references are planned: the strings follow them
            target.via("string", f"variable-length strings resolved through the global heap from references in "
                                 f"{target.reason}")
            self.string_tables.append(target)

    # -- the plan --------------------------------------------------------------

    def chunk_table(self) -> _U64:
        """The uncompressed chunks' (file offset, byte count, destination
        address) rows, dataset after dataset."""
        return np.concatenate(self.chunks) if self.chunks else np.empty((0, 3), dtype=np.uint64)


class ReadPlan:
    """A read plan for some datasets of one file, ready to execute.

    Holds the file open (a descriptor for the reads, an h5py file for the
    metadata and the datasets h5py reads) until ``close()``, and the result
    arrays of fixed-size datasets, which every ``execute()`` fills again.
    """

    def __init__(self, planner: _Planner, strings: _Strings) -> None:
        if strings not in ("pairs", "str"):
            raise ValueError(f"strings must be 'pairs' or 'str', not {strings!r}")
        self._planner = planner
        self._strings = strings
        p = planner
        # Strings of chunked reference tables come after those read from the file.
        for i, t in enumerate(p.string_tables):
            t.string_slot = len(p.vlen_offsets) + i
        filtered = p.filtered_plan()
        compressed = np.empty((len(filtered[5]), 4), dtype=np.uint64)
        for column, values in enumerate((filtered[5], *filtered[7:10])):
            compressed[:, column] = values
        strings = np.empty((len(p.vlen_offsets), 2), dtype=np.uint64)
        strings[:, 0], strings[:, 1] = p.vlen_offsets, p.vlen_counts
        self.pieces = (
            p.fd,
            list(p.large_arrays),
            np.array(p.large_offsets, dtype=np.uint64),
            p.chunk_table(),
            *filtered[1:5],
            compressed,
            filtered[6],
            strings,
            [t.array for t in p.string_tables],
            np.array([p.length_size, p.offset_size], dtype=np.uint64),
            p.num_threads,
        )
        """The arguments of the compiled read_plan: every piece of the read."""

    # The same plan as three compiled calls (read_all_datasets with its
    # per-thread chunk runs, read_filtered_chunks, resolve_string_references),
    # for the tests and the fuzzers that compare the entry points.

    @property
    def arguments(self) -> tuple[Any, ...]:
        """The twelve arguments of read_all_datasets: chunks dealt to threads
        in runs of about equal byte counts."""
        p = self._planner
        table = p.chunk_table()
        most = max([1, len(table), len(p.vlen_counts), *p.vlen_counts, *(a.nbytes for a in p.large_arrays)])
        T = min(p.num_threads, most)
        if len(table):
            ends = np.cumsum(table[:, 1], dtype=np.float64)
            cuts = np.searchsorted(ends, ends[-1] * np.arange(1, T) / T, side="left")
            boundaries = np.concatenate(([0], np.minimum(cuts + 1, len(table)), [len(table)])).astype(np.uint64)
            boundaries = np.maximum.accumulate(boundaries)
        else:
            boundaries = np.zeros(T + 1, dtype=np.uint64)
        columns = [np.ascontiguousarray(table[:, i]) for i in range(3)]
        strings = self.pieces[10]
        return (p.fd, self.pieces[1], self.pieces[2], *columns, boundaries, np.ascontiguousarray(strings[:, 0]),
                np.ascontiguousarray(strings[:, 1]), p.length_size, p.offset_size, T)

    @property
    def filtered_arguments(self) -> tuple[Any, ...]:
        """The arguments of read_filtered_chunks."""
        p = self._planner
        return (p.fd, *p.filtered_plan()[1:10], p.num_threads)

    @property
    def string_arguments(self) -> tuple[Any, ...]:
        """The arguments of resolve_string_references (the chunked tables)."""
        p = self._planner
        return (p.fd, self.pieces[11], p.length_size, p.offset_size, p.num_threads)

    def run_separately(self) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]]]:
        """run() as three compiled calls: read_all_datasets, then
        read_filtered_chunks, then resolve_string_references."""
        module = self._planner.module
        offsets, data = module.read_all_datasets(*self.arguments)
        if len(self.filtered_arguments[5]):
            module.read_filtered_chunks(*self.filtered_arguments)
        if self.string_arguments[1]:
            more_offsets, more_data = module.resolve_string_references(*self.string_arguments)
            offsets, data = offsets + more_offsets, data + more_data
        return offsets, data

    @property
    def targets(self) -> list[_Target]:
        return self._planner.targets

    def how(self) -> dict[_Name, str]:
        """{key: "fixed" | "string" | "h5py"}: how each dataset is read."""
        return {t.key: t.kind for t in self._planner.targets}

    def reasons(self) -> dict[_Name, str]:
        """{key: text}: why each dataset is read the way how() says."""
        return {t.key: t.reason for t in self._planner.targets}

    def run(self) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]]]:
        """Executes the compiled part of the plan alone, in one call of the
        compiled read_plan (which sizes its team by the work, at most
        num_threads); returns the (offsets, data) lists of every string
        dataset, those whose references lie in the file first."""
        offsets: list[npt.NDArray[np.int64]]
        data: list[npt.NDArray[np.uint8]]
        offsets, data = self._planner.module.read_plan(*self.pieces)
        return offsets, data

    def execute(self) -> dict[Any, Any]:
        """Reads every dataset of the plan; returns {key: result}."""
        offsets_out, data_out = self.run()
        results = {}
        for t in self._planner.targets:
            if t.kind == "fixed":
                if t.null_terminated:
                    _clear_after_nul(t.array)
                results[t.key] = t.array
            elif t.kind == "string":
                offsets = offsets_out[t.string_slot]
                data = data_out[t.string_slot][: offsets[-1]]
                results[t.key] = self._string_result(t, offsets, data)
            else:
                results[t.key] = self._h5py_read(t)
        return results

    def _string_result(self, target: _Target, offsets: npt.NDArray[np.int64], data: npt.NDArray[np.uint8]) -> Any:
        if self._strings == "pairs":
            return offsets, data
        h5py = _h5py()
        encoding = h5py.check_string_dtype(target.dataset.dtype).encoding
        out = _decode_joined(offsets, data, encoding)
        if out is None:  # NUL bytes inside the strings, or bytes that do not decode: one string at a time
            raw = data.tobytes()
            bounds = offsets.tolist()
            out = np.empty(len(bounds) - 1, dtype=object)
            out[:] = [raw[a:b].decode(encoding) for a, b in zip(bounds[:-1], bounds[1:])]
        return out.reshape(target.shape)

    def _h5py_read(self, target: _Target) -> Any:
        h5py = _h5py()
        ds = target.dataset
        info = h5py.check_string_dtype(ds.dtype)
        if info is not None and info.length is None:
            values = ds[target.window()]
            flat = np.asarray(values, dtype=object).reshape(-1)
            encoded = [v if isinstance(v, bytes) else str(v).encode(info.encoding) for v in flat]
            if self._strings == "str":
                out = np.empty(len(encoded), dtype=object)
                out[:] = [v.decode(info.encoding) for v in encoded]
                return out.reshape(target.shape)
            lengths = np.fromiter((len(v) for v in encoded), dtype=np.int64, count=len(encoded))
            offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
            np.cumsum(lengths, out=offsets[1:])
            data = np.frombuffer(b"".join(encoded), dtype=np.uint8).copy()
            return offsets, data
        return ds[target.window()]

    def close(self) -> None:
        self._planner.close()

    def __enter__(self) -> ReadPlan:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def build_plan(path: _Path, names: Iterable[_Name], num_threads: int | None = None, *, strings: _Strings = "pairs",
               level: str | None = None, file: Any = None, fd: int | None = None) -> ReadPlan:
    """A ReadPlan for `names` of the file at `path`.  Each entry of `names` is
    a dataset name, or a tuple (name, start, stop) for rows start to stop - 1
    of it.  Results are keyed by the entry as given.  `strings` chooses what
    variable-length string datasets give: "pairs" (an int64 array of n + 1
    offsets and a uint8 array of the string bytes) or "str" (an array of
    Python strings of the dataset's shape).  `level` picks the compiled
    level (default: the best the processor supports).  `file` (an open
    h5py.File of `path`) and `fd` (an open descriptor of it) are used instead
    of opening the file again, and left open."""
    planner = _Planner(os.fspath(path), num_threads, level, file=file, fd=fd)
    if isinstance(names, str):  # one name, not its characters
        names = [names]
    try:
        for entry in names:
            if isinstance(entry, tuple):
                planner.add(entry, *entry)
            else:
                planner.add(entry, entry)
        return ReadPlan(planner, strings)
    except BaseException:
        planner.close()
        raise


def read_datasets(path: _Path, names: Iterable[_Name], num_threads: int | None = None, *,
                  strings: _Strings = "pairs", level: str | None = None) -> dict[Any, Any]:
    """{name: result} for the datasets `names` of the file at `path`: numpy
    arrays for fixed-size datasets, (offsets, bytes) pairs or Python strings
    for variable-length string datasets (see build_plan)."""
    with build_plan(path, names, num_threads, strings=strings, level=level) as plan:
        return plan.execute()


def read_rows(path: _Path, name: str, start: int | None, stop: int | None, num_threads: int | None = None, *,
              level: str | None = None, strings: _Strings = "pairs") -> Any:
    """Rows start to stop - 1 of dataset `name` (Python slice rules)."""
    key = (name, start, stop)
    with build_plan(path, [key], num_threads, strings=strings, level=level) as plan:
        return plan.execute()[key]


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


def check_compressed(data: npt.NDArray[Any], indices: npt.NDArray[Any], indptr: npt.NDArray[Any],
                     shape: tuple[int, ...], where: str) -> None:
    """The arrays of a compressed sparse matrix of `shape` (rows compressed):
    one index per value, an index pointer of rows + 1 entries from 0 to the
    number of values that never decreases, every index within the columns."""
    rows, columns = shape
    if len(indptr) != rows + 1:
        raise ValueError(f"{where}: indptr has {len(indptr)} entries, but the stored shape {shape} needs {rows + 1}")
    if len(indices) != len(data):
        raise ValueError(f"{where}: indices has {len(indices)} entries, but data has {len(data)}")
    if indptr[0] != 0 or indptr[-1] != len(data) or (len(indptr) > 1 and (np.diff(indptr) < 0).any()):
        raise ValueError(f"{where}: indptr must rise from 0 to the {len(data)} stored values without decreasing")
    if not len(indices):
        return
    kind = indices.dtype
    if kind.kind == "i" and columns <= np.iinfo(kind).max:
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
    with plan:
        result = plan.execute()
    data, indices, indptr = result[names[0]], result[names[1]], result[names[2]]
    where = f"{path}, group {group!r}"
    if shape is None:
        shape = (len(indptr) - 1, int(indices.max()) + 1 if len(indices) else 0)
    if len(shape) != 2:
        raise ValueError(f"{where}: the stored shape {shape} is not two-dimensional")
    if layout == "features x barcodes" or (layout is None and len(indptr) != shape[0] + 1):
        # Compressed columns: the rows of the transposed matrix.
        shape = (shape[1], shape[0])
    elif layout == "csc":
        check_compressed(data, indices, indptr, shape[::-1], where)
        return scipy.sparse.csc_array((data, indices, indptr), shape=shape).tocsr()
    check_compressed(data, indices, indptr, shape, where)
    return scipy.sparse.csr_array((data, indices, indptr), shape=shape)
