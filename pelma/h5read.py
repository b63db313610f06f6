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

import os
from collections.abc import Iterable, Sequence
from typing import Any, Literal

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

__all__ = ["ReadPlan", "build_plan", "check_chunk_records", "check_compressed", "place_chunks", "read_csr",
           "read_datasets", "read_rows", "superblock_sizes"]


def _h5py() -> Any:
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError as e:
        raise ModuleNotFoundError(f'reading HDF5 files needs h5py ({e}): pip install "pelma[h5read]"',
                                  name="h5py") from e
    return h5py


def superblock_sizes(path: _Path) -> tuple[int, int, int]:
    """(size of offsets, size of lengths, base address) from the file's
    superblock, which sits at byte 0 or at a power of two from 512 on."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        position = 0
        while position + 32 <= size:
            f.seek(position)
            head = f.read(32)
            if head[:8] == _SIGNATURE:
                version = head[8]
                if version in (0, 1):
                    offset_size, length_size = head[13], head[14]
                    base_at = 24 if version == 0 else 28
                else:
                    offset_size, length_size = head[9], head[10]
                    base_at = 12
                f.seek(position + base_at)
                base = int.from_bytes(f.read(offset_size), "little")
                return offset_size, length_size, base
            position = 512 if position == 0 else position * 2
    raise ValueError(f"{path} is not an HDF5 file: no superblock signature found")


# ---------------------------------------------------------------------------
# Planning one dataset


class _Target:
    """One requested dataset (or row window of one) and where its result goes."""

    def __init__(self, key: _Name, name: str, dataset: Any, start: int | None, stop: int | None) -> None:
        self.key = key
        self.name = name
        self.dataset = dataset
        self.start = start
        self.stop = stop
        self.kind = ""  # "fixed", "string" or "h5py"
        self.reason = ""  # why it is read that way
        self.null_terminated = False  # fixed: strings tidied after the read
        self.array: npt.NDArray[Any] = _EMPTY  # fixed: the result array
        self.string_slot = -1  # string: position among the plan's string datasets
        self.shape: tuple[int, ...] = ()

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


def _is_vlen_string(ds: Any) -> bool:
    h5py = _h5py()
    info = h5py.check_string_dtype(ds.dtype)
    if info is None or info.length is not None:
        return False
    tid = ds.id.get_type()
    return isinstance(tid, h5py.h5t.TypeStringID) and tid.is_variable_str()


def _chunk_index(dsid: Any, where: str) -> list[_Record]:
    """(chunk offset, file address, stored size, filter mask) of every stored
    chunk.  A chunk index the library cannot list (it checks coordinates as
    it goes) is a damaged file: the library could not read the dataset either."""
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
    return list(map(attrgetter("chunk_offset", "byte_offset", "size", "filter_mask"), infos))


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


def check_chunk_records(shape: Sequence[int], chunk_shape: Sequence[int], records: Sequence[_Record], *,
                        chunk_bytes: int | None = None, where: str = "dataset") -> tuple[npt.NDArray[np.intp], bool]:
    """Checks the chunk records of a chunked dataset before anything is read.

    `records` holds (coordinates, file address, stored size, filter mask) per
    stored chunk, as the file's chunk index lists them.  Every coordinate must
    lie on the chunk grid, no two records may claim one chunk and, when
    `chunk_bytes` is given (unfiltered chunks), every chunk must be stored in
    exactly that many bytes.  A record wholly outside the dataset's extent
    (left behind by a shrinking resize, say) is ignored, as the library
    ignores it.  Returns (the indices of the records inside the extent,
    whether they cover every chunk of the grid); raises ValueError naming the
    record otherwise."""
    rank = len(shape)
    for record in records:
        if len(record[0]) != rank:
            raise _damaged(where, f"the chunk record at {_at(record[0])} has {len(record[0])} coordinates "
                                  f"for a dataset of rank {rank}")
    grid = 1
    for extent, chunk in zip(shape, chunk_shape):
        grid *= -(-extent // chunk)
    if not records:
        return np.empty(0, dtype=np.intp), grid == 0
    coords = np.array([r[0] for r in records], dtype=np.uint64).reshape(len(records), rank)
    off_grid = (coords % np.array(chunk_shape, dtype=np.uint64)).any(axis=1)
    if off_grid.any():
        i = int(np.argmax(off_grid))
        raise _damaged(where, f"the chunk record at {_at(coords[i])} is not on the grid of chunks "
                              f"{_at(chunk_shape)}")
    kept = np.flatnonzero((coords < np.array(shape, dtype=np.uint64)).all(axis=1))
    inside = coords[kept]
    if len(kept) > 1:
        order = np.lexsort(inside.T[::-1])
        same = (inside[order[1:]] == inside[order[:-1]]).all(axis=1)
        if same.any():
            i = order[int(np.argmax(same)) + 1]
            raise _damaged(where, f"two chunk records claim the chunk at {_at(inside[i])}")
    if chunk_bytes is not None:
        sizes = np.array([records[i][2] for i in kept.tolist()], dtype=np.uint64)
        wrong = sizes != chunk_bytes
        if wrong.any():
            i = int(np.argmax(wrong))
            raise _damaged(where, f"the chunk at {_at(inside[i])} is stored in {int(sizes[i])} bytes, but a chunk "
                                  f"of {_at(chunk_shape)} elements takes {chunk_bytes}")
    return kept, len(kept) == grid


def _check_in_file(records: Sequence[_Record], kept: npt.NDArray[np.intp], base: int, file_size: int,
                   where: str) -> None:
    """Every kept chunk (address + base, stored size) lies within the file."""
    for i in kept.tolist():
        coordinates, address, size, _ = records[i]
        if address + base > file_size or size > file_size - address - base:
            raise _damaged(where, f"the chunk at {_at(coordinates)} ({size} bytes at file offset "
                                  f"{address + base}) lies past the end of the file ({file_size} bytes)")


def _in_index_order(records: Sequence[_Record]) -> bool:
    """True when the records come in strictly increasing order of their
    coordinates, the order in which the library's lookups search the index.
    Out of that order (a damaged index, or an index the library keeps in
    another order) a lookup may miss a chunk that the records still list, so
    such datasets are left to the library's own reads."""
    coordinates = [tuple(r[0]) for r in records]
    return all(a < b for a, b in zip(coordinates, coordinates[1:]))


