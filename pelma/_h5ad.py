"""``.h5ad`` files into ``anndata.AnnData`` objects, their bytes read by one
parallel read plan.

anndata assembles the object with its own element dispatch (its reader
registry picks the function for each element's ``encoding-type`` and
``encoding-version``), so every encoding means what anndata makes of it.
Before that, the file is walked once: every dataset that anndata's dispatch
will ask for as a whole (encoded arrays, strings and scalars, and the
``data``/``indices``/``indptr`` of sparse groups) goes into one read plan of
``pelma.h5read``, executed once on the team.  The dispatch callback then
answers those elements from the plan's results; anything else (legacy
layouts without encodings, records, awkward arrays, null values) is read by
anndata's own function for it.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from pelma import h5read

__all__ = ["read_h5ad"]

# Dataset encodings answered from the plan: anndata reads each of these as
# the whole dataset (array, string-array) or as its single value.
_DATASET_ENCODINGS = frozenset({"array", "string-array", "numeric-scalar", "string"})
_SPARSE_ENCODINGS = {"csr_matrix": "csr", "csc_matrix": "csc"}
_SPARSE_PARTS = ("data", "indices", "indptr")

_INSTALL = 'pip install "pelma[anndata]"'

# Small files are assembled by anndata's element readers alone, on the file
# already open: their bytes take less time to read than the walk and the
# plan that a parallel read needs (a scanpy data set of 75 KB: anndata
# 4.3 ms; the walk 1.0 ms, the plan and read 0.6 ms, the assembly 3.1 ms).
# Compressed files gain from parallel decoding sooner than uncompressed ones
# gain from parallel copies (see benchmarks/RESULTS.md).
HAND_OFF_BYTES = 1 << 20  # any file smaller than this
HAND_OFF_UNCOMPRESSED_BYTES = 32 << 20  # a file whose X is stored without filters


def _modules() -> tuple[Any, Any]:
    """anndata and h5py, or an error saying which extra brings them."""
    try:
        import anndata
        import h5py  # type: ignore[import-untyped]
    except ImportError as e:
        missing = getattr(e, "name", None) or "anndata"
        raise ModuleNotFoundError(f"pelma.read_h5ad needs anndata and h5py ({missing} cannot be imported): "
                                  f"{_INSTALL}", name=missing) from e
    return anndata, h5py


def _read_dispatched(anndata: Any) -> Any:
    """anndata's element dispatch with a callback (anndata.io in newer
    releases, anndata.experimental before)."""
    for home in ("io", "experimental"):
        function = getattr(getattr(anndata, home, None), "read_dispatched", None)
        if function is not None:
            return function
    raise ModuleNotFoundError(f"anndata {anndata.__version__} has no read_dispatched; pelma.read_h5ad needs "
                              f"anndata 0.10 or later: {_INSTALL}", name="anndata")


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return "" if value is None else str(value)


def _encoding(node: Any) -> tuple[str, str]:
    attrs = node.attrs
    return _text(attrs.get("encoding-type")), _text(attrs.get("encoding-version"))


_ENCODING_ATTRS = (b"encoding-type", b"encoding-version")
_string_types: dict[int, tuple[Any, Any]] = {}  # character set -> (NumPy dtype, memory type) of one text value


def _attribute_text(h5py: Any, oid: Any, name: bytes) -> str | None:
    """The text of attribute `name` of the object `oid` when it is one
    variable-length string, read through h5py's low-level calls (half the
    time of its attribute manager, which works out a NumPy dtype for each);
    "" when there is no such attribute; None for any other kind of value
    (then read by the attribute manager)."""
    if not h5py.h5a.exists(oid, name):
        return ""
    attribute = h5py.h5a.open(oid, name)
    stored = attribute.get_type()
    if not isinstance(stored, h5py.h5t.TypeStringID) or not stored.is_variable_str() or attribute.shape != ():
        return None
    cset = stored.get_cset()
    known = _string_types.get(cset)
    if known is None:
        dtype = h5py.string_dtype("utf-8" if cset == h5py.h5t.CSET_UTF8 else "ascii")
        known = _string_types[cset] = (dtype, h5py.h5t.py_create(dtype))
    out = np.empty((), known[0])
    attribute.read(out, mtype=known[1])
    return _text(out[()])


def _object_encoding(h5py: Any, f: Any, name: bytes, oid: Any) -> tuple[str, str]:
    """(encoding-type, encoding-version) of the object `name` of file `f`,
    open as `oid`."""
    encoding, version = (_attribute_text(h5py, oid, attr) for attr in _ENCODING_ATTRS)
    if encoding is None or version is None:
        return _encoding(f[name.decode("utf-8", "surrogateescape")])
    return encoding, version


def _registry_check(anndata: Any) -> Any:
    """A function (node class, encoding-type, encoding-version) -> whether
    anndata's registry has a reader for it; None when the registry cannot be
    reached (then anndata's own error reports an unknown encoding)."""
    from pelma import _outside

    return _outside.anndata_reads()


class _Walk:
    """What the walk of a file found: the datasets the plan reads (absolute
    names, in the order visited), and for those of variable-length strings
    their encoding, their shape and what anndata makes of them (`strings`):
    "pandas" where pandas turns them into one of its string arrays (an index
    or column of a data frame, the categories of a categorical), "nullable"
    for the values of a nullable string array, "array" where anndata keeps
    the array of Python strings."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.strings: dict[str, tuple[str, tuple[int, ...], str]] = {}
        self.groups: dict[str, str] = {"": ""}  # the encoding-type of every group ("" for the root)
        self.filled: set[str] = set()  # the groups that hold something


def _wanted(h5py: Any, path: str, f: Any, readable: Any) -> _Walk:
    """The walk: every dataset the plan reads, after checking that anndata
    has a reader for every encoded element of the file.  The objects are
    visited as h5py's visititems visits them, through its low-level calls:
    no Group or Dataset object is made, and only the attributes of objects
    that have some are read."""
    walk = _Walk()
    fid = f.id
    groups = walk.groups
    groups[""] = _object_encoding(h5py, f, b"/", h5py.h5o.open(fid, b"/"))[0]
    dataset_type = h5py.h5o.TYPE_DATASET

    def visit(raw: bytes, info: Any) -> None:
        name = raw.decode("utf-8", "surrogateescape")
        oid = None
        encoding = version = ""
        if info.num_attrs:
            oid = h5py.h5o.open(fid, raw)
            encoding, version = _object_encoding(h5py, f, raw, oid)
        is_dataset = info.type == dataset_type
        walk.filled.add(name.rsplit("/", 1)[0] if "/" in name else "")
        if encoding and readable is not None and \
                not readable(h5py.Dataset if is_dataset else h5py.Group, encoding, version):
            raise ValueError(f"{path}: element '/{name}' has encoding-type {encoding!r} and encoding-version "
                             f"{version!r}, which this anndata cannot read")
        if not is_dataset:
            groups[name] = encoding
            return
        if name.startswith("raw."):
            return
        parent, part = name.rsplit("/", 1) if "/" in name else ("", name)
        if encoding in _DATASET_ENCODINGS:
            dataset = oid if oid is not None else h5py.h5o.open(fid, raw)
            dtype = dataset.dtype
            info_str = h5py.check_string_dtype(dtype)
            strings = info_str is not None and info_str.length is None
            kind = dtype.kind
            if encoding in ("string-array", "string") and not strings:
                return  # fixed-length text: anndata decodes it, h5py reads it
            if encoding in ("array", "numeric-scalar") and (strings or kind not in "biufcS"):
                return  # arrays of objects or records: anndata's own reading
            walk.names.append("/" + name)
            if strings:
                owner = groups[parent] if parent in groups else _encoding(f[parent])[0]
                use = "array"
                shape = dataset.shape
                if encoding == "string-array" and len(shape) == 1:
                    if owner == "dataframe" or (owner == "categorical" and part == "categories"):
                        use = "pandas"
                    elif owner == "nullable-string-array" and part == "values":
                        use = "nullable"
                walk.strings["/" + name] = (info_str.encoding, shape, use)
        elif not encoding and parent and part in _SPARSE_PARTS:
            owner = groups[parent] if parent in groups else _encoding(f[parent])[0]
            if owner in _SPARSE_ENCODINGS:
                walk.names.append("/" + name)

    h5py.h5o.visit(fid, visit, info=True)
    return walk


def _legacy(h5py: Any, f: Any) -> bool:
    """Files older than the element encodings (anndata before 0.7): raw as
    ``raw.X``/``raw.var``, obs or var as record datasets."""
    return any(k.startswith("raw.") for k in f) or any(isinstance(f.get(k), h5py.Dataset) for k in ("obs", "var"))


def _sparse_class(anndata: Any, layout: str) -> Any:
    """The in-memory class anndata gives a sparse group of `layout`."""
    import scipy.sparse

    if getattr(anndata.settings, "use_sparse_array_on_read", False):
        return scipy.sparse.csr_array if layout == "csr" else scipy.sparse.csc_array
    return scipy.sparse.csr_matrix if layout == "csr" else scipy.sparse.csc_matrix


def _small(h5py: Any, f: Any, size: int) -> bool:
    """Whether a file of `size` bytes is read by anndata's own readers (see
    HAND_OFF_BYTES)."""
    if size < HAND_OFF_BYTES:
        return True
    if size >= HAND_OFF_UNCOMPRESSED_BYTES:
        return False
    x = f.get("X")
    if isinstance(x, h5py.Group):
        x = x.get("data")
    return not isinstance(x, h5py.Dataset) or x.id.get_create_plist().get_nfilters() == 0


def _check_path(path: str) -> None:
    """A path that names no readable file raises the error naming it."""
    if os.path.isdir(path):
        raise IsADirectoryError(21, "is a directory, not an .h5ad file", path)
    if not os.path.exists(path):
        raise FileNotFoundError(2, "no such .h5ad file", path)


def read_h5ad(path: str | os.PathLike[str], num_threads: int, level: str, backed: Any = None) -> Any:
    """See pelma.read_h5ad."""
    anndata, h5py = _modules()
    if backed not in (None, False):
        if backed not in ("r", "r+", True):
            raise ValueError(f"backed must be None, 'r' or 'r+', not {backed!r}")
        return anndata.read_h5ad(path, backed=backed)  # the file stays open: anndata's backed mode
    path = os.fspath(path)
    _check_path(path)
    # The file is opened once: one descriptor (the superblock, then every
    # read of the plan) and one h5py file (the metadata, the plan's
    # datasets' properties, anndata's assembly).
    fd = os.open(path, os.O_RDONLY)
    try:
        h5read.superblock(fd, path)  # a file that is no HDF5 file: the error names it
        read_dispatched = _read_dispatched(anndata)
        try:
            f = h5py.File(path, "r")
        except OSError as e:
            raise OSError(f"{path}: cannot be opened as an HDF5 file ({e})") from e
        with f:
            if _legacy(h5py, f):
                return anndata.read_h5ad(path)
            if _small(h5py, f, os.fstat(fd).st_size):
                return _assemble(anndata, h5py, read_dispatched, f, path, {}, num_threads, level)
            walk = _wanted(h5py, path, f, _registry_check(anndata))
            with h5read.build_plan(path, walk.names, num_threads, level=level, file=f, fd=fd) as plan:
                values = plan.execute()
                threads = plan.num_threads
            pending = _strings(values, walk.strings)
            return _assemble(anndata, h5py, read_dispatched, f, path, values, threads, level, pending, walk)
    finally:
        os.close(fd)


def _pandas_str() -> Any:
    """The dtype pandas gives an array of Python strings when it makes a
    Series or Index of one (its "str" dtype, backed by Arrow when pyarrow is
    installed), or None when it keeps them as objects."""
    import pandas as pd  # type: ignore[import-untyped]

    dtype = pd.Index(np.array(["a"], dtype=object)).dtype
    return dtype if isinstance(dtype, pd.StringDtype) else None


def _arrow_strings(offsets: Any, data: Any, encoding: str, dtype: Any, mask: Any = None) -> Any:
    """The strings of an (offsets, bytes) pair as the Arrow-backed pandas
    array of `dtype`, the buffers shared, not copied, those where `mask` is
    True missing; None when the bytes are not valid text of `encoding` (then
    decoding them one by one raises the error h5py's decoding gives) or this
    pandas builds its arrays otherwise."""
    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped]

    if dtype.storage != "pyarrow" or (encoding == "ascii" and len(data) and int(data.max()) >= 0x80):
        return None
    missing = 0 if mask is None else int(np.count_nonzero(mask))
    valid = pa.py_buffer(np.packbits(~mask, bitorder="little")) if missing else None
    strings = pa.LargeStringArray.from_buffers(len(offsets) - 1, pa.py_buffer(offsets), pa.py_buffer(data), valid,
                                               missing)
    try:
        strings.validate(full=True)  # UTF-8 throughout
        out = pd.arrays.ArrowStringArray(pa.chunked_array([strings]), dtype=dtype)
    except (pa.ArrowInvalid, TypeError, ValueError):
        return None
    return out if out.dtype == dtype else None


def _strings(values: dict[Any, Any], strings: dict[str, tuple[str, tuple[int, ...], str]]) -> dict[str, str]:
    """The plan's (offsets, bytes) pairs of string datasets made what
    anndata's readers give, in place; returns {name: encoding} of the pairs
    left for nullable string arrays.  Where pandas backs its string arrays
    with Arrow, the strings pandas turns into its own string arrays are
    given as those arrays straight from the bytes (an Arrow array of the
    same buffers: no Python string is made), and the values of nullable
    string arrays are left as pairs for their group (see _nullable_strings);
    every other string dataset becomes an object array of Python strings of
    the dataset's shape, decoded in bulk."""
    dtype = _pandas_str()
    arrow = dtype is not None and dtype.storage == "pyarrow"
    pending = {}
    for name, (encoding, shape, use) in strings.items():
        offsets, data = values[name]
        if arrow and use == "nullable":
            pending[name] = encoding
            continue
        out = None
        if arrow and use == "pandas" and len(offsets) > 1:
            out = _arrow_strings(offsets, data, encoding, dtype)
        if out is None:
            out = h5read.decode_strings(offsets, data, encoding).reshape(shape)
        values[name] = out
    return pending


def _nullable_strings(elem: Any, values: dict[Any, Any], encoding: str) -> Any:
    """A nullable string array (a group of string values and a mask) as
    anndata's reader gives it, straight from the values' bytes: an
    Arrow-backed pandas array whose masked entries are missing.  None (the
    values then decoded into Python strings for anndata's own reader) when
    the mask does not match the values or the bytes are not valid text."""
    import pandas as pd

    name = elem.name
    offsets, data = values[f"{name}/values"]
    mask = values.get(f"{name}/mask")
    count = len(offsets) - 1
    if not isinstance(mask, np.ndarray) or mask.dtype != np.bool_ or mask.shape != (count,) or count == 0:
        return None
    na = _text(elem.attrs.get("na-value", "NA"))
    out = _arrow_strings(offsets, data, encoding, pd.StringDtype(na_value=np.nan if na == "NaN" else pd.NA), mask)
    if out is not None:
        del values[f"{name}/values"], values[f"{name}/mask"]
    return out


def _names_unique(index: Any, num_threads: int, level: str) -> None:
    """Decides whether the Arrow-backed names of `index` are unique from
    their buffers (parops' distinct_strings, no Python string made: pandas'
    own check converts every name to one) and gives pandas that answer, so
    that AnnData's check of the names, which still warns when they repeat,
    finds it decided.  Names of any other kind, or with missing ones, are
    left to pandas."""
    import pandas as pd

    dtype = index.dtype
    if not isinstance(dtype, pd.StringDtype) or dtype.storage != "pyarrow" or len(index) < 2:
        return
    import pyarrow as pa

    from pelma import _levels, _outside

    strings = pa.array(index.array)  # the index's own Arrow array: its buffers, not a copy
    if strings.null_count or not (pa.types.is_large_string(strings.type) or pa.types.is_string(strings.type)):
        return
    _, offsets, data = strings.buffers()
    width = np.int64 if pa.types.is_large_string(strings.type) else np.int32
    offsets = np.frombuffer(offsets, width)[strings.offset : strings.offset + len(strings) + 1]
    data = np.frombuffer(data, np.uint8) if data is not None else np.empty(0, np.uint8)
    _outside.prime_is_unique(index, _levels.module("parops", level).distinct_strings(offsets, data, num_threads))


def _assemble(anndata: Any, h5py: Any, read_dispatched: Any, f: Any, path: str, values: dict[Any, Any],
              num_threads: int, level: str, pending: dict[str, str] | None = None, walk: _Walk | None = None) -> Any:
    """The AnnData object, built by anndata's dispatch as anndata.read_h5ad
    builds it, every planned dataset answered from `values`; the nullable
    string arrays whose values `pending` names built from their bytes.
    Elements of the root that the `walk` found to be empty mappings or
    planned sparse groups are answered without the dispatch (whose first
    step, reading their encoding attributes again, costs more than the
    answer)."""
    pending = {} if pending is None else pending
    walk = _Walk() if walk is None else walk

    def answer(name: str, encoding: str) -> Any:
        value = values.pop(name)
        if encoding in ("numeric-scalar", "string"):
            return np.asarray(value).item()
        return value

    def sparse(elem: Any, layout: str) -> Any:
        name = elem.name
        data, indices, indptr = (values.pop(f"{name}/{part}") for part in _SPARSE_PARTS)
        shape = tuple(int(s) for s in elem.attrs["shape"])
        where = f"{path}, group {name.lstrip('/')!r}"
        if len(shape) != 2:
            raise ValueError(f"{where}: the stored shape {shape} is not two-dimensional")
        h5read.check_compressed(data, indices, indptr, shape if layout == "csr" else shape[::-1], where,
                                 num_threads=num_threads, level=level,
                                 extremes=getattr(values, "extremes", {}).get(f"{name}/indices"))
        return _sparse_class(anndata, layout)((data, indices, indptr), shape=shape, dtype=data.dtype)

    def root_part(key: str) -> Any:
        encoding = walk.groups.get(key)
        if encoding == "dict" and key not in walk.filled:
            return {}  # what anndata's reader of a mapping makes of an empty one
        if encoding in _SPARSE_ENCODINGS and all(f"/{key}/{p}" in values for p in _SPARSE_PARTS):
            return sparse(f[key], _SPARSE_ENCODINGS[encoding])
        return read_dispatched(f[key], callback)

    def callback(read_func: Any, elem_name: str, elem: Any, iospec: Any) -> Any:
        encoding = iospec.encoding_type
        if encoding == "anndata" or elem_name.endswith("/"):
            # The root, as anndata.read_h5ad builds it (legacy raw.* keys were delegated).
            parts = {k: root_part(k) for k in elem}
            for axis in ("obs", "var"):
                index = getattr(parts.get(axis), "index", None)
                if index is not None:
                    _names_unique(index, num_threads, level)
            return anndata.AnnData(**parts)
        if elem_name == "/raw":
            return {k: read_dispatched(elem[k], callback) for k in ("X", "var", "varm") if k in elem}
        if isinstance(elem, h5py.Dataset):
            if elem_name in values:
                return answer(elem_name, encoding)
        elif encoding in _SPARSE_ENCODINGS and all(f"{elem_name}/{p}" in values for p in _SPARSE_PARTS):
            return sparse(elem, _SPARSE_ENCODINGS[encoding])
        elif encoding == "nullable-string-array" and f"{elem_name}/values" in pending:
            text = pending.pop(f"{elem_name}/values")
            strings = _nullable_strings(elem, values, text)
            if strings is not None:
                return strings
            offsets, data = values[f"{elem_name}/values"]  # anndata's reader, on Python strings
            values[f"{elem_name}/values"] = h5read.decode_strings(offsets, data, text)
        return read_func(elem)

    adata = read_dispatched(f, callback=callback)
    if not isinstance(adata, anndata.AnnData):
        raise ValueError(f"{path}: the file's root holds no AnnData object (got {type(adata).__name__})")
    return adata
