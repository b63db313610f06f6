"""Binding and converting the arguments of bin_count and weighted_bin_count:
positional and keyword arguments, the buffer checks on arrays, the unsigned
32-bit num_threads, the order of the checks (arrays, then scalars; nothing is
written when any fails) and the traceback entry naming the function.
"""
import ctypes

import numpy as np
import pytest

from support import exactly

pytestmark = [pytest.mark.sanitize, pytest.mark.binding]


A = np.array([0, 1, 1, 3], dtype=np.int32)
W = np.array([1.0, 2.0, 3.0, 4.0])


def fresh_counts(dtype=np.uint32):
    return np.full(4, 9, dtype=dtype)


# --- positional and keyword arguments ------------------------------------------

@pytest.mark.parametrize("call", [
    pytest.param(lambda f, c: f.bin_count(A, c, 4), id="positional"),
    pytest.param(lambda f, c: f.bin_count(A, c, num_threads=4), id="last-keyword"),
    pytest.param(lambda f, c: f.bin_count(A, counts=c, num_threads=4), id="two-keywords"),
    pytest.param(lambda f, c: f.bin_count(arr=A, counts=c, num_threads=4), id="all-keywords"),
    pytest.param(lambda f, c: f.bin_count(num_threads=4, counts=c, arr=A), id="keywords-reordered"),
    pytest.param(lambda f, c: f.bin_count(*(A, c), **{"num_threads": 4}), id="unpacked"),
])
def test_bin_count_keyword_and_positional_calls_agree(parops, call):
    counts = fresh_counts()
    assert call(parops, counts) is None
    assert counts.tolist() == [1, 2, 0, 1]


@pytest.mark.parametrize("call", [
    pytest.param(lambda f, c: f.weighted_bin_count(A, W, c, 2), id="positional"),
    pytest.param(lambda f, c: f.weighted_bin_count(A, W, counts=c, num_threads=2), id="mixed"),
    pytest.param(lambda f, c: f.weighted_bin_count(num_threads=2, counts=c, weights=W, arr=A), id="all-keywords"),
])
def test_weighted_bin_count_keyword_and_positional_calls_agree(parops, call):
    counts = fresh_counts(np.float64)
    assert call(parops, counts) is None
    assert counts.tolist() == [1.0, 5.0, 0.0, 4.0]


C = fresh_counts()
WC = fresh_counts(np.float64)


