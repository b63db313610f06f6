"""parallel_subset_1d_native and parallel_subset_2d_native: gathers against
numpy's take on every variant and team size, and the refusal of indices
outside the source and of outputs too small."""

import numpy as np
import pytest
import scipy.sparse as sp

from support import exactly

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

VALUE_TYPES = [np.uint32, np.uint64]
INDEX_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
THREADS = [0, 1, 2, 3]


@pytest.mark.parametrize("num_threads", [1, 4])
def test_worked_cases(parops, num_threads):
    out = np.zeros(3, np.uint32)
    parops.parallel_subset_1d_native(np.array([10, 20, 30], np.uint32), np.array([2, 0, 2], np.int64), out,
                                     num_threads)
    assert out.tolist() == [30, 10, 30]
    out = np.full((3, 2), 9, np.uint32)
    parops.parallel_subset_2d_native(np.array([[1, 2], [3, 4], [5, 6]], np.uint32), np.array([1], np.int64), out,
                                     num_threads)
    assert out.tolist() == [[3, 4], [9, 9], [9, 9]]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index", INDEX_TYPES)
@pytest.mark.parametrize("value", VALUE_TYPES)
def test_1d_matches_take(parops, value, index, num_threads):
    rng = np.random.default_rng(1)
    for n, m in [(1, 1), (5, 40), (10_000, 1000), (100_000, 3)]:
        source = rng.integers(0, np.iinfo(value).max, n, dtype=value, endpoint=True)
        indices = rng.integers(0, n, m).astype(index)
        out = np.full(m + 2, 7, value)
        parops.parallel_subset_1d_native(source, indices, out, num_threads)
        assert np.array_equal(out[:m], np.take(source, indices))
        assert out[m:].tolist() == [7, 7]  # beyond the indices: untouched


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index", INDEX_TYPES)
@pytest.mark.parametrize("value", VALUE_TYPES)
def test_2d_matches_take(parops, value, index, num_threads):
    rng = np.random.default_rng(2)
    for rows, cols, m in [(1, 1, 1), (50, 3, 200), (2000, 50, 5000), (10, 0, 4)]:
        source = rng.integers(0, 2**31, (rows, cols)).astype(value)
        indices = rng.integers(0, rows, m).astype(index)
        out = np.full((m + 1, cols + 2), 7, value)  # wider and longer than needed
        parops.parallel_subset_2d_native(source, indices, out, num_threads)
        assert np.array_equal(out[:m, :cols], np.take(source, indices, axis=0))
        assert (out[:, cols:] == 7).all() and (out[m:] == 7).all()


@pytest.mark.parametrize("num_threads", [1, 3])
def test_empty_indices_write_nothing(parops, num_threads):
    out = np.full(2, 7, np.uint64)
    parops.parallel_subset_1d_native(np.arange(3, dtype=np.uint64), np.zeros(0, np.int32), out, num_threads)
    parops.parallel_subset_1d_native(None, None, None, num_threads)
    out2 = np.full((2, 2), 7, np.uint32)
    parops.parallel_subset_2d_native(np.zeros((0, 5), np.uint32), np.zeros(0, np.int64), out2, num_threads)
    assert out.tolist() == [7, 7] and (out2 == 7).all()


def test_the_lock_is_released_even_for_one_thread(parops):
    import threading
    source = np.arange(1 << 22, dtype=np.uint32)
    indices = np.random.default_rng(0).permutation(1 << 22)
    out = np.zeros(1 << 22, np.uint32)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)

    t = threading.Thread(target=tick)
    t.start()
    try:
        before = len(ticks)
        for _ in range(5):
            parops.parallel_subset_1d_native(source, indices, out, 1)
        assert np.array_equal(out, source[indices])
    finally:
        stop.set()
        t.join()
    assert len(ticks) > before


