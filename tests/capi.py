"""Calling the C-level function table of parops from Python with ctypes.

Each function is fetched from its capsule in `__pyx_capi__` under the exact
signature text an importing module would ask for, so a capsule with another
name fails here just as it would fail a compiled importer.
"""
import ctypes

import numpy as np

# The table of this build stage, in publication order: name -> signature text.
OFFSET_SIGNATURE = ("std::pair<unsigned int,unsigned int>  "
                    "(__Pyx_memviewslice, unsigned int const , unsigned int const )")
BIN_COUNT_SIGNATURE = "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)"
OFFSETS_SIGNATURE = "void (__Pyx_memviewslice, unsigned int *, unsigned int const )"
HEAP_SIGNATURE = "void (unsigned int *, float *, unsigned int const )"
HEAP_REPLACE_SIGNATURE = "void (unsigned int *, float *, unsigned int const , float const , unsigned int const )"
TABLE = {
    "norm": "float (__Pyx_memviewslice)",
    "random_normal": "float (unsigned PY_LONG_LONG *)",
    "random_uniform": "float (unsigned PY_LONG_LONG *)",
    "__pyx_fuse_0get_thread_offset": OFFSET_SIGNATURE,
    "__pyx_fuse_1get_thread_offset": OFFSET_SIGNATURE,
    "srand": "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )",
    "rand": "unsigned int (unsigned PY_LONG_LONG *)",
    "randint": "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)",
    "__pyx_fuse_0bin_count_nogil": BIN_COUNT_SIGNATURE,
    "__pyx_fuse_1bin_count_nogil": BIN_COUNT_SIGNATURE,
    "__pyx_fuse_2bin_count_nogil": BIN_COUNT_SIGNATURE,
    "__pyx_fuse_3bin_count_nogil": BIN_COUNT_SIGNATURE,
    "__pyx_fuse_0get_thread_offsets": OFFSETS_SIGNATURE,
    "__pyx_fuse_1get_thread_offsets": OFFSETS_SIGNATURE,
    "sgemm": ("void (char const , char const , int const , int const , int const , float const , float const *, "
              "int const , float const *, int const , float const , float *, int const )"),
    "sgemv": ("void (char const , int const , int const , float const , float const *, int const , "
              "float const *, int const , float const , float *, int const )"),
    "partial_distances": ("void (float const *, float const *, float const *, float *, unsigned int const , "
                          "unsigned int const , unsigned int const , unsigned int const )"),
    "max_heap_pop": HEAP_SIGNATURE,
    "max_heap_sort": HEAP_SIGNATURE,
    "min_heap_pop": HEAP_SIGNATURE,
    "min_heap_sort": HEAP_SIGNATURE,
    "max_heap_replace_top": HEAP_REPLACE_SIGNATURE,
    "min_heap_replace_top": HEAP_REPLACE_SIGNATURE,
}

# Element type of the array argument of each variant (fuse index).
OFFSET_INDEX_DTYPES = (np.int32, np.int64)
BIN_COUNT_DTYPES = (np.int32, np.uint32, np.int64, np.uint64)

capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]


def capsule_name(capsule):
    return _capsule_name(capsule).decode()


