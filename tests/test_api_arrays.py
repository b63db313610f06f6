"""The user-facing array and CSR functions (concatenate, take, greater_equal,
has_zero_column, row counts and thresholds, vstack, hstack, subset_csr)
against numpy and scipy, and their friendly errors."""

import importlib

import numpy as np
import pytest
import scipy.sparse as sp

import pelma

from support import raises_exactly as raises


@pytest.fixture
def on_level(level):
    pelma.set_level(level)
    yield level
    pelma.set_level(None)


def needs(*names):
    """Skips a test while the compiled parops of this build lacks one of `names`."""
    parops = importlib.import_module(f"pelma.{pelma.best_level()}.parops")
    missing = [n for n in names if not hasattr(parops, n)]
    return pytest.mark.skipif(bool(missing), reason=f"parops has no {', '.join(missing)} in this build")


def random_csr(rows, columns, density=0.2, dtype=np.float32, seed=0, fmt="csr"):
    rng = np.random.default_rng(seed)
    matrix = sp.random(rows, columns, density=density, format=fmt, random_state=rng, dtype=np.float64)
    matrix.data = np.ceil(matrix.data * 10).astype(dtype)
    return matrix


# --------------------------------------------------------------------------
# Dense


@needs("concatenate_dense")
@pytest.mark.parametrize("num_threads", [1, 2, 5, None])
def test_concatenate_matches_numpy(on_level, num_threads):
    rng = np.random.default_rng(1)
    one_d = [rng.random(n).astype(np.float32) for n in (3, 0, 100_001, 17)]
    np.testing.assert_array_equal(pelma.concatenate(one_d, num_threads=num_threads), np.concatenate(one_d))
    two_d = [rng.integers(0, 9, (n, 4)) for n in (2, 3, 0, 5000)]
    result = pelma.concatenate(two_d, num_threads=num_threads)
    np.testing.assert_array_equal(result, np.concatenate(two_d))
    assert result.flags.c_contiguous
    mixed = [np.arange(4, dtype=np.int16), np.arange(3, dtype=np.float32), np.arange(10)[::3]]
    np.testing.assert_array_equal(pelma.concatenate(mixed), np.concatenate(mixed))  # promoted like numpy
    single = np.arange(5)
    copy = pelma.concatenate([single])
    assert copy is not single and np.array_equal(copy, single)
    # One dtype but strided parts, and a tuple: the parts are copied or listed first.
    strided = (np.arange(20.0)[::2], np.arange(6.0).reshape(3, 2)[:, 0], np.ones(3))
    np.testing.assert_array_equal(pelma.concatenate(strided, num_threads=num_threads), np.concatenate(strided))
    columns = [np.arange(12).reshape(3, 4)[:, ::2], np.zeros((2, 2), np.int64)]
    np.testing.assert_array_equal(pelma.concatenate(columns, num_threads=num_threads), np.concatenate(columns))


@needs("concatenate_dense")
@pytest.mark.parametrize(
    "arrays, exception, message",
    [
        ([], ValueError, "arrays must hold at least one array"),
        (np.zeros((2, 2)), TypeError, "arrays must be a sequence of arrays, got numpy.ndarray"),
        ([np.zeros(2), np.zeros((2, 2))], ValueError, "arrays must all have one rank: arrays[0] (2,), arrays[1] (2, 2)"),
        ([np.zeros((2, 3)), np.zeros((1, 4))], ValueError,
         "arrays must have one number of columns: arrays[0] has 3, arrays[1] has 4"),
        ([np.zeros((1, 1, 1))], ValueError, "arrays must be one- or two-dimensional, got arrays[0] of shape (1, 1, 1)"),
        ([np.array(["a"])], TypeError, "arrays must hold numbers, got <U1"),
    ],
)
def test_concatenate_errors(arrays, exception, message):
    with raises(exception, message):
        pelma.concatenate(arrays)


@needs("parallel_subset_1d_native", "parallel_subset_2d_native")
@pytest.mark.parametrize("dtype", ["float32", "float64", "int32", "uint32", "int64", "uint64"])
def test_take_matches_numpy(on_level, dtype):
    rng = np.random.default_rng(2)
    vector = rng.integers(0, 1000, 200_000).astype(dtype)
    where = rng.integers(0, vector.size, 150_000)
    np.testing.assert_array_equal(pelma.take(vector, where, num_threads=2), vector[where])
    matrix = rng.integers(0, 1000, (3000, 7)).astype(dtype)
    rows = rng.integers(0, 3000, 5000).astype(np.uint32)
    np.testing.assert_array_equal(pelma.take(matrix, rows), matrix[rows])
    np.testing.assert_array_equal(pelma.take(matrix[:, ::2], rows[:10]), matrix[:, ::2][rows[:10]])
    mask = rng.random(3000) < 0.3
    np.testing.assert_array_equal(pelma.take(matrix, mask), matrix[mask])
    assert pelma.take(vector, []).shape == (0,)
    assert pelma.take(matrix, []).shape == (0, 7)