ERRORS = [
    ("1d-negative", lambda p, t: p.parallel_subset_1d_native(np.arange(3, dtype=np.uint32),
                                                             np.array([0, -1, 2], np.int32), np.zeros(3, np.uint32), t),
     "indices[1] = -1 is outside input_arr of 3 elements"),
    ("1d-too-large", lambda p, t: p.parallel_subset_1d_native(np.arange(3, dtype=np.uint64),
                                                              np.array([0, 1, 3], np.uint64),
                                                              np.zeros(3, np.uint64), t),
     "indices[2] = 3 is outside input_arr of 3 elements"),
    ("1d-beyond-32-bits", lambda p, t: p.parallel_subset_1d_native(np.arange(3, dtype=np.uint32),
                                                                    np.array([2**32 + 1], np.int64),
                                                                    np.zeros(1, np.uint32), t),
     "indices[0] = 4294967297 is outside input_arr of 3 elements"),
    ("1d-empty-source", lambda p, t: p.parallel_subset_1d_native(None, np.array([0], np.uint32),
                                                                 np.zeros(1, np.uint32), t),
     "indices[0] = 0 is outside input_arr of 0 elements"),
    ("1d-output-short", lambda p, t: p.parallel_subset_1d_native(np.arange(3, dtype=np.uint32),
                                                                 np.array([0, 1, 2], np.int64),
                                                                 np.zeros(2, np.uint32), t),
     "output_arr has 2 elements but indices has 3 elements"),
    ("2d-row-outside", lambda p, t: p.parallel_subset_2d_native(np.zeros((4, 2), np.uint32),
                                                                np.array([3, 4], np.int64),
                                                                np.zeros((2, 2), np.uint32), t),
     "indices[1] = 4 is outside input_arr of 4 rows"),
    ("2d-output-rows", lambda p, t: p.parallel_subset_2d_native(np.zeros((4, 2), np.uint32),
                                                                np.array([3, 0], np.int64),
                                                                np.zeros((1, 2), np.uint32), t),
     "output_arr has 1 row but indices has 2 elements"),
    ("2d-output-columns", lambda p, t: p.parallel_subset_2d_native(np.zeros((4, 3), np.uint64),
                                                                   np.array([3, 0], np.int32),
                                                                   np.zeros((2, 2), np.uint64), t),
     "output_arr has 2 columns but input_arr has 3"),
]


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("call, message", [pytest.param(*c[1:], id=c[0]) for c in ERRORS])
def test_bad_indices_and_outputs_are_refused(parops, call, message, num_threads):
    with pytest.raises(ValueError, match=exactly(message)):
        call(parops, num_threads)


def test_the_first_bad_index_is_reported_whatever_the_team(parops):
    source = np.arange(100, dtype=np.uint32)
    indices = np.arange(1000) % 100
    indices[[300, 700, 999]] = [-5, 100, 1000]
    for t in (1, 2, 3, 8):
        with pytest.raises(ValueError, match=r"^indices\[300\] = -5 is outside input_arr of 100 elements$"):
            parops.parallel_subset_1d_native(source, indices, np.zeros(1000, np.uint32), t)