class ArrayRecord(ctypes.Structure):
    """The array argument of C-level functions, passed by value."""
    _fields_ = [
        ("owner", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("shape", ctypes.c_int64 * 8),
        ("strides", ctypes.c_int64 * 8),
        ("suboffsets", ctypes.c_int64 * 8),
    ]


assert ctypes.sizeof(ArrayRecord) == 208


def record(arr):
    """Record of a 1-D C-contiguous array (None: the empty array); the caller
    keeps `arr` alive while the record is used."""
    r = ArrayRecord()
    if arr is None:
        r.owner = id(None)
        return r
    assert arr.ndim == 1 and arr.flags.c_contiguous
    r.owner = id(arr)
    r.data = arr.ctypes.data
    r.shape[0] = arr.shape[0]
    r.strides[0] = arr.strides[0]
    r.suboffsets[0] = -1
    return r


def raw_record(address, extent, itemsize):
    """Record of `extent` elements at a raw address (for guard-page tests)."""
    r = ArrayRecord()
    r.owner = id(None)
    r.data = address
    r.shape[0] = extent
    r.strides[0] = itemsize
    r.suboffsets[0] = -1
    return r


def function(module, name, restype, *argtypes, holds_lock=False):
    """The C function `name` of `module`'s table.  With holds_lock the call is
    made with the interpreter lock held, otherwise ctypes releases it."""
    address = capsule_pointer(module.__pyx_capi__[name], TABLE[name].encode())
    prototype = ctypes.PYFUNCTYPE if holds_lock else ctypes.CFUNCTYPE
    return prototype(restype, *argtypes)(address)


def generator(module):
    """The five generator functions, as plain Python callables over an integer
    state: each returns (result, new_state)."""
    state_ptr = ctypes.POINTER(ctypes.c_uint64)
    srand = function(module, "srand", ctypes.c_uint64, ctypes.c_uint64)
    raw = {
        "rand": function(module, "rand", ctypes.c_uint32, state_ptr),
        "random_uniform": function(module, "random_uniform", ctypes.c_float, state_ptr),
        "random_normal": function(module, "random_normal", ctypes.c_float, state_ptr),
    }
    randint_raw = function(module, "randint", ctypes.c_uint32, ctypes.c_uint32, state_ptr)

    def stateful(f):
        def call(state):
            s = ctypes.c_uint64(state)
            result = f(ctypes.byref(s))
            return result, s.value
        return call

    def randint(bound, state):
        s = ctypes.c_uint64(state)
        result = randint_raw(bound, ctypes.byref(s))
        return result, s.value

    out = {name: stateful(f) for name, f in raw.items()}
    out["srand"] = srand
    out["randint"] = randint
    return out


def thread_offset(module, fuse):
    """get_thread_offset of index width `fuse` (0: int, 1: long long) as a
    function (record, thread_index, num_threads) -> (start, end).  The pair
    comes back in one 64-bit register, first member in the low half."""
    f = function(module, f"__pyx_fuse_{fuse}get_thread_offset", ctypes.c_uint64, ArrayRecord,
                 ctypes.c_uint32, ctypes.c_uint32)

    def call(rec, thread_index, num_threads):
        packed = f(rec, thread_index, num_threads)
        return packed & 0xFFFFFFFF, packed >> 32

    return call


def thread_offsets(module, fuse):
    """get_thread_offsets of index width `fuse` as (record, out_address, num_threads)."""
    return function(module, f"__pyx_fuse_{fuse}get_thread_offsets", None, ArrayRecord, ctypes.c_void_p,
                    ctypes.c_uint32)


def bin_count_nogil(module, fuse, holds_lock=False):
    """bin_count_nogil for the label type number `fuse` as (arr_record, counts_record, num_threads)."""
    return function(module, f"__pyx_fuse_{fuse}bin_count_nogil", None, ArrayRecord, ArrayRecord,
                    ctypes.c_uint32, holds_lock=holds_lock)


def norm(module):
    """norm as a function of a 1-D float32 array (or None)."""
    f = function(module, "norm", ctypes.c_float, ArrayRecord)
    return lambda arr: f(record(arr))


def _address(arr):
    return None if arr is None else arr.ctypes.data


def sgemm(module):
    """sgemm over numpy arrays (their data addresses), BLAS conventions."""
    f = function(module, "sgemm", None, ctypes.c_char, ctypes.c_char, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                 ctypes.c_float, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_float,
                 ctypes.c_void_p, ctypes.c_int)

    def call(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc):
        f(transa, transb, m, n, k, alpha, _address(a), lda, _address(b), ldb, beta, _address(c), ldc)

    return call


def sgemv(module):
    """sgemv over numpy arrays, BLAS conventions."""
    f = function(module, "sgemv", None, ctypes.c_char, ctypes.c_int, ctypes.c_int, ctypes.c_float,
                 ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_float, ctypes.c_void_p,
                 ctypes.c_int)

    def call(trans, m, n, alpha, a, lda, x, incx, beta, y, incy):
        f(trans, m, n, alpha, _address(a), lda, _address(x), incx, beta, _address(y), incy)

    return call


def partial_distances(module):
    """partial_distances over numpy arrays:
    (queries, points, sq_norms, out, num_queries, num_points, out_stride, num_dims)."""
    f = function(module, "partial_distances", None, *[ctypes.c_void_p] * 4, *[ctypes.c_uint32] * 4)

    def call(queries, points, sq_norms, out, *counts):
        f(_address(queries), _address(points), _address(sq_norms), _address(out), *counts)

    return call


def heap(module, name):
    """A heap function over (indices uint32 array, keys float32 array, ...)."""
    if name.endswith("replace_top"):
        f = function(module, name, None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_float,
                     ctypes.c_uint32)
    else:
        f = function(module, name, None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)

    def call(indices, keys, *rest):
        assert indices.dtype == np.uint32 and keys.dtype == np.float32
        f(indices.ctypes.data, keys.ctypes.data, *rest)

    return call


def _libc():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                          ctypes.c_long]
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    return libc


_PAGE = 4096
_PROT_NONE, _PROT_READ_WRITE = 0, 0x3
_MAP_PRIVATE_ANONYMOUS = 0x02 | 0x20


def _guard_pages():
    """Three pages that may be neither read nor written; returns the address
    of the middle one."""
    base = _libc().mmap(None, 3 * _PAGE, _PROT_NONE, _MAP_PRIVATE_ANONYMOUS, -1, 0)
    assert base not in (None, ctypes.c_void_p(-1).value)
    return base + _PAGE


def guarded_empty():
    """Address around which nothing may be read: a callee that reads any
    element of an empty array placed here crashes (run in a subprocess)."""
    return _guard_pages()


def guarded_start(arr):
    """Copy of `arr` that begins where an unreadable page ends, so a read
    before its first element crashes (run in a subprocess).  Returns the
    copy's address."""
    middle = _guard_pages()
    assert arr.nbytes <= _PAGE
    assert _libc().mprotect(middle, _PAGE, _PROT_READ_WRITE) == 0
    ctypes.memmove(middle, arr.ctypes.data, arr.nbytes)
    return middle


def guarded_copy(arr):
    """Copy of `arr` that ends where an unreadable page begins, so a read past
    its end crashes (run in a subprocess).  Returns the copy's address."""
    middle = _guard_pages()
    assert arr.nbytes <= _PAGE
    assert _libc().mprotect(middle, _PAGE, _PROT_READ_WRITE) == 0
    address = middle + _PAGE - arr.nbytes
    ctypes.memmove(address, arr.ctypes.data, arr.nbytes)
    return address