@needs("parallel_subset_1d_native")
@pytest.mark.parametrize(
    "args, exception, message",
    [
        ((np.arange(5), [0, 5]), ValueError, "indices[1] = 5 is out of range for 5 elements"),
        ((np.arange(5), [-1]), ValueError, "indices[0] = -1 is out of range for 5 elements"),
        ((np.zeros((4, 2)), [4]), ValueError, "indices[0] = 4 is out of range for 4 rows of array"),
        ((np.arange(5), [True, False]), ValueError,
         "indices as a boolean mask must have 5 entries (one per element), got 2"),
        ((np.arange(5), [0.0]), TypeError, "indices must be integers or a boolean mask, got float64"),
        ((np.arange(5, dtype=np.int16), [0]), TypeError,
         "take supports elements of 4 or 8 bytes (int32, float32, int64, float64, ...), got int16"),
        ((np.float64(1.0), [0]), ValueError, "array must be one- or two-dimensional, got shape ()"),
    ],
)
def test_take_errors(args, exception, message):
    with raises(exception, message):
        pelma.take(*args)


@needs("greater_than_or_equal")
@pytest.mark.parametrize("dtype", ["int8", "uint16", "int32", "uint32", "int64", "uint64"])
def test_greater_equal_matches_numpy(on_level, dtype):
    values = np.random.default_rng(3).integers(0, 100, 100_000).astype(dtype)
    for threshold in (0, 1, 50, 99, 100):
        np.testing.assert_array_equal(pelma.greater_equal(values, threshold, num_threads=2), values >= threshold)
    info = np.iinfo(dtype)
    assert not pelma.greater_equal(values, int(info.max) + 1).any()
    assert pelma.greater_equal(values, int(info.min) - 1).all()
    with raises(TypeError, "values must be integers, got float64"):
        pelma.greater_equal(np.zeros(3), 1)
    with raises(TypeError, "threshold must be an integer, got float"):
        pelma.greater_equal(values, 1.5)


@needs("has_all_zero_columns")
def test_has_zero_column(on_level):
    assert pelma.has_zero_column([[0, 1], [0, 2], [0, 3]]) is True
    assert pelma.has_zero_column(np.array([[1, 0], [0, 2]], np.uint8)) is False
    assert pelma.has_zero_column(np.zeros((0, 5))) is True
    assert pelma.has_zero_column(np.zeros((5, 0))) is False
    assert pelma.has_zero_column(np.array([[-0.0, 1.0], [0.0, 2.0]], np.float32)) is True
    assert pelma.has_zero_column(np.eye(4)[:, ::-1]) is False  # not contiguous
    csr = sp.csr_matrix(np.array([[1.0, 0.0, 3.0], [4.0, 0.0, 0.0]]))
    assert pelma.has_zero_column(csr) is True
    csr.data[:] = 1.0
    assert pelma.has_zero_column(sp.csr_matrix(np.ones((2, 3)))) is False
    with raises(ValueError, "matrix must be two-dimensional, got shape (3,)"):
        pelma.has_zero_column(np.zeros(3))


# --------------------------------------------------------------------------
# CSR


@needs("getnnz_csr", "getnnz_at_least_threshold_csr", "get_count_at_least_threshold_csr")
@pytest.mark.parametrize("fmt", ["csr", "csc", "coo"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64, np.uint16, np.bool_])
def test_row_counts_and_thresholds_match_scipy(on_level, fmt, dtype):
    matrix = random_csr(5000, 300, dtype=dtype, fmt=fmt, seed=4)
    csr = matrix.tocsr()
    per_row = csr.getnnz(axis=1)
    np.testing.assert_array_equal(pelma.row_nnz(matrix, num_threads=2), per_row)
    for threshold in (-1, 0, 30, 60, 10**12):
        np.testing.assert_array_equal(pelma.rows_with_nnz_at_least(matrix, threshold), per_row >= threshold)
    sums = np.asarray(csr.astype(np.float64).sum(axis=1)).ravel()
    for threshold in (0, 150, 300, 2**32 - 1):
        np.testing.assert_array_equal(pelma.rows_with_sum_at_least(matrix, threshold, num_threads=3),
                                      sums >= threshold)


@needs("get_count_at_least_threshold_csr")
@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda m: pelma.rows_with_sum_at_least(m.toarray(), 1), TypeError,
         "matrix must be a scipy.sparse matrix or array, got numpy.ndarray"),
        (lambda m: pelma.rows_with_sum_at_least(m, -1), ValueError, "threshold must be in [0, 4294967295], got -1"),
        (lambda m: pelma.rows_with_sum_at_least(m, 0.5), TypeError, "threshold must be an integer, got float"),
        (lambda m: pelma.rows_with_sum_at_least(m.astype(np.complex64), 1), TypeError,
         "matrix must hold real values, got complex64"),
    ],
)
def test_threshold_errors(call, exception, message):
    with raises(exception, message):
        call(random_csr(10, 5))


