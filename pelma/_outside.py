"""The interfaces of other packages that pelma needs but that they do not
publish, each wrapped here once, so that a release that moves one breaks
one function (and its test, which names the version) instead of a read.

- h5py's lock around the library (``h5py._objects.phil``): held while the
  library is called through ctypes, as h5py holds it around its own calls.
- The library's chunk lookup ``H5Dget_chunk_storage_size`` (public in the C
  library, not offered by h5py): taken from the libhdf5 that h5py's own
  extension modules are linked with, so other copies of the library in the
  process (netCDF4 and PyTables bring theirs) are never asked.
- anndata's reader registry (``anndata._io.specs.registry``): whether
  anndata reads an element of a given encoding.
- pandas' cache of an index's computed properties (the ``_cache`` dict
  behind ``Index.is_unique``, shared by the index's views): the answer to
  whether the names are unique, given when pelma has decided it from the
  names' bytes.  anndata's own uniqueness check reads and fills the same
  cache.
"""
from __future__ import annotations

import contextlib
from typing import Any

_lookup: Any = None  # H5Dget_chunk_storage_size, once found (False: not found)


def library_lock() -> Any:
    """h5py's lock around the library (a context manager); a lock of no
    effect when this h5py has none where it used to be."""
    try:
        from h5py._objects import phil  # type: ignore[import-untyped]
    except ImportError:
        return contextlib.nullcontext()
    return phil


def chunk_storage_size() -> Any:
    """H5Dget_chunk_storage_size(dataset id, coordinates, &size) of h5py's
    libhdf5 as a ctypes function, or None when it cannot be found."""
    global _lookup
    if _lookup is None:
        import ctypes

        import h5py  # type: ignore[import-untyped]

        _lookup = False
        try:
            # dlsym on h5py's extension searches it and the libraries it was
            # linked with: h5py's libhdf5, whichever others are loaded.
            function = ctypes.CDLL(h5py.h5d.__file__).H5Dget_chunk_storage_size
        except (OSError, AttributeError):
            return None
        function.restype = ctypes.c_int
        function.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64)]
        _lookup = function
    return _lookup or None


def anndata_reads() -> Any:
    """A function (node class, encoding-type, encoding-version) -> whether
    anndata's registry has a reader for it; None when the registry cannot be
    reached (then anndata's own error reports an unknown encoding)."""
    try:
        from anndata._io.specs.registry import _REGISTRY, IOSpec
    except ImportError:
        return None
    return lambda kind, encoding, version: _REGISTRY.has_read(kind, IOSpec(encoding, version))


def prime_is_unique(index: Any, unique: bool) -> bool:
    """Gives pandas' `index` the answer `unique` to ``index.is_unique``
    before anything asks, so that neither pandas nor anndata's check
    compares the names again; False (nothing given: pandas answers itself)
    when this pandas keeps no such cache on the index."""
    cache = vars(index).get("_cache")
    if not isinstance(cache, dict):
        return False
    cache["is_unique"] = unique
    return True