_OUT_OF_ORDER = "its chunk index does not list the chunks in the order the library's lookups search them"
_NO_BASE = "its chunk addresses cannot be told from the file's bytes (a user block)"
_HIDDEN = "a chunk listed by its index is hidden from the library's lookups"

_storage_size: Any = None  # the library's H5Dget_chunk_storage_size, once found (False: not found)


def _library_lookup() -> Any:
    """The library's own chunk lookup, H5Dget_chunk_storage_size, from the
    libhdf5 that h5py loaded (h5py does not offer it alone); None when it
    cannot be found."""
    global _storage_size
    if _storage_size is None:
        import ctypes

        _h5py()  # loads the library
        _storage_size = False
        try:
            with open("/proc/self/maps") as maps:
                paths = {line.split()[-1] for line in maps if "/libhdf5" in line}
            names = {p: os.path.basename(p) for p in paths}
            paths = {p for p, name in names.items() if ".so" in name and not name.startswith("libhdf5_hl")}
            if len(paths) == 1:
                function = ctypes.CDLL(paths.pop()).H5Dget_chunk_storage_size
                function.restype = ctypes.c_int
                function.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64)]
                _storage_size = function
        except (OSError, AttributeError):
            pass
    return _storage_size or None


def _found_by_library(dsid: Any, records: Sequence[_Record], kept: npt.NDArray[np.intp]) -> bool:
    """True when the library's own lookup finds every kept chunk, with its
    stored size.  Its reads search the index by coordinate, so a damaged key
    (or records out of order) can hide a chunk from them that a walk of the
    index still lists; h5py then reads the fill value there, and the dataset
    is best left to h5py.  A lookup costs a few microseconds a chunk; where
    the index is a version 1 B-tree that _searched_as_listed proves to lead
    every lookup to the record the walk listed, one lookup per leaf that
    holds a kept chunk is enough (it shows the library loads every node on
    the way).  Without the lookup (no libhdf5 found) the records' order is
    all that is checked."""
    lookup = _library_lookup()
    if lookup is None:
        return True
    import ctypes

    from h5py._objects import phil  # type: ignore[import-untyped]  # h5py's lock around the library

    rank = dsid.rank
    offsets = (ctypes.c_uint64 * rank)()
    size = ctypes.c_uint64(0)
    with phil:
        leaves = _searched_as_listed(dsid, records) if len(kept) else None
        if leaves is None:
            probes = kept.tolist()
        else:  # the first kept record of each leaf that holds one
            first = np.searchsorted(kept, leaves[:-1])
            held = first < len(kept)
            held[held] = kept[first[held]] < leaves[1:][held]
            probes = kept[first[held]].tolist()
        for i in probes:
            coordinates, _, stored, _ = records[i]
            offsets[:] = coordinates
            if lookup(dsid.id, offsets, ctypes.byref(size)) < 0 or size.value != stored:
                return False
    return True