@needs("concatenate_dense", "concatenate_indptrs_int32", "concatenate_indptrs_int64")
def test_vstack_matches_scipy(on_level):
    parts = [random_csr(n, 40, seed=n) for n in (100, 0, 1, 3000)]
    parts.append(sp.csc_matrix(random_csr(7, 40, dtype=np.float64, seed=9)))
    ours = pelma.vstack(parts, num_threads=2)
    theirs = sp.vstack(parts, format="csr")
    assert type(ours) is sp.csr_matrix and ours.dtype == theirs.dtype and ours.shape == theirs.shape
    assert (ours != theirs).nnz == 0 and ours.has_sorted_indices
    arrays = pelma.vstack([sp.csr_array(p) for p in parts[:2]])
    assert isinstance(arrays, sp.csr_array)
    with raises(ValueError, "matrices must have one number of columns: matrices[0] has 40, matrices[1] has 3"):
        pelma.vstack([parts[0], random_csr(2, 3)])
    with raises(TypeError, "matrices must be a non-empty sequence of scipy.sparse matrices, got list"):
        pelma.vstack([])
    with raises(TypeError, "matrices[1] must be a scipy.sparse matrix or array, got numpy.ndarray"):
        pelma.vstack([parts[0], np.zeros((2, 40))])


@needs("csr_hstack")
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64])
def test_hstack_matches_scipy(on_level, dtype):
    parts = [random_csr(500, n, dtype=dtype, seed=n) for n in (30, 1, 0, 200)]
    ours = pelma.hstack(parts, num_threads=2)
    theirs = sp.hstack(parts, format="csr")
    assert ours.dtype == theirs.dtype and ours.shape == theirs.shape
    assert (ours != theirs).nnz == 0
    with raises(ValueError, "matrices must have one number of rows: matrices[0] has 500, matrices[1] has 2"):
        pelma.hstack([parts[0], random_csr(2, 3, dtype=dtype)])
    with raises(TypeError, "hstack supports values of 4 or 8 bytes (float32, float64, int32, int64, ...), got int16"):
        pelma.hstack([random_csr(2, 3, dtype=np.int16)])


@needs("concatenate_dense", "concatenate_indptrs_int32", "parallel_subset_1d_native")
def test_subset_csr_matches_scipy(on_level):
    matrix = random_csr(4000, 500, seed=5)
    rng = np.random.default_rng(6)
    cells = rng.random(4000) < 0.9
    genes = np.flatnonzero(rng.random(500) < 0.7)
    cases = [
        (cells, genes),
        (np.flatnonzero(cells), None),
        (None, genes),
        (rng.integers(0, 4000, 300), genes[::-1]),  # repeated rows in any order, columns reversed
        ([5], [0, 499]),
        (np.zeros(4000, bool), None),
        (np.r_[10:500, 900:1500], None),  # few runs: joined by the concatenations
    ]
    for rows, columns in cases:
        ours = pelma.subset_csr(matrix, rows, columns, num_threads=2)
        theirs = matrix
        if rows is not None:
            theirs = theirs[rows]
        if columns is not None:
            theirs = theirs[:, columns]
        assert ours.shape == theirs.shape and type(ours) is type(matrix)
        assert (ours != theirs).nnz == 0
        assert ours.has_sorted_indices
    wide = sp.csr_matrix((matrix.data.astype(np.float64), matrix.indices.astype(np.int64),
                          matrix.indptr.astype(np.int64)), shape=matrix.shape)
    for rows in (rng.integers(0, 4000, 3000), np.r_[0:10, 20:30]):
        ours = pelma.subset_csr(wide, rows, num_threads=3)
        assert ours.indices.dtype == np.int32 and ours.data.dtype == np.float64
        assert (ours != wide[rows]).nnz == 0
    # rows and columns at once (int64 positions narrowed), and values of
    # other sizes, whose columns go through the gather
    for m in (wide, sp.csr_matrix(matrix.astype(np.int16))):
        for rows, columns in ((rows, genes), (None, genes[::-1]), (cells, [3])):
            ours = pelma.subset_csr(m, rows, columns, num_threads=3)
            theirs = (m if rows is None else m[rows])[:, columns]
            assert ours.dtype == m.dtype and ours.indices.dtype == np.int32 and ours.has_sorted_indices
            assert ours.shape == theirs.shape and (ours != theirs).nnz == 0
    for dtype in (np.float32, np.int16):  # the compiled pass and the gather
        outside = sp.csr_matrix((np.ones(3, dtype), np.array([0, 7, 1]), np.array([0, 2, 3])), shape=(2, 5))
        with raises(ValueError, "matrix has a column index outside [0, 5): indices[1] = 7"):
            pelma.subset_csr(outside, None, [0, 1])
    with raises(ValueError, "columns must not repeat a column"):
        pelma.subset_csr(matrix, None, [1, 1])
    with raises(ValueError, "rows[0] = 4000 is out of range for 4000 rows"):
        pelma.subset_csr(matrix, [4000])


