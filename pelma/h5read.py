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
- variable-length string datasets stored contiguously: resolved through the
  file's global heap into (offsets, bytes) pairs or Python strings;
- anything else (compressed or filtered chunks, compact layout, other
  chunk shapes, other variable-length types, string datasets of files with a
  user block, whose stored heap addresses are relative to the user block's
  end): read by h5py.

    from pelma import h5read
    out = h5read.read_datasets("cells.h5", ["X", "obs/cell_id"], num_threads=8)
    X = h5read.read_csr("cells.h5", "X", num_threads=8)        # scipy.sparse.csr_array
    rows = h5read.read_rows("cells.h5", "pca", 1000, 2000)     # rows 1000 to 1999
"""
import importlib
import os

import numpy as np

_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_EMPTY = np.empty(0, dtype=np.uint64)

__all__ = ["ReadPlan", "build_plan", "read_datasets", "read_csr", "read_rows", "superblock_sizes"]


def _h5py():
    import h5py

    return h5py


def _default_threads():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _module(level):
    import pelma

    return importlib.import_module(f"pelma.{level or pelma.best_level()}.hdf5")


def superblock_sizes(path):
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

    def __init__(self, key, name, dataset, start, stop):
        self.key = key
        self.name = name
        self.dataset = dataset
        self.start = start
        self.stop = stop
        self.kind = None  # "fixed", "string" or "h5py"
        self.array = None  # fixed: the result array
        self.string_slot = None  # string: position among the plan's string datasets
        self.shape = None

    def window(self):
        """The selection h5py reads for the fallback."""
        if self.start is None:
            return ()
        return np.s_[self.start : self.stop]


def _raw_readable(ds):
    """True when the file's bytes of one element are the bytes of one element
    of ds.dtype: numbers, booleans and fixed-length strings of the same size."""
    dt = ds.dtype
    plain = dt.kind in "biufcS" and dt.fields is None and dt.subdtype is None
    return plain and ds.id.get_type().get_size() == dt.itemsize


def _is_vlen_string(ds):
    h5py = _h5py()
    info = h5py.check_string_dtype(ds.dtype)
    if info is None or info.length is not None:
        return False
    tid = ds.id.get_type()
    return isinstance(tid, h5py.h5t.TypeStringID) and tid.is_variable_str()


def _chunk_index(dsid):
    """(chunk offset, file address, stored size, filter mask) of every stored chunk."""
    chunks = []
    if hasattr(dsid, "chunk_iter"):
        try:
            dsid.chunk_iter(
                lambda info: chunks.append((info.chunk_offset, info.byte_offset, info.size, info.filter_mask)))
            return chunks
        except Exception:  # older libraries lack the iteration; ask chunk by chunk
            chunks = []
    for i in range(dsid.get_num_chunks()):
        info = dsid.get_chunk_info(i)
        chunks.append((info.chunk_offset, info.byte_offset, info.size, info.filter_mask))
    return chunks


def _split_axis(chunk_shape, shape):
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


class _Planner:
    def __init__(self, path, num_threads, level):
        h5py = _h5py()
        self.path = path
        self.num_threads = max(1, int(num_threads if num_threads is not None else _default_threads()))
        self.offset_size, self.length_size, self.base = superblock_sizes(path)
        self.file = h5py.File(path, "r")
        self.fd = os.open(path, os.O_RDONLY)
        self.module = _module(level)
        self.large_arrays, self.large_offsets = [], []
        self.chunks = []  # (file offset, byte count, destination address)
        self.vlen_offsets, self.vlen_counts = [], []
        self.targets = []
        self._chunk_base_checked = {}

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.file is not None:
            self.file.close()
            self.file = None

    def add(self, key, name, start=None, stop=None):
        ds = self.file[name]
        h5py = _h5py()
        if not isinstance(ds, h5py.Dataset):
            raise TypeError(f"{name} is not a dataset")
        if start is not None:
            if ds.ndim == 0:
                raise ValueError(f"{name} is a scalar dataset: it has no rows")
            start, stop, _ = slice(start, stop).indices(ds.shape[0])
            stop = max(start, stop)
        target = _Target(key, name, ds, start, stop)
        self.targets.append(target)
        shape = ds.shape if start is None else (stop - start,) + ds.shape[1:]
        target.shape = shape
        if _is_vlen_string(ds):
            self._add_strings(target, ds, shape)
        elif _raw_readable(ds):
            self._add_fixed(target, ds, shape)
        else:
            target.kind = "h5py"

    # -- fixed-size data -----------------------------------------------------

    def _add_fixed(self, target, ds, shape):
        h5py = _h5py()
        dcpl = ds.id.get_create_plist()
        layout = dcpl.get_layout()
        if dcpl.get_external_count() > 0 or layout not in (h5py.h5d.CONTIGUOUS, h5py.h5d.CHUNKED):
            target.kind = "h5py"
            return
        if layout == h5py.h5d.CHUNKED:
            if dcpl.get_nfilters() > 0 or _split_axis(ds.chunks, ds.shape) is None:
                target.kind = "h5py"
                return
        target.kind = "fixed"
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
        self._add_chunks(target, ds, shape)

    def _chunk_base(self, ds, chunks):
        """What to add to the chunk addresses the library reports: 0 when they
        are absolute file offsets, the base address when they are relative to
        it (files with a user block, some library versions).  Decided by
        comparing stored chunks with read_direct_chunk; None when the bytes
        cannot tell (then h5py reads the dataset)."""
        if self.base == 0:
            return 0
        for offset, address, size, _ in chunks[:8]:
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

    def _add_chunks(self, target, ds, shape):
        chunk_shape, full = ds.chunks, ds.shape
        chunks = _chunk_index(ds.id)
        if any(mask != 0 for _, _, _, mask in chunks):
            target.kind = "h5py"
            return
        base = self._chunk_base(ds, chunks) if chunks else 0
        if base is None:
            target.kind = "h5py"
            return
        rank = len(full)
        axis = _split_axis(chunk_shape, full)
        itemsize = ds.dtype.itemsize
        # Bytes of one step along each axis of the result (C order).
        steps = [itemsize] * rank
        for i in range(rank - 2, -1, -1):
            steps[i] = steps[i + 1] * shape[i + 1]
        inner = steps[axis]  # bytes of one step along the split axis
        start = target.start or 0
        stop = target.stop if target.stop is not None else full[0]
        planned = []  # (file offset, byte count, byte offset in the result)
        for offset, address, size, _ in chunks:
            if axis == 0:
                first, last = max(offset[0], start), min(offset[0] + chunk_shape[0], stop, full[0])
                if first >= last:
                    continue
                skip = (first - offset[0]) * inner
                at = (first - start) * inner
                count = (last - first) * inner
            else:
                if not start <= offset[0] < stop:
                    continue
                skip = 0
                at = (offset[0] - start) * steps[0] + sum(offset[i] * steps[i] for i in range(1, axis + 1))
                count = min(chunk_shape[axis], full[axis] - offset[axis]) * inner
            if skip + count > size:  # a stored chunk shorter than its shape says: let h5py decide
                target.kind = "h5py"
                return
            planned.append((address + base + skip, count, at))
        nbytes = itemsize * int(np.prod(shape, dtype=np.int64))
        if sum(count for _, count, _ in planned) == nbytes:
            target.array = np.empty(shape, dtype=ds.dtype)
        else:  # chunks never written read as the fill value
            target.array = np.full(shape, ds.fillvalue, dtype=ds.dtype)
        destination = target.array.ctypes.data
        self.chunks.extend((address, count, destination + at) for address, count, at in planned)

    # -- variable-length strings ---------------------------------------------

    def _add_strings(self, target, ds, shape):
        h5py = _h5py()
        dcpl = ds.id.get_create_plist()
        address = ds.id.get_offset()
        count = int(np.prod(shape, dtype=np.int64))
        if count > 0 and (self.base != 0 or dcpl.get_layout() != h5py.h5d.CONTIGUOUS or address is None):
            target.kind = "h5py"
            return
        target.kind = "string"
        target.string_slot = len(self.vlen_offsets)
        row = int(np.prod(ds.shape[1:], dtype=np.int64)) if ds.ndim else 1
        reference = self.offset_size + 8
        self.vlen_offsets.append(address + (target.start or 0) * row * reference if count else 0)
        self.vlen_counts.append(count)

    # -- the plan --------------------------------------------------------------

    def team_size(self):
        """num_threads, but no more threads than the largest piece of work
        has items (chunks, bytes of a large dataset, strings of a string
        dataset, string datasets): the plan holds num_threads + 1 chunk
        boundaries, which a huge num_threads must not make huge."""
        most = max([1, len(self.chunks), len(self.vlen_counts), *self.vlen_counts,
                    *(a.nbytes for a in self.large_arrays)])
        return min(self.num_threads, most)

    def chunk_runs(self):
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

    def __init__(self, planner, strings):
        if strings not in ("pairs", "str"):
            raise ValueError(f"strings must be 'pairs' or 'str', not {strings!r}")
        self._planner = planner
        self._strings = strings
        p = planner
        chunk_offsets, chunk_sizes, chunk_destinations, boundaries = p.chunk_runs()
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

    @property
    def targets(self):
        return self._planner.targets

    def how(self):
        """{key: "fixed" | "string" | "h5py"}: how each dataset is read."""
        return {t.key: t.kind for t in self._planner.targets}

    def run(self):
        """Executes the compiled part of the plan alone; returns what
        read_all_datasets returns."""
        return self._planner.module.read_all_datasets(*self.arguments)

    def execute(self):
        """Reads every dataset of the plan; returns {key: result}."""
        offsets_out, data_out = self.run()
        results = {}
        for t in self._planner.targets:
            if t.kind == "fixed":
                results[t.key] = t.array
            elif t.kind == "string":
                offsets = offsets_out[t.string_slot]
                data = data_out[t.string_slot][: offsets[-1]]
                results[t.key] = self._string_result(t, offsets, data)
            else:
                results[t.key] = self._h5py_read(t)
        return results

    def _string_result(self, target, offsets, data):
        if self._strings == "pairs":
            return offsets, data
        h5py = _h5py()
        encoding = h5py.check_string_dtype(target.dataset.dtype).encoding
        raw = data.tobytes()
        bounds = offsets.tolist()
        out = np.empty(len(bounds) - 1, dtype=object)
        out[:] = [raw[a:b].decode(encoding) for a, b in zip(bounds[:-1], bounds[1:])]
        return out.reshape(target.shape)

    def _h5py_read(self, target):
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

    def close(self):
        self._planner.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def build_plan(path, names, num_threads=None, *, strings="pairs", level=None):
    """A ReadPlan for `names` of the file at `path`.  Each entry of `names` is
    a dataset name, or a tuple (name, start, stop) for rows start to stop - 1
    of it.  Results are keyed by the entry as given.  `strings` chooses what
    variable-length string datasets give: "pairs" (an int64 array of n + 1
    offsets and a uint8 array of the string bytes) or "str" (an array of
    Python strings of the dataset's shape).  `level` picks the compiled
    level (default: the best the processor supports)."""
    planner = _Planner(os.fspath(path), num_threads, level)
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


def read_datasets(path, names, num_threads=None, *, strings="pairs", level=None):
    """{name: result} for the datasets `names` of the file at `path`: numpy
    arrays for fixed-size datasets, (offsets, bytes) pairs or Python strings
    for variable-length string datasets (see build_plan)."""
    with build_plan(path, names, num_threads, strings=strings, level=level) as plan:
        return plan.execute()


def read_rows(path, name, start, stop, num_threads=None, *, level=None, strings="pairs"):
    """Rows start to stop - 1 of dataset `name` (Python slice rules)."""
    key = (name, start, stop)
    with build_plan(path, [key], num_threads, strings=strings, level=level) as plan:
        return plan.execute()[key]


def read_csr(path, group, num_threads=None, *, level=None):
    """The CSR matrix stored as `data`, `indices` and `indptr` in `group`, as a
    scipy.sparse.csr_array.  Its shape comes from the group's "shape" (or
    "h5sparse_shape") attribute, else from indptr and the largest index."""
    import scipy.sparse

    names = [f"{group}/data", f"{group}/indices", f"{group}/indptr"]
    with build_plan(path, names, num_threads, level=level) as plan:
        attrs = plan._planner.file[group].attrs
        shape = attrs.get("shape", attrs.get("h5sparse_shape"))
        data, indices, indptr = (plan.execute()[n] for n in names)
    if shape is None:
        shape = (len(indptr) - 1, int(indices.max()) + 1 if len(indices) else 0)
    return scipy.sparse.csr_array((data, indices, indptr), shape=tuple(int(s) for s in shape))
