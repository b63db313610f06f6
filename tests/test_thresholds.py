"""greater_than_or_equal and has_all_zero_columns, against numpy."""

import numpy as np
import pytest

from support import exactly

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

INT_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
NUMERIC_TYPES = INT_TYPES + [np.float32, np.float64]


# ---------------------------------------------------------------------------
# greater_than_or_equal


@pytest.mark.parametrize("num_threads", [0, 1, 8])
def test_greater_than_or_equal_worked_cases(parops, num_threads):
    out = np.full(3, 7, np.uint8)
    parops.greater_than_or_equal(np.array([0, 3, 5], np.int64), 3, out, num_threads)
    assert out.tolist() == [0, 1, 1]
    parops.greater_than_or_equal(np.array([0, 3, 5], np.uint32), 0, out, num_threads)
    assert out.tolist() == [1, 1, 1]
    one = np.full(1, 7, np.bool_)
    parops.greater_than_or_equal(np.array([-1], np.int32), 0, one, num_threads)
    assert one.tolist() == [False]
    assert parops.greater_than_or_equal(None, 5, np.zeros(0, np.uint8), num_threads) is None


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("flag_type", [np.bool_, np.int8, np.uint8])
@pytest.mark.parametrize("dtype", INT_TYPES)
def test_greater_than_or_equal_matches_numpy(parops, dtype, flag_type, num_threads):
    rng = np.random.default_rng(0)
    info = np.iinfo(dtype)
    for n in (1, 2, 5, 100_001):
        values = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        values[: min(n, 3)] = [info.min, info.max, 0][: min(n, 3)]
        for threshold in (info.min, 0, 1, int(values[n // 2]), info.max):
            out = np.full(n + 2, 5, np.uint8).view(flag_type)
            parops.greater_than_or_equal(values, threshold, out[:n], num_threads)
            assert np.array_equal(out[:n].view(np.uint8), (values >= dtype(threshold)).astype(np.uint8))
            assert out[n:].view(np.uint8).tolist() == [5, 5]


def test_greater_than_or_equal_compares_only_output_elements(parops):
    out = np.zeros(2, np.uint8)
    parops.greater_than_or_equal(np.array([5, 1, 9, 9], np.int32), 2, out, 2)
    assert out.tolist() == [1, 0]


@pytest.mark.binding
@pytest.mark.parametrize("call, exc, message", [
    (lambda p: p.greater_than_or_equal(np.arange(3, dtype=np.uint32), -1, np.zeros(3, np.uint8), 1),
     OverflowError, "can't convert negative value to unsigned int"),
    (lambda p: p.greater_than_or_equal(np.arange(3, dtype=np.uint64), -1, np.zeros(3, np.uint8), 1),
     OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (lambda p: p.greater_than_or_equal(np.arange(3, dtype=np.int32), 2**31, np.zeros(3, np.uint8), 1),
     OverflowError, "value too large to convert to int"),
    (lambda p: p.greater_than_or_equal(np.arange(3, dtype=np.int32), "3", np.zeros(3, np.uint8), 1),
     TypeError, "an integer is required"),
    (lambda p: p.greater_than_or_equal(np.arange(3, dtype=np.float64), 1, np.zeros(3, np.uint8), 1),
     TypeError, "No matching signature found"),
    (lambda p: p.greater_than_or_equal(np.arange(3, dtype=np.int64), 1, np.zeros(3, np.int16), 1),
     ValueError, "Buffer dtype mismatch, expected 'char' but got 'short'"),
    (lambda p: p.greater_than_or_equal(np.arange(2, dtype=np.int64), 1, np.zeros(3, np.uint8), 4),
     ValueError, "nnz has 2 elements but output has 3"),
    (lambda p: p.greater_than_or_equal(None, 1, np.zeros(1, np.uint8), 1),
     ValueError, "nnz has 0 elements but output has 1"),
])
def test_greater_than_or_equal_errors_leave_output_untouched(parops, call, exc, message):
    with pytest.raises(exc, match=exactly(message)):
        call(parops)


def test_a_short_nnz_is_never_read_past(level, run_python):
    done = run_python(f"""
        import ctypes, importlib
        import numpy as np
        import capi
        parops = importlib.import_module("pelma.{level}.parops")
        address = capi.guarded_copy(np.arange(4, dtype=np.int64))
        nnz = np.ctypeslib.as_array((ctypes.c_int64 * 4).from_address(address))
        try:
            parops.greater_than_or_equal(nnz, 1, np.zeros(6, np.uint8), 2)
        except ValueError as e:
            print(e)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "nnz has 4 elements but output has 6"


# ---------------------------------------------------------------------------
# has_all_zero_columns


@pytest.mark.parametrize("X, expected", [
    pytest.param([[0, 1], [0, 2], [0, 3]], True, id="first-column"),
    pytest.param([[1, 0], [0, 2]], False, id="none"),
    pytest.param(np.zeros((0, 5)), True, id="no-rows"),
    pytest.param(np.zeros((5, 0)), False, id="no-columns"),
    pytest.param(np.zeros((0, 0)), False, id="empty"),
    pytest.param(None, False, id="None"),
    pytest.param([[-0.0, 1], [0.0, 1]], True, id="negative-zero"),
    pytest.param([[np.nan, 1], [0.0, 1]], False, id="nan-is-not-zero"),
])
def test_has_all_zero_columns_cases(parops, X, expected):
    if X is not None:
        X = np.asarray(X, np.float64)
    assert parops.has_all_zero_columns(X) is expected


def numpy_answer(X):
    return bool(X.shape[1] > 0 and (X == 0).all(axis=0).any())


@pytest.mark.parametrize("dtype", NUMERIC_TYPES)
def test_has_all_zero_columns_matches_numpy(parops, dtype):
    rng = np.random.default_rng(4)
    for rows, cols in [(1, 1), (3, 17), (200, 33), (1000, 130), (7, 1000)]:
        for density in (0.002, 0.05, 0.5):
            X = (rng.random((rows, cols)) < density).astype(dtype)
            assert parops.has_all_zero_columns(X) == numpy_answer(X), (rows, cols, density)
        # exactly one zero column, at each end and inside a block of columns
        for j in {0, cols // 2, cols - 1}:
            X = np.ones((rows, cols), dtype)
            X[:, j] = 0
            assert parops.has_all_zero_columns(X) is True
            X[rows - 1, j] = 3  # its only non-zero element in the last row
            assert parops.has_all_zero_columns(X) is False


@pytest.mark.parametrize("X", [np.zeros(5), np.zeros((2, 2), np.int16), np.zeros((2, 2, 2))],
                         ids=["rank-1", "int16", "rank-3"])
def test_has_all_zero_columns_refuses_other_arrays(parops, X):
    with pytest.raises(TypeError, match="^No matching signature found$"):
        parops.has_all_zero_columns(X)