# --------------------------------------------------------------------------
# Teams sized by the work table


KINDS = ["count_labels", "weighted_count", "copy_bytes", "gather_elements", "csr_rows", "csr_entries",
         "compare_elements"]


@pytest.mark.parametrize("kind", KINDS)
def test_team_for_work_gives_a_thread_per_row_of_work(kind):
    from pelma import _levels

    per = _levels.module("parops").work_per_thread[kind]
    assert per >= 1
    assert _levels.team_for_work(kind, 0, None) == 1
    assert _levels.team_for_work(kind, 2 * per - 1, None) == 1
    assert _levels.team_for_work(kind, 2 * per, 64) == 2
    assert _levels.team_for_work(kind, 10 * per, 3) == 3
    assert _levels.team_for_work(kind, 10 * per, 1) == 1
    assert _levels.team_for_work(kind, 10 * per, None) == min(10, pelma.default_threads())


def per_thread(kind):
    from pelma import _levels

    return _levels.module("parops").work_per_thread[kind]


def sides(kind, unit=1):
    """Sizes (in elements of `unit` table units each) just below and above
    the thresholds of a team of 1, 2 and 3."""
    per = -(-per_thread(kind) // unit)
    return [per - 1, 2 * per - 1, 2 * per, 3 * per + 1]


@pytest.mark.parametrize("num_threads", [None, 1, 4])
def test_results_agree_on_both_sides_of_the_team_thresholds(on_level, num_threads):
    rng = np.random.default_rng(6)
    for n in sides("count_labels"):
        labels = rng.integers(0, 500, n).astype(np.int32)
        got = pelma.bincount(labels, num_threads=num_threads)
        assert got.dtype == np.int64 and np.array_equal(got, np.bincount(labels))
    for n in sides("compare_elements"):
        values = rng.integers(0, 100, n).astype(np.int64)
        assert np.array_equal(pelma.greater_equal(values, 50, num_threads=num_threads), values >= 50)
    for n in sides("gather_elements"):
        values = rng.random(n)
        order = rng.permutation(n)
        assert np.array_equal(pelma.take(values, order, num_threads=num_threads), values[order])
    for n in sides("copy_bytes", 4 * 4):
        parts = [rng.random(n).astype(np.float32) for _ in range(4)]
        assert np.array_equal(pelma.concatenate(parts, num_threads=num_threads), np.concatenate(parts))
    for rows in sides("csr_rows"):
        lengths = rng.integers(0, 3, rows)
        indptr = np.concatenate(([0], np.cumsum(lengths))).astype(np.int32)
        m = sp.csr_matrix((np.ones(indptr[-1], np.float32), np.zeros(indptr[-1], np.int32), indptr), shape=(rows, 1))
        got = pelma.row_nnz(m, num_threads=num_threads)
        assert got.dtype == np.int64 and np.array_equal(got, lengths)
        assert np.array_equal(pelma.rows_with_nnz_at_least(m, 2, num_threads=num_threads), lengths >= 2)
    for nnz in sides("csr_entries"):
        m = random_csr(nnz // 10, 50, seed=nnz)
        expected = np.asarray(m.sum(axis=1)).ravel() >= 20
        assert np.array_equal(pelma.rows_with_sum_at_least(m, 20, num_threads=num_threads), expected)
        other = random_csr(m.shape[0], 7, seed=1)
        assert (pelma.hstack([m, other], num_threads=num_threads) != sp.hstack([m, other], format="csr")).nnz == 0


@pytest.mark.parametrize("num_threads", [None, 1, 4])
def test_float_weighted_bincount_sums_in_the_order_of_the_team_the_work_gives(on_level, num_threads):
    from pelma import _levels

    rng = np.random.default_rng(2)
    for n in sides("weighted_count"):
        labels = rng.integers(0, 5, n).astype(np.int32)
        weights = rng.standard_normal(n) * 10.0 ** rng.integers(-6, 6, n)
        team = _levels.team_for_work("weighted_count", n, num_threads)
        expected = np.empty(5)
        _levels.module("parops").weighted_bin_count(labels, weights, expected, team)
        got = pelma.bincount(labels, weights=weights, num_threads=num_threads)
        assert np.array_equal(got, expected)
        np.testing.assert_allclose(got, np.bincount(labels, weights, minlength=5), rtol=1e-9, atol=1e-3)