def test_an_index_outside_is_never_read(level, run_python):
    # The source ends where an unreadable page begins: one element past it
    # would crash the interpreter.
    done = run_python(f"""
        import ctypes, importlib
        import numpy as np
        import capi
        parops = importlib.import_module("pelma.{level}.parops")
        address = capi.guarded_copy(np.arange(4, dtype=np.uint32))
        source = np.ctypeslib.as_array((ctypes.c_uint32 * 4).from_address(address))
        for t in (1, 2):
            try:
                parops.parallel_subset_1d_native(source, np.array([3, 4, 0], np.int32), np.zeros(3, np.uint32), t)
            except ValueError as e:
                print(e)
        rows = source.reshape(2, 2)
        try:
            parops.parallel_subset_2d_native(rows, np.array([2], np.int32), np.zeros((1, 2), np.uint32), 2)
        except ValueError as e:
            print(e)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["indices[1] = 4 is outside input_arr of 4 elements"] * 2 + [
        "indices[0] = 2 is outside input_arr of 2 rows"]


@pytest.mark.binding
@pytest.mark.parametrize("call, exc, message", [
    (lambda p: p.parallel_subset_1d_native(np.arange(3, dtype=np.int32), np.zeros(1, np.int32),
                                           np.zeros(1, np.int32), 1),
     TypeError, "Function call with ambiguous argument types"),
    (lambda p: p.parallel_subset_1d_native(np.arange(3, dtype=np.float32), np.zeros(1, np.float32),
                                           np.zeros(1, np.uint32), 1),
     TypeError, "No matching signature found"),
    (lambda p: p.parallel_subset_2d_native(np.arange(3, dtype=np.uint32), np.zeros(1, np.int32),
                                           np.zeros((1, 3), np.uint32), 1),
     TypeError, "Function call with ambiguous argument types"),
    (lambda p: p.parallel_subset_1d_native(np.arange(3, dtype=np.uint32), np.zeros(1, np.int32),
                                           np.zeros(1, np.uint64), 1),
     ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long'"),
])
def test_argument_errors(parops, call, exc, message):
    with pytest.raises(exc, match=exactly(message)):
        call(parops)


@pytest.mark.parametrize("function", ["parallel_subset_1d_native", "parallel_subset_2d_native"])
def test_more_indices_than_a_32_bit_count_are_refused(parops, function):
    # 2**32 indices on zero pages (16 GiB of address space, nothing touched):
    # a 32-bit counter would process none of them and report success.
    try:
        indices = np.zeros(2**32, np.int32)
    except MemoryError:
        pytest.skip("no address space for 2**32 indices")
    source = np.zeros((1, 1) if function.endswith("2d_native") else 1, np.uint32)
    with pytest.raises(ValueError, match="^indices has 4,294,967,296 elements; at most 4,294,967,295 are "
                                         "gathered in one call$"):
        getattr(parops, function)(source, indices, np.zeros_like(source), 2)


# --- rows of a CSR matrix ----------------------------------------------------

def take_rows(parops, m, rows, num_threads, word):
    total = int(sum(m.indptr[r + 1] - m.indptr[r] for r in rows))
    index = m.indptr.dtype
    out = np.full(total, 7, word), np.full(total, 7, index), np.full(len(rows) + 1, 7, index)
    assert parops.csr_take_rows(m.data.view(word), m.indices, m.indptr, np.asarray(rows, index), *out,
                                num_threads) is None
    return out


@pytest.mark.parametrize("num_threads", [1, 3, 64])
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("word", [np.uint32, np.uint64])
def test_csr_take_rows_matches_scipy(parops, word, index, num_threads):
    rng = np.random.default_rng(2)
    m = sp.random(500, 40, density=0.2, format="csr", random_state=3, dtype=np.float64)
    m = sp.csr_matrix((rng.integers(0, 1000, m.nnz).astype(word), m.indices.astype(index), m.indptr.astype(index)),
                      shape=m.shape)
    for rows in ([], [7], rng.integers(0, 500, 1000), np.arange(500)[::-1]):
        data, indices, indptr = take_rows(parops, m, rows, num_threads, word)
        expected = m[np.asarray(rows, np.int64)]
        assert np.array_equal(indptr, expected.indptr)
        assert np.array_equal(indices, expected.indices) and np.array_equal(data, expected.data)


def test_csr_take_rows_refuses_what_it_cannot_read_or_write(parops):
    m = sp.csr_matrix(np.array([[1, 0, 2], [0, 0, 3], [4, 5, 6]], np.uint32))
    indptr = m.indptr.astype(np.int32)
    indices = m.indices.astype(np.int32)
    out = np.empty(6, np.uint32), np.empty(6, np.int32), np.empty(4, np.int32)
    with pytest.raises(ValueError, match=r"^rows\[2\] = 3 is outside the 3 rows of indptr$"):
        parops.csr_take_rows(m.data, indices, indptr, np.array([0, 1, 3], np.int32), *out, 2)
    with pytest.raises(ValueError, match=r"^rows\[0\] = -1 is outside"):
        parops.csr_take_rows(m.data, indices, indptr, np.array([-1], np.int32), *out, 1)
    bad = np.array([0, 2, 9, 6], np.int32)  # row 1 spans 2 to 9, beyond the 6 entries
    with pytest.raises(ValueError, match=r"^rows\[1\] picks row 1, which spans positions 2 to 9, not within data "
                                         r"and indices of 6 entries$"):
        parops.csr_take_rows(m.data, indices, bad, np.array([0, 1], np.int32), *out, 2)
    with pytest.raises(ValueError, match=r"^out_data has 2 entries but the picked rows need 6$"):
        parops.csr_take_rows(m.data, indices, indptr, np.array([2, 2], np.int32), out[0][:2], out[1], out[2], 2)
    with pytest.raises(ValueError, match=r"^out_indptr has 2 entries but the picked rows need 3$"):
        parops.csr_take_rows(m.data, indices, indptr, np.array([2, 2], np.int32), out[0], out[1], out[2][:2], 2)
    with pytest.raises(ValueError, match="^indptr has no entries"):
        parops.csr_take_rows(m.data, indices, indptr[:0], np.array([], np.int32), *out, 2)



# --- rows and columns of a CSR matrix at once ----------------------------------

DROPPED = 0xFFFFFFFF


def column_table(num_columns, kept):
    table = np.full(num_columns, DROPPED, np.uint32)
    table[kept] = np.arange(len(kept))
    return table


@pytest.mark.parametrize("num_threads", [1, 3, 64])
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("word", [np.uint32, np.uint64])
def test_csr_take_entries_matches_scipy(parops, word, index, num_threads):
    rng = np.random.default_rng(4)
    m = sp.random(500, 40, density=0.2, format="csr", random_state=5, dtype=np.float64)
    m = sp.csr_matrix((rng.integers(0, 1000, m.nnz).astype(word), m.indices, m.indptr), shape=m.shape)
    for rows, kept in [([], [3]), ([7], []), (rng.integers(0, 500, 1000), np.sort(rng.choice(40, 17, replace=False))),
                       (np.arange(500)[::-1], np.arange(40)), (np.arange(500), [39]), (np.arange(500), [0, 1, 2])]:
        rows = np.ascontiguousarray(rows, index)
        data, indices, indptr = parops.csr_take_entries(m.data, m.indices.astype(index), m.indptr.astype(index),
                                                        rows, column_table(40, kept), num_threads)
        expected = m[rows.astype(np.int64)][:, np.asarray(kept, np.int64)]
        assert data.dtype == word and indices.dtype == index and indptr.dtype == index
        assert np.array_equal(indptr, expected.indptr)
        assert np.array_equal(indices, expected.indices) and np.array_equal(data, expected.data)


def test_csr_take_entries_numbers_columns_by_the_table_in_stored_order(parops):
    # columns 2 and 0 kept as 0 and 1: each row's entries stay in stored order
    m = sp.csr_matrix(np.array([[1, 0, 2], [0, 0, 3], [4, 5, 6]], np.uint32))
    data, indices, indptr = parops.csr_take_entries(m.data, m.indices, m.indptr, np.array([2, 0], np.int32),
                                                    np.array([1, DROPPED, 0], np.uint32), 2)
    assert data.tolist() == [4, 6, 1, 2] and indices.tolist() == [1, 0, 1, 0] and indptr.tolist() == [0, 2, 4]


def test_csr_take_entries_refuses_what_it_cannot_read(parops):
    m = sp.csr_matrix(np.array([[1, 0, 2], [0, 0, 3], [4, 5, 6]], np.uint32))
    indptr, indices = m.indptr.astype(np.int32), m.indices.astype(np.int32)
    table = np.arange(3, dtype=np.uint32)
    with pytest.raises(ValueError, match=r"^rows\[2\] = 3 is outside the 3 rows of indptr$"):
        parops.csr_take_entries(m.data, indices, indptr, np.array([0, 1, 3], np.int32), table, 2)
    bad = np.array([0, 2, 9, 6], np.int32)  # row 1 spans 2 to 9, beyond the 6 entries
    with pytest.raises(ValueError, match=r"^rows\[1\] picks row 1, which spans positions 2 to 9, not within data "
                                         r"and indices of 6 entries$"):
        parops.csr_take_entries(m.data, indices, bad, np.array([0, 1], np.int32), table, 2)
    outside = indices.copy()
    outside[4] = 3  # row 2's second entry names a fourth column
    with pytest.raises(ValueError, match=r"^matrix has a column index outside \[0, 3\): indices\[4\] = 3$"):
        parops.csr_take_entries(m.data, outside, indptr, np.array([0, 2, 1], np.int32), table, 2)
    with pytest.raises(ValueError, match=r"^matrix has a column index outside \[0, 2\): indices\[1\] = 2$"):
        parops.csr_take_entries(m.data, indices, indptr, np.array([0], np.int32), table[:2], 1)
    with pytest.raises(ValueError, match="^indptr has no entries"):
        parops.csr_take_entries(m.data, indices, indptr[:0], np.array([], np.int32), table, 2)