@pytest.mark.parametrize("call, exc, message", [
    # too many positional arguments
    pytest.param(lambda f: f.bin_count(A, C, 1, 2), TypeError,
     "bin_count() takes exactly 3 positional arguments (4 given)", id="too-many-4"),
    pytest.param(lambda f: f.bin_count(A, C, 1, 2, 3, 4), TypeError,
     "bin_count() takes exactly 3 positional arguments (6 given)", id="too-many-6"),
    pytest.param(lambda f: f.weighted_bin_count(A, W, WC, 1, 1), TypeError,
     "weighted_bin_count() takes exactly 4 positional arguments (5 given)", id="weighted-too-many-5"),
    # a parameter still missing: the count is that of the parameters bound before it
    pytest.param(lambda f: f.bin_count(A), TypeError,
     "bin_count() takes exactly 3 positional arguments (1 given)", id="missing-after-1"),
    pytest.param(lambda f: f.bin_count(A, C), TypeError,
     "bin_count() takes exactly 3 positional arguments (2 given)", id="missing-after-2"),
    pytest.param(lambda f: f.bin_count(A, num_threads=1), TypeError,
     "bin_count() takes exactly 3 positional arguments (1 given)", id="missing-counts-kw"),
    pytest.param(lambda f: f.bin_count(arr=A, num_threads=1), TypeError,
     "bin_count() takes exactly 3 positional arguments (1 given)", id="missing-counts-all-kw"),
    pytest.param(lambda f: f.bin_count(arr=A, counts=C), TypeError,
     "bin_count() takes exactly 3 positional arguments (2 given)", id="missing-threads-kw"),
    pytest.param(lambda f: f.weighted_bin_count(A, W, num_threads=1), TypeError,
     "weighted_bin_count() takes exactly 4 positional arguments (2 given)", id="weighted-missing-counts"),
    pytest.param(lambda f: f.weighted_bin_count(A, weights=W, counts=WC), TypeError,
     "weighted_bin_count() takes exactly 4 positional arguments (3 given)", id="weighted-missing-threads"),
    # keywords naming no parameter, or repeating a positional one
    pytest.param(lambda f: f.bin_count(A, C, 1, bins=4), TypeError,
     "bin_count() got an unexpected keyword argument 'bins'", id="unexpected-bins"),
    pytest.param(lambda f: f.bin_count(A, C, num_threads=1, nthreads=1), TypeError,
     "bin_count() got an unexpected keyword argument 'nthreads'", id="unexpected-nthreads"),
    pytest.param(lambda f: f.weighted_bin_count(A, W, WC, 1, weight=W), TypeError,
     "weighted_bin_count() got an unexpected keyword argument 'weight'", id="weighted-unexpected-weight"),
    pytest.param(lambda f: f.bin_count(A, C, 1, arr=A), TypeError,
     "bin_count() got multiple values for keyword argument 'arr'", id="repeated-arr"),
    pytest.param(lambda f: f.bin_count(A, C, 1, counts=C), TypeError,
     "bin_count() got multiple values for keyword argument 'counts'", id="repeated-counts"),
    pytest.param(lambda f: f.weighted_bin_count(A, W, WC, 1, weights=W), TypeError,
     "weighted_bin_count() got multiple values for keyword argument 'weights'", id="weighted-repeated-weights"),
    # a deciding argument given nowhere: nothing else is examined
    pytest.param(lambda f: f.bin_count(), TypeError, "Expected at least 3 arguments, got 0", id="no-arguments"),
    pytest.param(lambda f: f.bin_count(counts=C, num_threads=4), TypeError,
     "Expected at least 3 arguments, got 0", id="arr-not-given"),
    pytest.param(lambda f: f.weighted_bin_count(A), TypeError,
     "Expected at least 4 arguments, got 1", id="weights-not-given"),
    pytest.param(lambda f: f.weighted_bin_count(A, counts=WC, num_threads=1), TypeError,
     "Expected at least 4 arguments, got 1", id="weights-not-given-kw"),
    pytest.param(lambda f: f.weighted_bin_count(weights=np.ones(4, np.int16), counts=WC), TypeError,
     "Expected at least 4 arguments, got 0", id="arr-not-given-weighted"),
])
def test_binding_errors(parops, call, exc, message):
    before = (C.copy(), WC.copy())
    with pytest.raises(exc, match=exactly(message)):
        call(parops)
    assert C.tolist() == before[0].tolist() and WC.tolist() == before[1].tolist()


# --- array conversion -----------------------------------------------------------

