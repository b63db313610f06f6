"""getnnz_csr, getnnz_at_least_threshold_csr and get_count_at_least_threshold_csr:
per-row counts and flags against numpy (np.diff of the row pointer, row sums
in index order) on both sides of the sequential condition, and the checks on
row pointers that do not fit."""

import numpy as np
import pytest

from support import exactly

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

INDEX_TYPES = [np.int32, np.int64]
DATA_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
FLAG_TYPES = [np.bool_, np.int8, np.uint8]
THREADS = [0, 1, 2, 3, 8]


def random_indptr(rng, rows, dtype, max_len=40):
    lengths = rng.integers(0, max_len, rows)
    lengths[rng.integers(0, rows, max(1, rows // 50))] = max_len * 20  # a few dense rows
    return np.concatenate([[0], np.cumsum(lengths)]).astype(dtype)


def row_sums(data, indptr):
    """Row sums in data's own type, adding in index order (a cumulative sum
    runs strictly left to right; integers wrap), as the kernel adds."""
    out = np.zeros(len(indptr) - 1, data.dtype)
    for i in range(len(indptr) - 1):
        if indptr[i + 1] > indptr[i]:
            out[i] = np.cumsum(data[indptr[i]:indptr[i + 1]], dtype=data.dtype)[-1]
    return out


# ---------------------------------------------------------------------------
# getnnz_csr and getnnz_at_least_threshold_csr


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index", INDEX_TYPES)
def test_getnnz_worked_case(parops, index, num_threads):
    out = np.full(3, 99, np.uint32)
    parops.getnnz_csr(np.array([0, 2, 2, 5], index), out, num_threads)
    assert out.tolist() == [2, 0, 3]
    flags = np.full(3, 7, np.uint8)
    parops.getnnz_at_least_threshold_csr(np.array([0, 2, 2, 5], index), 3, flags, num_threads)
    assert flags.tolist() == [0, 0, 1]
    parops.getnnz_at_least_threshold_csr(np.array([0, 2, 2, 5], index), 0, flags, num_threads)
    assert flags.tolist() == [1, 1, 1]


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("flag_type", FLAG_TYPES)
@pytest.mark.parametrize("index", INDEX_TYPES)
def test_counts_match_numpy(parops, index, flag_type, num_threads):
    rng = np.random.default_rng(1)
    for rows in (1, 2, 7, 10_000):
        indptr = random_indptr(rng, rows, index)
        lengths = np.diff(indptr)
        out = np.zeros(rows, np.uint32)
        parops.getnnz_csr(indptr, out, num_threads)
        assert np.array_equal(out, lengths)
        for threshold in (-3, 0, 1, 17, 10**6):
            flags = np.full(rows, 5, flag_type)
            parops.getnnz_at_least_threshold_csr(indptr, threshold, flags, num_threads)
            assert np.array_equal(flags.view(np.uint8), (lengths >= threshold).astype(np.uint8))


def test_getnnz_keeps_the_low_32_bits_of_a_long_row(parops):
    indptr = np.array([0, 2**32 + 1, 2**32 + 1], np.int64)
    out = np.zeros(2, np.uint32)
    parops.getnnz_csr(indptr, out, 1)
    assert out.tolist() == [1, 0]
    flags = np.zeros(2, np.uint8)
    parops.getnnz_at_least_threshold_csr(indptr, 2**32, flags, 2)  # compared at full width
    assert flags.tolist() == [1, 0]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("index", INDEX_TYPES)
def test_getnnz_int64_writes_full_width_counts(parops, index, num_threads):
    rng = np.random.default_rng(4)
    indptr = random_indptr(rng, 10_000, index)
    out = np.full(10_000, -1, np.int64)
    parops.getnnz_csr_int64(indptr, out, num_threads)
    assert np.array_equal(out, np.diff(indptr))
    wide = np.array([0, 2**32 + 1, 2**32 + 1], np.int64)
    out = np.zeros(2, np.int64)
    parops.getnnz_csr_int64(wide, out, num_threads)
    assert out.tolist() == [2**32 + 1, 0]
    with pytest.raises(ValueError, match="indptr has 2 entries"):
        parops.getnnz_csr_int64(wide[:2], out, num_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_only_the_rows_of_output_are_written(parops, num_threads):
    indptr = np.arange(0, 50, 5, dtype=np.int32)  # 9 rows described, 4 asked for
    out = np.full(4, 99, np.uint32)
    parops.getnnz_csr(indptr, out, num_threads)
    assert out.tolist() == [5] * 4


@pytest.mark.parametrize("call", [
    lambda p, ip: p.getnnz_csr(ip, np.zeros(0, np.uint32), 4),
    lambda p, ip: p.getnnz_at_least_threshold_csr(ip, 1, np.zeros(0, np.bool_), 4),
    lambda p, ip: p.get_count_at_least_threshold_csr(np.zeros(0, np.float32), ip, 1, np.zeros(0, np.bool_), 4),
], ids=["getnnz", "getnnz_at_least", "get_count"])
@pytest.mark.parametrize("indptr", [None, np.zeros(0, np.int32)], ids=["None", "no-entries"])
def test_an_empty_output_reads_and_writes_nothing(parops, call, indptr):
    assert call(parops, indptr) is None


# ---------------------------------------------------------------------------
# get_count_at_least_threshold_csr


@pytest.mark.parametrize("num_threads", [1, 2])
def test_count_worked_cases(parops, num_threads):
    flags = np.full(2, 9, np.uint8)
    parops.get_count_at_least_threshold_csr(np.array([0.5, 0.25, 1.0], np.float32), np.array([0, 2, 3], np.int32),
                                            1, flags, num_threads)
    assert flags.tolist() == [0, 1]
    # int data: a threshold of 2**32 - 1 wraps to -1
    flags = np.full(3, 9, np.uint8)
    parops.get_count_at_least_threshold_csr(np.array([-1, -1, -2, 5], np.int32), np.array([0, 1, 3, 4], np.int32),
                                            2**32 - 1, flags, num_threads)
    assert flags.tolist() == [1, 0, 1]
    # float data: the threshold is rounded to single precision (2**24 + 1 -> 2**24)
    flags = np.full(1, 9, np.uint8)
    parops.get_count_at_least_threshold_csr(np.array([2.0**24], np.float32), np.array([0, 1], np.int64),
                                            2**24 + 1, flags, num_threads)
    assert flags.tolist() == [1]


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("index", INDEX_TYPES)
@pytest.mark.parametrize("dtype", DATA_TYPES)
def test_count_matches_row_sums(parops, dtype, index, num_threads):
    rng = np.random.default_rng(2)
    rows = 3000
    indptr = random_indptr(rng, rows, index, max_len=12)
    nnz = int(indptr[-1])
    if np.issubdtype(dtype, np.floating):
        data = (rng.random(nnz) * 3).astype(dtype)
        thresholds = [0, 5, 20]
    else:
        info = np.iinfo(dtype)
        data = rng.integers(info.min // 2, info.max // 2, nnz, dtype=dtype, endpoint=True)  # sums wrap
        thresholds = [0, 2**31 + 5, 2**32 - 1]
    sums = row_sums(data, indptr)
    for threshold in thresholds:
        flags = np.full(rows, 7, np.uint8)
        parops.get_count_at_least_threshold_csr(data, indptr, threshold, flags, num_threads)
        converted = np.array(threshold, np.uint32).astype(dtype)  # wraps for int, rounds for float
        assert np.array_equal(flags, (sums >= converted).astype(np.uint8))


def test_count_rows_split_by_stored_entries_give_the_same_flags(parops):
    # A few very dense rows: the split by entries differs from a split by rows.
    rng = np.random.default_rng(3)
    lengths = np.ones(1000, np.int64)
    lengths[[0, 1, 500]] = 100_000
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    data = rng.random(int(indptr[-1]))
    sums = np.add.reduceat(data, indptr[:-1])  # no empty rows here
    results = []
    for t in (1, 2, 3, 7):
        flags = np.zeros(1000, np.uint8)
        parops.get_count_at_least_threshold_csr(data, indptr, 1, flags, t)
        results.append(flags)
    assert all(np.array_equal(results[0], r) for r in results[1:])
    assert np.array_equal(results[0], (sums >= 1).astype(np.uint8))


@pytest.mark.parametrize("num_threads", [1, 2, 5])
def test_count_with_a_longer_row_pointer_writes_only_output(parops, num_threads):
    # indptr describes 20 rows but output holds 6: the last share ends at 6.
    indptr = np.arange(0, 21, dtype=np.int32)
    data = np.arange(20, dtype=np.uint32)
    backing = np.full(10, 9, np.uint8)
    flags = backing[:6]
    parops.get_count_at_least_threshold_csr(data, indptr, 3, flags, num_threads)
    assert flags.tolist() == [0, 0, 0, 1, 1, 1]
    assert backing[6:].tolist() == [9] * 4


# ---------------------------------------------------------------------------
# Bad row pointers

ROW_POINTER_ERRORS = [
    ("getnnz", lambda p, t: p.getnnz_csr(np.array([0, 1, 2], np.int32), np.zeros(3, np.uint32), t),
     "indptr has 3 entries but output has 3 rows: indptr needs 4"),
    ("getnnz-None", lambda p, t: p.getnnz_csr(None, np.zeros(1, np.uint32), t),
     "indptr has 0 entries but output has 1 row: indptr needs 2"),
    ("getnnz_at_least", lambda p, t: p.getnnz_at_least_threshold_csr(np.array([0], np.int64), 1,
                                                                     np.zeros(1, np.bool_), t),
     "indptr has 1 entry but output has 1 row: indptr needs 2"),
    ("get_count", lambda p, t: p.get_count_at_least_threshold_csr(np.ones(5), np.array([0, 1], np.int32), 1,
                                                                  np.zeros(2, np.uint8), t),
     "indptr has 2 entries but output has 2 rows: indptr needs 3"),
    ("get_count-beyond-data", lambda p, t: p.get_count_at_least_threshold_csr(
        np.ones(5), np.array([0, 2, 4, 6], np.int32), 1, np.zeros(3, np.uint8), t),
     "row 2 spans positions indptr[2] = 4 to indptr[3] = 6, not within data of 5 elements"),
    ("get_count-decreasing", lambda p, t: p.get_count_at_least_threshold_csr(
        np.ones(5), np.array([0, 3, 1, 4], np.int64), 1, np.zeros(3, np.uint8), t),
     "row 1 spans positions indptr[1] = 3 to indptr[2] = 1, not within data of 5 elements"),
    ("get_count-negative", lambda p, t: p.get_count_at_least_threshold_csr(
        np.ones(5, np.float32), np.array([-2, 1, 4], np.int32), 1, np.zeros(2, np.uint8), t),
     "row 0 spans positions indptr[0] = -2 to indptr[1] = 1, not within data of 5 elements"),
]


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("call, message", [pytest.param(*c[1:], id=c[0]) for c in ROW_POINTER_ERRORS])
def test_row_pointers_that_do_not_fit_are_refused(parops, call, message, num_threads):
    with pytest.raises(ValueError, match=exactly(message)):
        call(parops, num_threads)


def test_rows_beyond_data_are_never_read(level, run_python):
    # data ends where an unreadable page begins; a row pointing past it must be
    # refused without reading (a read would crash the interpreter).
    done = run_python(f"""
        import ctypes, importlib
        import numpy as np
        import capi
        parops = importlib.import_module("pelma.{level}.parops")
        address = capi.guarded_copy(np.ones(8, np.float64))
        data = np.ctypeslib.as_array((ctypes.c_double * 8).from_address(address))
        for t in (1, 2):
            try:
                parops.get_count_at_least_threshold_csr(data, np.array([0, 4, 8, 9, 10], np.int32), 1,
                                                        np.zeros(4, np.uint8), t)
            except ValueError as e:
                print(e)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["row 2 spans positions indptr[2] = 8 to indptr[3] = 9, not within data "
                                        "of 8 elements"] * 2


@pytest.mark.binding
@pytest.mark.parametrize("call, exc, message", [
    (lambda p: p.get_count_at_least_threshold_csr(np.ones(2), np.array([0, 2], np.int32), -1,
                                                  np.zeros(1, np.uint8), 1),
     OverflowError, "can't convert negative value to unsigned int"),
    (lambda p: p.getnnz_at_least_threshold_csr(np.array([0, 2], np.int32), 2**31, np.zeros(1, np.uint8), 1),
     OverflowError, "value too large to convert to int"),
    (lambda p: p.getnnz_csr(np.array([0, 2], np.uint32), np.zeros(1, np.uint32), 1),
     TypeError, "No matching signature found"),
    (lambda p: p.get_count_at_least_threshold_csr(np.ones(2, np.int16), np.array([0, 2], np.int32), 1,
                                                  np.zeros(1, np.uint8), 1),
     TypeError, "Function call with ambiguous argument types"),
    (lambda p: p.getnnz_at_least_threshold_csr(np.array([0, 2], np.int32), 1, np.zeros(1, np.uint16), 1),
     ValueError, "Buffer dtype mismatch, expected 'char' but got 'unsigned short'"),
])
def test_argument_errors(parops, call, exc, message):
    with pytest.raises(exc, match=exactly(message)):
        call(parops)
