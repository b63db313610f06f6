"""csr_hstack: CSR matrices placed side by side, against scipy.sparse.hstack on
every variant and team size, and the checks on parts and outputs."""
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from support import exactly

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

INDEX_TYPES = [np.int32, np.int64]
VALUE_TYPES = [np.uint32, np.uint64]


def part(data, indices, indptr, index=np.int32, value=np.uint32):
    return SimpleNamespace(data=np.array(data, value), indices=np.array(indices, index),
                           indptr=np.array(indptr, index))


def outputs(nnz, num_major, index=np.int32, value=np.uint32, fill=0xAB):
    return (np.full(nnz, fill, value), np.full(nnz, fill, index), np.full(num_major + 1, fill, index))


def stack(parops, parts, offsets, num_major, num_threads, index=np.int32, value=np.uint32, extra=0):
    nnz = sum(int(p.indptr[num_major] - p.indptr[0]) for p in parts) if parts else 0
    data, indices, indptr = outputs(nnz + extra, num_major, index, value)
    assert parops.csr_hstack(parts, np.array(offsets, index), data, indices, indptr, num_major, num_threads) is None
    return data, indices, indptr


@pytest.mark.parametrize("num_threads", [0, 1, 2, 16])
@pytest.mark.parametrize("offsets", [(0, 2), (9, 2)])  # the first part's indices are never shifted
def test_worked_case(parops, offsets, num_threads):
    parts = [part([5, 6], [0, 1], [0, 1, 2]), part([7, 8], [0, 2], [0, 2, 2])]
    data, indices, indptr = stack(parops, parts, offsets, 2, num_threads)
    assert indptr.tolist() == [0, 3, 4]
    assert indices.tolist() == [0, 2, 4, 1]
    assert data.tolist() == [5, 7, 8, 6]


@pytest.mark.parametrize("num_threads", [1, 4])
def test_no_rows_writes_only_the_first_pointer(parops, num_threads):
    parts = [part([5], [0], [0, 1])]
    data, indices, indptr = outputs(1, 2)
    parops.csr_hstack(parts, np.zeros(1, np.int32), data, indices, indptr, 0, num_threads)
    assert indptr.tolist() == [0, 0xAB, 0xAB] and data.tolist() == [0xAB] and indices.tolist() == [0xAB]


@pytest.mark.parametrize("num_threads", [1, 4])
def test_no_parts_gives_an_all_zero_row_pointer(parops, num_threads):
    data, indices, indptr = outputs(0, 5)
    parops.csr_hstack([], np.zeros(0, np.int32), data, indices, indptr, 5, num_threads)
    assert indptr.tolist() == [0] * 6


@pytest.mark.parametrize("num_threads", [1, 3])
def test_a_part_with_only_empty_rows_contributes_nothing(parops, num_threads):
    a = part([5, 6], [0, 1], [0, 1, 2])
    empty = part([], [], [0, 0, 0])
    b = part([7, 8], [0, 2], [0, 2, 2])
    with_empty = stack(parops, [a, empty, b], (0, 2, 2), 2, num_threads)
    without = stack(parops, [a, b], (0, 2), 2, num_threads)
    assert all(np.array_equal(x, y) for x, y in zip(with_empty, without))


def random_csr(rng, rows, cols, density, index, value, offset_start=0):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda n: rng.integers(0, 2**31, n))
    m.data = m.data.astype(value)
    # start the row pointer at a non-zero position inside larger arrays
    data = np.concatenate([np.full(offset_start, 7, value), m.data])
    indices = np.concatenate([np.full(offset_start, 7, index), m.indices.astype(index)])
    indptr = (m.indptr + offset_start).astype(index)
    return m, SimpleNamespace(data=data, indices=indices, indptr=indptr)


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("value", VALUE_TYPES)
@pytest.mark.parametrize("index", INDEX_TYPES)
def test_matches_scipy(parops, index, value, num_threads):
    rng = np.random.default_rng(3)
    rows = 1000
    widths = [50, 1, 300, 0, 77]
    pairs = [random_csr(rng, rows, w, d, index, value, offset_start=s)
             for w, d, s in zip(widths, [0.1, 0.5, 0.02, 0.0, 0.3], [0, 3, 0, 0, 11])]
    offsets = np.concatenate([[0], np.cumsum(widths)[:-1]])
    data, indices, indptr = stack(parops, [p for _, p in pairs], offsets, rows, num_threads, index, value)
    expected = sp.hstack([m for m, _ in pairs], format="csr")
    got = sp.csr_matrix((data, indices, indptr), shape=expected.shape)
    assert (got != expected).nnz == 0
    assert np.array_equal(indptr, expected.indptr)
    # within a row: part 0's entries, then part 1's, ... each in its own order
    for r in rng.integers(0, rows, 20):
        cols = indices[indptr[r]:indptr[r + 1]]
        assert np.array_equal(np.sort(cols), np.sort(expected.indices[expected.indptr[r]:expected.indptr[r + 1]]))
        assert (np.diff(np.searchsorted(offsets, cols, side="right")) >= 0).all()