def exporter_error(obj, writable):
    """What the exporter itself says when asked for a C-contiguous buffer with
    a format (and writable, for outputs)."""
    flags = 0x38 | 0x4 | (0x1 if writable else 0)  # PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.c_void_p]
    view = ctypes.create_string_buffer(256)
    try:
        get(obj, view, flags)
    except Exception as e:
        return type(e), str(e)
    release(view)
    raise AssertionError("the exporter accepted the request")


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("counts, message", [
    (np.zeros(4, np.uint64), "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long'"),
    (np.zeros(4, np.int32), "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (np.zeros(4, np.int64), "Buffer dtype mismatch, expected 'unsigned int' but got 'long'"),
    (np.zeros(4, np.longlong), "Buffer dtype mismatch, expected 'unsigned int' but got 'long long'"),
    (np.zeros(4, np.float32), "Buffer dtype mismatch, expected 'unsigned int' but got 'float'"),
    (np.zeros(4, np.float64), "Buffer dtype mismatch, expected 'unsigned int' but got 'double'"),
    (np.zeros(4, np.uint16), "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned short'"),
    (np.zeros(4, np.uint8), "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned char'"),
    (np.zeros(4, np.bool_), "Buffer dtype mismatch, expected 'unsigned int' but got 'bool'"),
    (bytearray(16), "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned char'"),
    (np.zeros((2, 4), np.uint32), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros((1, 1, 4), np.uint32), "Buffer has wrong number of dimensions (expected 1, got 3)"),
    (np.zeros((), np.uint32), "Buffer has wrong number of dimensions (expected 1, got 0)"),
    (np.zeros(4, ">u4"), "Big-endian buffer not supported on little-endian compiler"),
], ids=["uint64", "int32", "int64", "longlong", "float32", "float64", "uint16", "uint8", "bool", "bytearray",
        "2d", "3d", "0d", "big-endian"])
def test_counts_buffer_checks(parops, counts, message):
    with pytest.raises(ValueError, match=exactly(message)):
        parops.bin_count(A, counts, 1)
    assert not np.asarray(counts).any()


def test_weighted_counts_type_follows_double_weights(parops):
    counts = np.zeros(4, np.float32)
    with pytest.raises(ValueError, match=exactly("Buffer dtype mismatch, expected 'double' but got 'float'")):
        parops.weighted_bin_count(A, W, counts, 1)


@pytest.mark.parametrize("call", [
    pytest.param(lambda f: f.bin_count(A.astype(">i4"), fresh_counts(), 1), id="arr"),
    pytest.param(lambda f: f.bin_count(A.astype(">u8"), fresh_counts(), 1), id="arr-u8"),
    pytest.param(lambda f: f.weighted_bin_count(A, W.astype(">f8"), fresh_counts(np.float64), 1), id="weights"),
    pytest.param(lambda f: f.weighted_bin_count(A, W, fresh_counts(">f8"), 1), id="weighted-counts"),
])
def test_big_endian_arrays_are_refused(parops, call):
    with pytest.raises(ValueError, match=exactly("Big-endian buffer not supported on little-endian compiler")):
        call(parops)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: read_only(fresh_counts()), id="read-only"),
    pytest.param(lambda: np.full(8, 9, np.uint32)[::2], id="strided"),
    pytest.param(lambda: np.full((4, 4), 9, np.uint32)[:, 0], id="column"),
])
def test_unusable_output_fails_with_the_exporters_error(parops, make):
    counts = make()
    exc, message = exporter_error(counts, writable=True)
    with pytest.raises(exc, match=exactly(message)):
        parops.bin_count(A, counts, 1)
    assert counts.tolist() == [9] * 4


def test_strided_inputs_fail_with_the_exporters_error(parops):
    for arr, weights in ((np.zeros(8, np.int32)[::2], W), (A, np.ones(8)[::2])):
        source = arr if arr.base is not None else weights
        exc, message = exporter_error(source, writable=False)
        counts = fresh_counts(np.float64)
        with pytest.raises(exc, match=exactly(message)):
            parops.weighted_bin_count(arr, weights, counts, 1)
        assert counts.tolist() == [9] * 4


def test_read_only_inputs_are_accepted(parops):
    counts = fresh_counts()
    parops.bin_count(read_only(A), counts, 2)
    assert counts.tolist() == [1, 2, 0, 1]
    wcounts = fresh_counts(np.float64)
    parops.weighted_bin_count(read_only(A), read_only(W), wcounts, 2)
    assert wcounts.tolist() == [1.0, 5.0, 0.0, 4.0]
    bcounts = fresh_counts()
    parops.bin_count(memoryview(A.tobytes()).cast("i"), bcounts, 1)  # a read-only buffer, not NumPy
    assert bcounts.tolist() == [1, 2, 0, 1]


# --- num_threads ----------------------------------------------------------------

