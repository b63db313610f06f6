"""Planning: each requested dataset examined once (datatype, layout, chunk
index and its proof, filters) and either planned as pieces of the read
(byte ranges, uncompressed chunks, compressed chunks, string tables in the
file or in chunks) with its result array, or left to h5py with a reason."""
from __future__ import annotations

import math
import os
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from pelma import _levels

from .chunks import (ChunkTable, _check_in_file, _chunk_index, _in_index_order, _split_axis, check_chunk_records,
                     place_chunks)
from .common import _EMPTY, _FILTER_NAMES, _MAX_FILTERED_CHUNK, _STORED_SLACK, _U64, _Name, _h5py
from .datatypes import _is_vlen_string, _null_terminated, _stored_as, _stored_size_unknown
from .layout import superblock
from .proof import _found_by_library, _tree_chunks

_OUT_OF_ORDER = "its chunk index does not list the chunks in the order the library's lookups search them"
_NO_BASE = "its chunk addresses cannot be told from the file's bytes (a user block)"

# The decoder library of each filter the compiled reader can decode, as
# requirements/system.txt's build group installs it.
_DECODER_PACKAGES = {1: "libdeflate (libdeflate-dev)", 32000: "liblzf (liblzf-dev)", 32015: "libzstd (libzstd-dev)",
                     32001: "c-blosc (libblosc-dev)"}
_warned_decoders: set[int] = set()

# The index types whose extremes the compiled read finds as it writes them
# (native byte order), and the name every sparse convention gives the
# indices, whose values must lie within the matrix's columns (or rows).
_SCANNED_KINDS = frozenset(np.dtype(t) for t in ("=i4", "=i8", "=u4", "=u8"))
_INDICES = "indices"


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
        self.whole = False  # fixed: the plan's pieces write every byte of the result array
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
        self.file: Any = None
        self._own_file = file is None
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
        self.scanned: list[_Target] = []  # datasets whose smallest and largest values the read finds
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
        vlen_string = _is_vlen_string(ds)
        checked = None
        filtered = False
        if ds.chunks is not None:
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
            itemsize = self.offset_size + 8 if vlen_string else \
                None if _stored_size_unknown(tid) else tid.get_size()
            chunk_bytes = None if filtered or itemsize is None else itemsize * math.prod(ds.chunks)
            kept, covered = check_chunk_records(ds.shape, ds.chunks, table, chunk_bytes=chunk_bytes,
                                                where=self.where(name))
            checked = _Checked(table, kept, covered, leaves, proven is not None and nodes is not None) \
                if _in_index_order(table) else None
        if vlen_string:
            self._add_strings(target, ds, shape, dcpl, checked, filtered)
        elif _stored_as(tid, ds.dtype):
            target.null_terminated = _null_terminated(tid)
            self._add_fixed(target, ds, shape, dcpl, checked, filtered)
        else:
            target.via("h5py", "its datatype is converted by h5py (stored bytes are not NumPy's elements)")
        self._scan_indices(target)

    def _scan_indices(self, target: _Target) -> None:
        """A sparse group's whole indices, written entirely by the plan's
        pieces, are scanned by them for their smallest and largest values as
        they land (the index check then reads no array again)."""
        a = target.array
        if (target.kind == "fixed" and target.whole and target.start is None and a.ndim == 1
                and a.dtype in _SCANNED_KINDS and target.name.rsplit("/", 1)[-1] == _INDICES):
            self.scanned.append(target)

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
        count = math.prod(shape)
        if count == 0:
            target.array = np.empty(shape, dtype=ds.dtype)
            return
        if layout == h5py.h5d.CONTIGUOUS:
            address = ds.id.get_offset()
            if address is None:  # no storage: every element is the fill value
                target.array = np.full(shape, ds.fillvalue, dtype=ds.dtype)
                return
            target.array = np.empty(shape, dtype=ds.dtype)
            target.whole = True
            row_bytes = itemsize * math.prod(ds.shape[1:]) if ds.ndim else itemsize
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
        target.whole = checked.covered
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
        chunk_bytes = itemsize * math.prod(ds.chunks)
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
        count = math.prod(shape)
        if count == 0:
            target.array = np.empty(shape, dtype=ds.dtype)
            return
        target.array = np.empty(shape, dtype=ds.dtype) if checked.covered else \
            np.full(shape, ds.fillvalue, dtype=ds.dtype)
        target.whole = checked.covered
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
        count = math.prod(shape)
        if count > 0 and self.base != 0:
            return target.via("h5py", "variable-length strings in a file with a user block")
        if count > 0 and dcpl.get_layout() == h5py.h5d.CHUNKED:
            return self._add_chunked_strings(target, ds, shape, dcpl, checked, filtered)
        if count > 0 and (dcpl.get_layout() != h5py.h5d.CONTIGUOUS or address is None):
            return target.via("h5py", "variable-length strings not stored contiguously")
        target.via("string", "variable-length strings resolved through the global heap")
        target.string_slot = len(self.vlen_offsets)
        row = math.prod(ds.shape[1:]) if ds.ndim else 1
        reference = self.offset_size + 8
        self.vlen_offsets.append(address + (target.start or 0) * row * reference if count else 0)
        self.vlen_counts.append(count)

    def _add_chunked_strings(self, target: _Target, ds: Any, shape: tuple[int, ...], dcpl: Any,
                             checked: _Checked | None, filtered: bool) -> None:
        """A chunked table of references: its chunks are planned as those of
        a fixed-size dataset of references (into target.array, with the same
        checks), read as pieces of read_plan whose string phases then resolve
        them (as reference_tables)."""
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

    def scanned_table(self) -> _U64 | None:
        """The scanned datasets' (address, byte count, item size, signed)
        rows, or None when there are none."""
        if not self.scanned:
            return None
        return np.array([(t.array.ctypes.data, t.array.nbytes, t.array.itemsize, t.array.dtype.kind == "i")
                         for t in self.scanned], dtype=np.uint64)

    def chunk_table(self) -> _U64:
        """The uncompressed chunks' (file offset, byte count, destination
        address) rows, dataset after dataset."""
        return np.concatenate(self.chunks) if self.chunks else np.empty((0, 3), dtype=np.uint64)