_TREE_DEPTH = 64  # deeper version 1 B-trees are not searched by the proof


def _searched_as_listed(dsid: Any, records: Sequence[_Record]) -> npt.NDArray[np.intp] | None:
    """For a one-dimensional dataset whose chunk index is a version 1 B-tree
    (the default format), reads the tree from the file and proves that the
    library's search by coordinate leads every listed record to itself:
    the leaves hold exactly `records` in order (coordinates, address, size,
    filter mask), the keys of every node increase strictly and bound the
    keys of the child between them, and only a node's last key has an
    element offset.  The library searches a node by bisection for the entry
    whose key interval holds the coordinate (the left key inclusive, the
    right one exclusive, but inclusive when it has an element offset, as
    the right-most key of a tree has), so increasing, nested intervals leave
    each chunk one path: to the leaf entry the walk listed.  Returns the
    record index at which each leaf starts, then len(records); None when
    the layout is another one or anything disagrees (then every chunk is
    looked up)."""
    h5py = _h5py()
    if dsid.rank != 1 or not records:
        return None
    fid = h5py.h5i.get_file_id(dsid)
    if fid.get_access_plist().get_driver() != h5py.h5fd.SEC2:
        return None
    try:
        offset_size, length_size, base = superblock_sizes(fid.name)
        fd = fid.get_vfd_handle()
        layout = _chunk_layout(fd, base, h5py.h5o.get_info(dsid).addr) if offset_size == length_size == 8 else None
        if layout is None or len(layout[1]) != 2:
            return None
        root, (extent, _) = layout
        chunk = np.uint64(extent)
        leaves: list[npt.NDArray[np.uint64]] = []

        def node(address: int, level: int | None, low: int, high: int, depth: int) -> bool:
            """Checks the subtree at `address`, whose chunks must lie in
            [low, high) (scaled coordinates); keeps its leaves' entries."""
            head = os.pread(fd, 24, address + base)
            if depth > _TREE_DEPTH or len(head) != 24 or head[:5] != b"TREE\x01" or \
                    (level is not None and head[5] != level):
                return False
            level, count = head[5], int.from_bytes(head[6:8], "little")
            body = os.pread(fd, 32 * count + 24, address + base + 24)
            if count == 0 or len(body) != 32 * count + 24:
                return False
            # Per entry: size and filter mask, offset, element offset (keys), child address.
            words = np.frombuffer(body + bytes(8), dtype="<u8").reshape(count + 1, 4)
            offsets = words[:, 1]
            if (offsets % chunk).any() or words[:-1, 2].any():
                return False
            scaled = offsets // chunk
            end = int(scaled[-1]) + (1 if words[-1, 2] else 0)
            if (scaled[1:-1] <= scaled[:-2]).any() or int(scaled[-2]) >= end or int(scaled[0]) < low or end > high:
                return False
            if level > 0:
                bounds, children = [*scaled[:-1].tolist(), end], words[:-1, 3].tolist()
                return all(node(children[i], level - 1, bounds[i], bounds[i + 1], depth + 1) for i in range(count))
            leaves.append(words[:-1])
            return True

        if not node(root, None, 0, 2**64, 0):
            return None
        coordinates, addresses, sizes, masks = zip(*records)
        listed = np.concatenate(leaves)
        if len(listed) != len(records) or \
                (listed[:, 1] != np.array([c for (c,) in coordinates], dtype=np.uint64)).any() or \
                (listed[:, 3] != np.array(addresses, dtype=np.uint64)).any() or \
                (listed[:, 0] != (np.array(sizes, dtype=np.uint64) | np.array(masks, dtype=np.uint64) << 32)).any():
            return None
    except (OSError, ValueError, RuntimeError, TypeError, OverflowError):
        return None
    return np.cumsum([0, *(len(leaf) for leaf in leaves)]).astype(np.intp)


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