def test_team_sizes_give_identical_outputs(parops):
    rng = np.random.default_rng(4)
    parts = [random_csr(rng, 5000, 40, 0.2, np.int64, np.uint64)[1] for _ in range(3)]
    results = [stack(parops, parts, (0, 40, 80), 5000, t, np.int64, np.uint64) for t in (1, 2, 3, 16)]
    for r in results[1:]:
        assert all(np.array_equal(x, y) for x, y in zip(results[0], r))


def test_outputs_beyond_the_total_are_untouched(parops):
    parts = [part([5, 6], [0, 1], [0, 1, 2]), part([7, 8], [0, 2], [0, 2, 2])]
    data, indices, indptr = stack(parops, parts, (0, 2), 2, 2, extra=3)
    assert data[4:].tolist() == [0xAB] * 3 and indices[4:].tolist() == [0xAB] * 3


good = part([5, 6], [0, 1], [0, 1, 2])


def call_with(parops, parts, offsets=(0, 2), num_major=2, nnz=None, indptr_size=None, num_threads=1):
    total = 4 if nnz is None else nnz
    data, indices, indptr = outputs(total, num_major if indptr_size is None else indptr_size - 1)
    return parops.csr_hstack(parts, np.array(offsets, np.int32), data, indices, indptr, num_major, num_threads)