@pytest.mark.parametrize("value", [8, np.int64(8), np.uint32(8), np.int8(8), 8.0, 8.9, True, 2**32 - 1],
                         ids=repr)
def test_num_threads_accepts_integers_and_truncates_floats(parops, value):
    counts = fresh_counts()
    parops.bin_count(A, counts, value)
    assert counts.tolist() == [1, 2, 0, 1]


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (-2**70, OverflowError, "can't convert negative value to unsigned int"),
    (np.int64(-3), OverflowError, "can't convert negative value to unsigned int"),
    (-1.5, OverflowError, "can't convert negative value to unsigned int"),
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    (2**64, OverflowError, "value too large to convert to unsigned int"),
    (np.uint64(2**63), OverflowError, "value too large to convert to unsigned int"),
    ("8", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    ([8], TypeError, "an integer is required"),
], ids=["-1", "-2**70", "int64(-3)", "-1.5", "2**32", "2**64", "uint64(2**63)", "str", "None", "list"])
def test_num_threads_errors(parops, value, exc, message):
    counts = fresh_counts()
    with pytest.raises(exc, match=exactly(message)):
        parops.bin_count(A, counts, value)
    assert counts.tolist() == [9] * 4
    wcounts = fresh_counts(np.float64)
    with pytest.raises(exc, match=exactly(message)):
        parops.weighted_bin_count(A, W, wcounts, value)
    assert wcounts.tolist() == [9] * 4


def test_arrays_are_checked_before_scalars_in_parameter_order(parops):
    with pytest.raises(ValueError, match=exactly("Big-endian buffer not supported on little-endian compiler")):
        parops.bin_count(A.astype(">i4"), np.zeros(4, np.float64), -1)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch"):
        parops.bin_count(A, np.zeros(4, np.float64), "x")
    with pytest.raises(ValueError, match=exactly("Buffer has wrong number of dimensions (expected 1, got 2)")):
        parops.weighted_bin_count(A, W.astype(np.float32), np.zeros((2, 2), np.float32), -1)


# --- the traceback entry ----------------------------------------------------------

@pytest.mark.parametrize("name, call, exc", [
    pytest.param("bin_count", lambda f: f.bin_count(np.zeros(2, np.int16), C, 1), TypeError, id="selection"),
    pytest.param("bin_count", lambda f: f.bin_count(counts=C), TypeError, id="missing-deciding"),
    pytest.param("bin_count", lambda f: f.bin_count(A, C, 1, 2), TypeError, id="binding"),
    pytest.param("bin_count", lambda f: f.bin_count(A, np.zeros(4, np.int64), 1), ValueError, id="dtype"),
    pytest.param("bin_count", lambda f: f.bin_count(A, C, -1), OverflowError, id="num-threads"),
    pytest.param("bin_count", lambda f: f.bin_count(A, np.zeros(2, np.uint32), 1), ValueError, id="bad-label"),
    pytest.param("bin_count", lambda f: f.bin_count(A, np.zeros(2, np.uint32), 2), ValueError,
                 id="bad-label-parallel"),
    pytest.param("weighted_bin_count", lambda f: f.weighted_bin_count(A, [1.0], WC, 1), TypeError,
                 id="weighted-ambiguous"),
    pytest.param("weighted_bin_count", lambda f: f.weighted_bin_count(A, W, WC, 1, x=1), TypeError,
                 id="weighted-keyword"),
    pytest.param("weighted_bin_count", lambda f: f.weighted_bin_count(A, W[:2], WC, 1), ValueError,
                 id="weighted-short-weights"),
    pytest.param("weighted_bin_count", lambda f: f.weighted_bin_count(A, W, np.zeros(2), 3), ValueError,
                 id="weighted-bad-label-parallel"),
])
def test_errors_name_the_function_in_the_traceback(parops, level, name, call, exc):
    with pytest.raises(exc) as info:
        call(parops)
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == f"pelma.{level}.parops.{name}"