def place_chunks(shape: Sequence[int], chunk_shape: Sequence[int], itemsize: int, records: Sequence[_Record],
                 kept: npt.NDArray[np.intp], start: int, stop: int, *,
                 where: str = "dataset") -> list[tuple[int, int, int, int]]:
    """Where the checked records `kept` (see check_chunk_records) of a dataset
    whose chunks are contiguous runs of the result (see _split_axis) land in
    the result holding rows start to stop - 1: a list of (record index, bytes
    to skip at the chunk's start, byte count, byte offset in the result).
    Every range is checked to lie inside the result and inside its chunk."""
    rank = len(shape)
    axis = _split_axis(chunk_shape, shape)
    assert axis is not None, "chunks that are no contiguous runs of the result cannot be placed"
    result = (stop - start,) + tuple(shape[1:])
    steps = [itemsize] * rank  # bytes of one step along each axis of the result (C order)
    for i in range(rank - 2, -1, -1):
        steps[i] = steps[i + 1] * result[i + 1]
    inner = steps[axis]
    nbytes = itemsize
    for extent in result:
        nbytes *= extent
    chunk_bytes = itemsize
    for extent in chunk_shape:
        chunk_bytes *= extent
    pieces = []
    for i in kept.tolist():
        coords = records[i][0]
        if axis == 0:
            first, last = max(coords[0], start), min(coords[0] + chunk_shape[0], stop, shape[0])
            if first >= last:
                continue
            skip, at, count = (first - coords[0]) * inner, (first - start) * inner, (last - first) * inner
        else:
            if not start <= coords[0] < stop:
                continue
            skip = 0
            at = (coords[0] - start) * steps[0] + sum(coords[j] * steps[j] for j in range(1, axis + 1))
            count = min(chunk_shape[axis], shape[axis] - coords[axis]) * inner
        if at < 0 or count <= 0 or at + count > nbytes or skip + count > chunk_bytes:
            raise _damaged(where, f"the chunk at {_at(coords)} would be written outside the result")
        pieces.append((i, skip, count, at))
    return pieces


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
    def __init__(self, path: str, num_threads: int | None, level: str | None) -> None:
        h5py = _h5py()
        self.path = path
        self.num_threads = max(1, int(num_threads if num_threads is not None else _levels.default_threads()))
        self.offset_size, self.length_size, self.base = superblock_sizes(path)
        try:
            self.file = h5py.File(path, "r")
        except OSError as e:  # h5py's message names the library's complaint, not the file
            raise OSError(f"{path}: cannot be opened as an HDF5 file ({e})") from e
        self.fd = os.open(path, os.O_RDONLY)
        self.module = _levels.module("hdf5", level)
        self.large_arrays: list[npt.NDArray[Any]] = []
        self.large_offsets: list[int] = []
        self.chunks: list[tuple[int, int, int]] = []  # (file offset, byte count, destination address)
        self.vlen_offsets: list[int] = []
        self.vlen_counts: list[int] = []
        self.string_tables: list[_Target] = []  # string datasets whose chunked reference tables are read first
        self.filtered_arrays: list[npt.NDArray[Any]] = []  # one per compressed dataset read in parallel
        self.filtered_names: list[str] = []
        self.filtered_words: list[list[int]] = []
        self.filtered_chunks: list[tuple[int, int, int, int, tuple[int, ...]]] = []  # offset, size, mask, slot, at
        self.targets: list[_Target] = []

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.file is not None:
            self.file.close()
            self.file = None

    def where(self, name: str) -> str:
        return f"{self.path}, dataset {name!r}"

    def add(self, key: _Name, name: str, start: int | None = None, stop: int | None = None) -> None:
        h5py = _h5py()
        if not isinstance(name, str):
            raise TypeError(f"a dataset name must be a string, not {type(name).__name__} ({name!r})")
        if name not in self.file:
            raise KeyError(f"{self.path} has no dataset {name!r}")
        ds = self.file[name]
        if not isinstance(ds, h5py.Dataset):
            raise TypeError(f"{self.path}: {name!r} is not a dataset")
        if start is not None:
            if ds.ndim == 0:
                raise ValueError(f"{name} is a scalar dataset: it has no rows")
            start, stop, _ = slice(start, stop).indices(ds.shape[0])
            stop = max(start, stop)
        target = _Target(key, name, ds, start, stop)
        self.targets.append(target)
        shape = ds.shape if start is None or stop is None else (stop - start,) + ds.shape[1:]
        target.shape = shape
        tid = ds.id.get_type()
        dcpl = ds.id.get_create_plist()
        checked = None
        filtered = False
        if dcpl.get_layout() == h5py.h5d.CHUNKED:
            # Every chunked dataset's records are checked, whoever reads it.
            records = _chunk_index(ds.id, self.where(name))
            filtered = dcpl.get_nfilters() > 0 or any(mask != 0 for _, _, _, mask in records)
            vlen = isinstance(tid, h5py.h5t.TypeVlenID) or (
                isinstance(tid, h5py.h5t.TypeStringID) and tid.is_variable_str())
            # A variable-length string is stored as a reference of its own size.
            itemsize = self.offset_size + 8 if _is_vlen_string(ds) else None if vlen else tid.get_size()
            chunk_bytes = None if filtered or itemsize is None else itemsize * int(np.prod(ds.chunks, dtype=np.int64))
            kept, covered = check_chunk_records(ds.shape, ds.chunks, records, chunk_bytes=chunk_bytes,
                                                where=self.where(name))
            checked = (records, kept, covered) if _in_index_order(records) else None
        if _is_vlen_string(ds):
            self._add_strings(target, ds, shape, dcpl, checked, filtered)
        elif _stored_as(tid, ds.dtype):
            target.null_terminated = _null_terminated(tid)
            self._add_fixed(target, ds, shape, dcpl, checked, filtered)
        else:
            target.via("h5py", "its datatype is converted by h5py (stored bytes are not NumPy's elements)")

    # -- fixed-size data -----------------------------------------------------

    def _add_fixed(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any,
                   checked: tuple[list[_Record], npt.NDArray[np.intp], bool] | None, filtered: bool) -> None:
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
            return self._add_filtered(target, ds, shape, dcpl, *checked)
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
        self._add_chunks(target, ds, shape, *checked)

    def _chunk_base(self, ds: Any, chunks: list[_Record], kept: npt.NDArray[np.intp]) -> int | None:
        """What to add to the chunk addresses the library reports: 0 when they
        are absolute file offsets, the base address when they are relative to
        it (files with a user block, some library versions).  Decided by
        comparing stored chunks with read_direct_chunk; None when the bytes
        cannot tell (then h5py reads the dataset)."""
        if self.base == 0:
            return 0
        for i in kept[:8].tolist():
            offset, address, size, _ = chunks[i]
            if size == 0:
                continue
            stored = ds.id.read_direct_chunk(offset)[1]
            absolute = os.pread(self.fd, size, address) == stored
            relative = os.pread(self.fd, size, address + self.base) == stored
            if absolute != relative:
                return 0 if absolute else self.base
            if not absolute:
                return None
        return None

    def _add_chunks(self, target: _Target, ds: Any, shape: tuple[int, ...], chunks: list[_Record],
                    kept: npt.NDArray[np.intp], covered: bool) -> None:
        base = self._chunk_base(ds, chunks, kept) if len(kept) else 0
        if base is None:
            return target.via("h5py", _NO_BASE)
        where = self.where(target.name)
        _check_in_file(chunks, kept, base, os.fstat(self.fd).st_size, where)
        if not _found_by_library(ds.id, chunks, kept):
            return target.via("h5py", _HIDDEN)
        start = target.start or 0
        stop = target.stop if target.stop is not None else ds.shape[0]
        pieces = place_chunks(ds.shape, ds.chunks, ds.dtype.itemsize, chunks, kept, start, stop, where=where)
        # Unless every chunk of the grid is stored, some of the result is
        # never written: it reads as the fill value.
        if covered:
            target.array = np.empty(shape, dtype=ds.dtype)
        else:
            target.array = np.full(shape, ds.fillvalue, dtype=ds.dtype)
        destination = target.array.ctypes.data
        self.chunks.extend((chunks[i][1] + base + skip, count, destination + at) for i, skip, count, at in pieces)

    def _add_filtered(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any, chunks: list[_Record],
                      kept: npt.NDArray[np.intp], covered: bool) -> None:
        """Compressed chunks, read and decoded by read_filtered_chunks; the
        dataset goes to h5py when a filter is not decoded by this build or its
        chunks are too large to decode in one-chunk buffers."""
        pipeline = [dcpl.get_filter(i) for i in range(dcpl.get_nfilters())]  # (id, flags, values, name)
        decoded = set(getattr(self.module, "decoded_filters", ()))
        for code, _, _, name in pipeline:
            if code not in decoded:
                label = _FILTER_NAMES.get(code) or name.decode("utf-8", "replace")
                return target.via("h5py", f"filter {code} ({label}) is not decoded by this build")
        itemsize = ds.dtype.itemsize
        chunk_bytes = itemsize * int(np.prod(ds.chunks, dtype=np.int64))
        if chunk_bytes > _MAX_FILTERED_CHUNK:
            return target.via("h5py", f"compressed chunks of {chunk_bytes} bytes, more than the "
                                      f"{_MAX_FILTERED_CHUNK} decoded in parallel")
        base = self._chunk_base(ds, chunks, kept) if len(kept) else 0
        if base is None:
            return target.via("h5py", _NO_BASE)
        where = self.where(target.name)
        _check_in_file(chunks, kept, base, os.fstat(self.fd).st_size, where)
        if any(chunks[i][2] > 2 * chunk_bytes + _STORED_SLACK for i in kept.tolist()):
            return target.via("h5py", "a chunk is stored in more than twice its decoded size")
        if not _found_by_library(ds.id, chunks, kept):
            return target.via("h5py", _HIDDEN)
        names = ", ".join(_FILTER_NAMES[code] for code, _, _, _ in pipeline)
        target.via("fixed", f"compressed chunks decoded in parallel ({names or 'no filter'})")
        count = int(np.prod(shape, dtype=np.int64))
        if count == 0:
            target.array = np.empty(shape, dtype=ds.dtype)
            return
        target.array = np.empty(shape, dtype=ds.dtype) if covered else np.full(shape, ds.fillvalue, dtype=ds.dtype)
        start = target.start or 0
        stop = target.stop if target.stop is not None else ds.shape[0]
        slot = len(self.filtered_arrays)
        self.filtered_arrays.append(target.array)
        self.filtered_names.append(where)
        words = [ds.ndim, itemsize, start, *ds.chunks, *shape, len(pipeline)]
        for code, _, values, _ in pipeline:
            words += [code, len(values), *values]
        self.filtered_words.append(words)
        rows = ds.chunks[0]
        for i in kept.tolist():
            coordinates, address, size, mask = chunks[i]
            if coordinates[0] < stop and coordinates[0] + rows > start:
                self.filtered_chunks.append((address + base, size, mask, slot, coordinates))

    def filtered_plan(self) -> tuple[Any, ...]:
        """The arguments of read_filtered_chunks: the chunks in file order,
        so each thread reads a run of the file."""
        bounds = np.cumsum([0] + [len(w) for w in self.filtered_words], dtype=np.uint64)
        words = np.array([v for w in self.filtered_words for v in w], dtype=np.uint64)
        chunks = sorted(self.filtered_chunks)
        return (self.fd, list(self.filtered_arrays), list(self.filtered_names), bounds, words,
                np.array([c[3] for c in chunks], dtype=np.uint64),
                np.array([v for c in chunks for v in c[4]], dtype=np.uint64),
                np.array([c[0] for c in chunks], dtype=np.uint64), np.array([c[1] for c in chunks], dtype=np.uint64),
                np.array([c[2] for c in chunks], dtype=np.uint64), self.num_threads)

    # -- variable-length strings ---------------------------------------------

    def _add_strings(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any,
                     checked: tuple[list[_Record], npt.NDArray[np.intp], bool] | None, filtered: bool) -> None:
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
                             checked: tuple[list[_Record], npt.NDArray[np.intp], bool] | None,
                             filtered: bool) -> None:
        """A chunked table of references: its chunks are planned as those of
        a fixed-size dataset of references (into target.array, with the same
        checks), read by read_all_datasets or read_filtered_chunks, then
        resolved by resolve_string_references."""
        if checked is None:
            return target.via("h5py", _OUT_OF_ORDER)
        records, kept, covered = checked
        if not covered and dcpl.fill_value_defined() != _h5py().h5d.FILL_VALUE_DEFAULT:
            # Unwritten chunks of the default fill value are null references (empty
            # strings); a fill value its writer set is the library's to convert
            # (from a file open for reading, h5py's read of such chunks fails).
            return target.via("h5py", "variable-length strings with unwritten chunks and a fill value set by the "
                                      "writer")
        table = _ReferenceTable(ds, self.offset_size + 8)
        if filtered:
            self._add_filtered(target, table, shape, dcpl, records, kept, covered)
        elif _split_axis(ds.chunks, ds.shape) is None:
            return target.via("h5py", "uncompressed chunks that are not contiguous runs of the result")
        else:
            target.via("fixed", "uncompressed chunks")
            self._add_chunks(target, table, shape, records, kept, covered)
        if target.kind == "fixed":  # the references are planned: the strings follow them
            target.via("string", f"variable-length strings resolved through the global heap from references in "
                                 f"{target.reason}")
            self.string_tables.append(target)

    # -- the plan --------------------------------------------------------------

    def team_size(self) -> int:
        """num_threads, but no more threads than the largest piece of work
        has items (chunks, bytes of a large dataset, strings of a string
        dataset, string datasets): the plan holds num_threads + 1 chunk
        boundaries, which a huge num_threads must not make huge."""
        most = max([1, len(self.chunks), len(self.vlen_counts), *self.vlen_counts,
                    *(a.nbytes for a in self.large_arrays)])
        return min(self.num_threads, most)

    def chunk_runs(self) -> tuple[_U64, _U64, _U64, _U64]:
        """Chunk arrays, and per-thread runs of about equal byte counts."""
        T = self.team_size()
        if not self.chunks:
            return _EMPTY, _EMPTY, _EMPTY, np.zeros(T + 1, dtype=np.uint64)
        table = np.array(self.chunks, dtype=np.uint64)
        sizes = table[:, 1]
        ends = np.cumsum(sizes, dtype=np.float64)
        cuts = np.searchsorted(ends, ends[-1] * np.arange(1, T) / T, side="left")
        boundaries = np.concatenate(([0], np.minimum(cuts + 1, len(table)), [len(table)])).astype(np.uint64)
        boundaries = np.maximum.accumulate(boundaries)
        return (np.ascontiguousarray(table[:, 0]), np.ascontiguousarray(sizes), np.ascontiguousarray(table[:, 2]),
                boundaries)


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
        chunk_offsets, chunk_sizes, chunk_destinations, boundaries = p.chunk_runs()
        self.filtered_arguments = p.filtered_plan()
        self.arguments = (
            p.fd,
            list(p.large_arrays),
            np.array(p.large_offsets, dtype=np.uint64),
            chunk_offsets,
            chunk_sizes,
            chunk_destinations,
            boundaries,
            np.array(p.vlen_offsets, dtype=np.uint64),
            np.array(p.vlen_counts, dtype=np.uint64),
            p.length_size,
            p.offset_size,
            p.team_size(),
        )
        # Strings of chunked reference tables come after read_all_datasets' own.
        for i, t in enumerate(p.string_tables):
            t.string_slot = len(p.vlen_offsets) + i
        self.string_arguments = (p.fd, [t.array for t in p.string_tables], p.length_size, p.offset_size,
                                 p.num_threads)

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
        """Executes the compiled part of the plan alone (read_all_datasets,
        then read_filtered_chunks for compressed chunks, then
        resolve_string_references for the strings of chunked reference
        tables, which the first two have read); returns the (offsets, data)
        lists of every string dataset, read_all_datasets' first."""
        module = self._planner.module
        offsets: list[npt.NDArray[np.int64]]
        data: list[npt.NDArray[np.uint8]]
        offsets, data = module.read_all_datasets(*self.arguments)
        if len(self.filtered_arguments[5]):
            module.read_filtered_chunks(*self.filtered_arguments)
        if self.string_arguments[1]:
            more_offsets, more_data = module.resolve_string_references(*self.string_arguments)
            offsets, data = offsets + more_offsets, data + more_data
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
               level: str | None = None) -> ReadPlan:
    """A ReadPlan for `names` of the file at `path`.  Each entry of `names` is
    a dataset name, or a tuple (name, start, stop) for rows start to stop - 1
    of it.  Results are keyed by the entry as given.  `strings` chooses what
    variable-length string datasets give: "pairs" (an int64 array of n + 1
    offsets and a uint8 array of the string bytes) or "str" (an array of
    Python strings of the dataset's shape).  `level` picks the compiled
    level (default: the best the processor supports)."""
    planner = _Planner(os.fspath(path), num_threads, level)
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
    if len(indices) and (indices.min() < 0 or indices.max() >= columns):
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