ERRORS = [
    ("None", dict(parts=None), TypeError, "object of type 'NoneType' has no len()"),
    ("tuple", dict(parts=(good,)), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    ("no-attribute", dict(parts=[good, 3]), AttributeError, "'int' object has no attribute 'data'"),
    ("not-array", dict(parts=[good, SimpleNamespace(data=[1], indices=good.indices, indptr=good.indptr)]),
     TypeError, "Cannot convert list to numpy.ndarray"),
    ("data-dtype", dict(parts=[good, part([1, 2], [0, 1], [0, 1, 2], value=np.uint64)]), ValueError,
     "arrays[1].data has dtype uint64, expected uint32"),
    ("indices-dtype", dict(parts=[part([1, 2], [0, 1], [0, 1, 2], index=np.int64), good]), ValueError,
     "arrays[0].indices has dtype int64, expected int32"),
    ("indptr-2d", dict(parts=[SimpleNamespace(data=good.data, indices=good.indices,
                                              indptr=good.indptr.reshape(1, 3))]), ValueError,
     "arrays[0].indptr has 2 dimensions, expected 1"),
    ("not-contiguous", dict(parts=[SimpleNamespace(data=np.zeros(8, np.uint32)[::2], indices=good.indices,
                                                   indptr=good.indptr)]), ValueError,
     "arrays[0].data is not C-contiguous"),
    ("indptr-short", dict(parts=[good, part([1], [0], [0, 1])]), ValueError,
     "arrays[1].indptr has 2 entries but num_major = 2 needs 3"),
    ("indptr-negative", dict(parts=[good, part([1, 2], [0, 1], [-1, 0, 1])]), ValueError,
     "arrays[1].indptr[0] = -1 is negative"),
    ("data-short", dict(parts=[good, SimpleNamespace(data=np.zeros(1, np.uint32), indices=good.indices,
                                                     indptr=good.indptr)]), ValueError,
     "arrays[1].data has 1 entry but arrays[1].indptr[2] = 2"),
    ("indices-short", dict(parts=[SimpleNamespace(data=good.data, indices=np.zeros(1, np.int32),
                                                  indptr=good.indptr), good]), ValueError,
     "arrays[0].indices has 1 entry but arrays[0].indptr[2] = 2"),
    ("offsets-short", dict(parts=[good, good], offsets=(0,)), ValueError,
     "offsets has 1 entry but arrays holds 2 matrices"),
    ("indptr-out-short", dict(parts=[good, good], indptr_size=2), ValueError,
     "indptr has 2 entries but num_major = 2 needs 3"),
    ("data-out-short", dict(parts=[good, good], nnz=3), ValueError,
     "data has 3 entries but the parts hold 4 stored entries"),
]


@pytest.mark.binding
@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("kwargs, exc, message", [pytest.param(*c[1:], id=c[0]) for c in ERRORS])
def test_bad_arguments_are_refused_before_anything_is_written(parops, kwargs, exc, message, num_threads):
    kwargs = dict(kwargs)
    parts = kwargs.pop("parts")
    with pytest.raises(exc, match=exactly(message)):
        call_with(parops, parts, num_threads=num_threads, **kwargs)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_outputs_are_checked_before_anything_is_written(parops, num_threads):
    data, indices, indptr = outputs(4, 2)
    small = np.full(3, 0xAB, np.int32)
    with pytest.raises(ValueError, match="^indices has 3 entries but the parts hold 4 stored entries$"):
        parops.csr_hstack([good, good], np.array([0, 2], np.int32), data, small, indptr, 2, num_threads)
    assert (data == 0xAB).all() and (indptr == 0xAB).all()


@pytest.mark.parametrize("num_threads", [1, 2, 3])
def test_a_decreasing_row_pointer_is_reported(parops, num_threads):
    # Found in the counting pass: the message names the part and the row, and
    # nothing is read outside the parts' arrays.
    rows = 50
    ok = part(np.arange(rows), np.zeros(rows), np.arange(rows + 1))
    bad_indptr = np.arange(rows + 1)
    bad_indptr[31] = 40  # rows 30 and 31 overlap: 30 -> 40 -> 32
    bad = part(np.arange(rows), np.zeros(rows), bad_indptr)
    data, indices, indptr = outputs(2 * rows, rows)
    with pytest.raises(ValueError, match=r"^arrays\[1\]\.indptr decreases at row 31: "
                                         r"indptr\[31\] = 40 > indptr\[32\] = 32$"):
        parops.csr_hstack([ok, bad], np.array([0, 1], np.int32), data, indices, indptr, rows, num_threads)


def test_a_total_beyond_the_index_type_is_refused(parops):
    # Two parts of 2**30 + 1 entries each (zero pages: nothing is touched).
    n = 2**30 + 1
    big = SimpleNamespace(data=np.zeros(n, np.uint32), indices=np.zeros(n, np.int32),
                          indptr=np.array([0, n], np.int32))
    data, indices, indptr = outputs(0, 1)
    with pytest.raises(ValueError, match="^the parts hold 2,147,483,650 stored entries in all; "
                                         "int32 indices reach at most 2,147,483,647$"):
        parops.csr_hstack([big, big], np.array([0, 1], np.int32), data, indices, indptr, 1, 2)


def test_variant_selection(parops):
    data, indices, indptr = outputs(4, 2)
    with pytest.raises(TypeError, match="^Expected at least 7 arguments, got 1$"):
        parops.csr_hstack([good])
    # data without a type matches both value types of the int index type
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        parops.csr_hstack([good], np.array([0], np.int32), data.astype(np.uint16), indices, indptr, 2, 1)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        parops.csr_hstack([good], np.array([0], np.uint32), data.astype(np.uint16), indices, indptr, 2, 1)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'int' but got 'long'$"):
        parops.csr_hstack([good], np.array([0], np.int32), data, indices.astype(np.int64), indptr, 2, 1)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_a_list_changed_during_set_up_is_stacked_as_it_was(parops, num_threads):
    # Reading a part's attributes may run Python code; a part that empties the
    # caller's list must not make the call read beyond it or drop the parts.
    parts = []

    class Emptying:
        indices = good.indices
        indptr = good.indptr

        @property
        def data(self):
            parts.clear()
            return good.data

    parts.extend([Emptying(), part([7, 8], [0, 2], [0, 2, 2])])
    data, indices, indptr = outputs(4, 2)
    parops.csr_hstack(parts, np.array([0, 2], np.int32), data, indices, indptr, 2, num_threads)
    assert parts == []
    assert indptr.tolist() == [0, 3, 4] and indices.tolist() == [0, 2, 4, 1] and data.tolist() == [5, 7, 8, 6]
