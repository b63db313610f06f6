"""Argument fuzzing: every Python-callable function is called with random right
and wrong arguments (element types, ranks, byte order, strided and read-only
arrays, None, lists, huge and negative integers, mismatched lengths,
out-of-range labels and indices).  A call may only raise one of the exceptions
of the calling conventions or of the function, or return a result equal to a
NumPy model; outputs sit between guard bytes that must never change.

PELMA_FUZZ_EXAMPLES sets the number of examples per test (default 150)."""
import importlib
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from support import Fenced

EXAMPLES = int(os.environ.get("PELMA_FUZZ_EXAMPLES", "150"))
# Casts of random values to narrower types overflow on purpose.
pytestmark = [pytest.mark.filterwarnings("ignore::RuntimeWarning"), pytest.mark.sanitize]
fuzz = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
                suppress_health_check=list(HealthCheck))

# What the calling conventions and the kernels may raise for bad arguments
# (IndexError: an empty list or row pointer indexed; AttributeError: a
# csr_hstack part without one of its arrays).  Not MemoryError: scratch grows
# with the work, never with num_threads, so even 2**32 - 1 threads on these
# small inputs must give the result.
ALLOWED = (TypeError, ValueError, OverflowError, BufferError, IndexError, AttributeError)

INTEGER = [np.int32, np.uint32, np.int64, np.uint64]
NUMERIC = INTEGER + [np.float32, np.float64]
WRONG = [np.int8, np.uint8, np.int16, np.uint16, np.bool_, np.float16, np.complex64, ">i4", ">u8", ">f8"]


def module(level, name):
    return importlib.import_module(f"pelma.{level}.{name}")


# ---------------------------------------------------------------------------
# Strategies


@st.composite
def values(draw, dtype, size, low=None, high=None):
    """`size` values of `dtype` (NumPy's own limits when low/high are None)."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        low = info.min if low is None else max(low, info.min)
        high = info.max if high is None else min(high, info.max)
        items = draw(st.lists(st.integers(low, high), min_size=size, max_size=size))
        return np.array(items, dtype=dtype)
    if dtype.kind == "f":
        items = draw(st.lists(st.floats(-1e6, 1e6, width=32), min_size=size, max_size=size))
        return np.array(items, dtype=dtype)
    return np.zeros(size, dtype)


@st.composite
def mangled(draw, array):
    """`array` as given, or turned into something its parameter may refuse."""
    how = draw(st.sampled_from(["as-is"] * 6 + ["strided", "read-only", "2-d", "0-d", "list", "None", "bytes",
                                                "int", "str", "other-dtype", "byte-swapped"]))
    if how == "as-is":
        return array
    if how == "strided":
        doubled = np.repeat(array, 2)
        return doubled[::2]
    if how == "read-only":
        copy = array.copy()
        copy.flags.writeable = False
        return copy
    if how == "2-d":
        return array.reshape(1, -1).copy()
    if how == "0-d":
        return np.array(array[0] if array.size else 0, array.dtype)
    if how == "list":
        return array.tolist()
    if how == "None":
        return None
    if how == "bytes":
        return array.tobytes()
    if how == "int":
        return draw(st.integers(-5, 5))
    if how == "str":
        return "labels"
    if how == "other-dtype":
        return array.astype(draw(st.sampled_from(WRONG + NUMERIC)))
    return array.astype(array.dtype.newbyteorder())


def count_argument():
    return st.one_of(st.integers(0, 4), st.integers(0, 4), st.integers(-3, 40), st.sampled_from(
        [2**32 - 1, 2**31, 2**32, 2**64, -(2**63), 1.7, "2", None, np.int64(3), np.uint8(2), float("nan")]))


def output(draw, size, dtype, rank=1):
    """A fenced output of `size` elements (a matrix row-count by `size` when
    rank is 2), or something else that its parameter may refuse."""
    kind = draw(st.sampled_from(["right"] * 5 + ["other-dtype", "read-only", "strided", "None", "2-d"]))
    if kind == "None":
        return None, None
    if kind == "other-dtype":
        dtype = draw(st.sampled_from(WRONG + NUMERIC))
    shape = size if rank == 1 else size
    fenced = Fenced(shape, dtype, fill=0)
    array = fenced.array
    if kind == "read-only":
        array.flags.writeable = False
    elif kind == "strided":
        array = array[::2]
    elif kind == "2-d":
        array = array.reshape((1,) + array.shape) if rank == 1 else array.reshape(-1)
    return fenced, array


def call_or_refuse(call):
    """Runs `call`; returns (True, result) or (False, exception) for an allowed
    exception.  Outcomes are reported to --hypothesis-show-statistics."""
    try:
        result = call()
    except ALLOWED as error:
        event(f"raised {type(error).__name__}")
        return False, error
    event("returned")
    return True, result


# ---------------------------------------------------------------------------
# Counting


@st.composite
def counting_case(draw, weighted):
    label_type = draw(st.sampled_from(INTEGER))
    n = draw(st.integers(0, 300))
    bins = draw(st.integers(0, 40))
    out_of_range = draw(st.booleans()) and draw(st.booleans())
    low, high = (None, None) if out_of_range else (0, max(bins - 1, 0))
    arr = draw(values(label_type, n, low, high))
    weight_type = draw(st.sampled_from(NUMERIC)) if weighted else np.uint32
    weights = draw(values(weight_type, n + draw(st.sampled_from([0, 0, 0, -1, 3])) if n else 0, -1000, 1000))
    fenced, counts = output(draw, bins, weight_type)
    return dict(arr=draw(mangled(arr)), weights=draw(mangled(weights)) if weighted else None, counts=counts,
                fenced=fenced, num_threads=draw(count_argument()), keywords=draw(st.booleans()))


def counting_model(arr, weights, counts):
    """What counts must hold, or None when the call must not succeed."""
    if not isinstance(arr, np.ndarray) and arr is not None:
        return None
    labels = np.zeros(0, np.int64) if arr is None else np.asarray(arr)
    if labels.size and (labels.astype(np.float64).min() < 0 or labels.astype(np.float64).max() >= len(counts)):
        return None
    labels = labels.astype(np.int64)
    expected = np.zeros(len(counts), counts.dtype)
    if weights is None:
        np.add.at(expected, labels, np.ones(labels.size, counts.dtype))
    else:
        w = np.asarray(weights)[:labels.size]
        if counts.dtype.kind == "f":
            exact = np.zeros(len(counts), np.float64)
            np.add.at(exact, labels, w.astype(np.float64))
            return exact
        np.add.at(expected, labels, w.astype(counts.dtype))
    return expected


@pytest.mark.parametrize("weighted", [False, True], ids=["bin_count", "weighted_bin_count"])
def test_counting_with_random_arguments(level, weighted):
    parops = module(level, "parops")
    function = parops.weighted_bin_count if weighted else parops.bin_count

    @fuzz
    @given(case=counting_case(weighted))
    def check(case):
        args = [case["arr"]] + ([case["weights"]] if weighted else []) + [case["counts"], case["num_threads"]]
        names = ["arr"] + (["weights"] if weighted else []) + ["counts", "num_threads"]
        if case["keywords"]:
            call = lambda: function(**dict(zip(names, args)))
        else:
            call = lambda: function(*args)
        with np.errstate(all="ignore"):
            ok, result = call_or_refuse(call)
        if case["fenced"] is not None:
            assert case["fenced"].intact(), "a write outside the output"
        if not ok:
            return
        assert result is None
        counts = case["counts"]
        expected = counting_model(case["arr"], case["weights"] if weighted else None,
                                  counts if counts is not None else np.zeros(0, np.uint32))
        assert expected is not None, "a call that should have been refused succeeded"
        if counts is None:
            return
        if counts.dtype.kind == "f":
            scale = np.abs(np.asarray(case["weights"], np.float64)).sum() + 1
            assert np.allclose(counts, expected, rtol=0, atol=scale * 1e-6)
        else:
            assert np.array_equal(counts, expected)

    check()


# ---------------------------------------------------------------------------
# Clustering


@st.composite
def graph_case(draw):
    n = draw(st.integers(0, 30))
    index_type = draw(st.sampled_from([np.int32, np.int64]))
    edges = draw(st.lists(st.tuples(st.integers(0, max(n - 1, 0)), st.integers(0, max(n - 1, 0))), max_size=60))
    edges = [(u, v) for u, v in edges if u != v]
    dense = np.zeros((n, n), np.float32)
    for u, v in edges:
        dense[u, v] = dense[v, u] = draw(st.sampled_from([1.0, 0.5, 2.0, 1e-3]))
    rows, cols = np.nonzero(dense)
    indptr = np.zeros(n + 1, np.int64)
    np.add.at(indptr, rows + 1, 1)
    indptr = np.cumsum(indptr).astype(index_type)
    indices = cols.astype(index_type)
    data = dense[rows, cols]
    damage = draw(st.sampled_from(["none"] * 5 + ["indptr", "indices", "data-short", "indices-short"]))
    if damage == "indptr" and indptr.size:
        indptr[draw(st.integers(0, indptr.size - 1))] = draw(st.integers(-5, len(indices) + 5))
    elif damage == "indices" and indices.size:
        indices[draw(st.integers(0, indices.size - 1))] = draw(st.sampled_from([-1, n, n + 7, -(2**31)]))
    elif damage == "data-short" and data.size:
        data = data[:-1].copy()
    elif damage == "indices-short" and indices.size:
        indices = indices[:-1].copy()
    k = draw(st.integers(0, 4))
    table_rows = n if draw(st.booleans()) else draw(st.integers(0, n + 2))
    neighbors = draw(values(np.uint32, table_rows * k, 0, n + 1)).reshape(table_rows, k)
    return dict(n=n, data=data, indices=indices, indptr=indptr, damaged=damage != "none",
                neighbors=draw(st.sampled_from([neighbors] * 4 + [None])),
                resolution=draw(st.sampled_from([0.1, 0.5, 1.0, 1.0, 2.0, 10.0])),
                min_cluster_size=draw(st.sampled_from([0, 1, 2, 3, 5, 2**32 - 1])),
                seed=draw(st.sampled_from([0, 1, 2**64 - 1, 12345])))


def check_labels(labels, found, min_cluster_size):
    """Labels below the count; with a minimum size of at least 1 every label
    from 0 to found - 1 is used (size 0 keeps the raw label values)."""
    if labels.size:
        assert labels.max() < found
    if min_cluster_size >= 1:
        assert len(np.unique(labels)) == found


def test_leiden_with_random_arguments(level):
    leiden = module(level, "leiden")

    @fuzz
    @given(case=graph_case(), cells=st.sampled_from([0, 0, 0, -1, 1]))
    def check(case, cells):
        n = case["n"]
        fenced = Fenced(max(n + cells, 0), np.uint32, fill=0xFFFFFFFF)
        call = lambda: leiden.leiden(case["data"], case["indices"], case["indptr"], case["neighbors"],
                                     fenced.array, case["resolution"], case["min_cluster_size"], case["seed"],
                                     False)
        ok, result = call_or_refuse(call)
        assert fenced.intact(), "a write outside final_communities"
        if not ok:
            return
        found, too_large, self_neighbors = result
        assert cells == 0, "final_communities of the wrong length was accepted"
        if not (too_large or self_neighbors):
            check_labels(fenced.array, found, case["min_cluster_size"])

    check()


def test_leiden_multiresolution_rows_equal_single_runs(level):
    leiden = module(level, "leiden")

    @fuzz
    @given(case=graph_case(), resolutions=st.lists(st.sampled_from([0.25, 0.5, 1.0, 2.0, 8.0]), max_size=4),
           num_threads=count_argument(), short=st.sampled_from([0, 0, 0, 1]))
    def check(case, resolutions, num_threads, short):
        n, R = case["n"], len(resolutions)
        rows = Fenced((max(R - short, 0), n), np.uint32, fill=0xFFFFFFFF)
        found = Fenced(R, np.uint32, fill=0xFFFFFFFF)
        res = np.array(resolutions, np.float32)
        ok, result = call_or_refuse(lambda: leiden.leiden_multiresolution(
            case["data"], case["indices"], case["indptr"], case["neighbors"], rows.array, found.array, res,
            case["min_cluster_size"], case["seed"], num_threads))
        assert rows.intact() and found.intact(), "a write outside the outputs"
        if not ok:
            return
        assert short == 0 or R == 0
        too_large, self_neighbors = result
        if too_large or self_neighbors:
            return
        for r, resolution in enumerate(res):
            single = np.empty(n, np.uint32)
            got = leiden.leiden(case["data"], case["indices"], case["indptr"], case["neighbors"], single,
                                float(resolution), case["min_cluster_size"], case["seed"], False)
            assert got == (found.array[r], False, False)
            assert np.array_equal(rows.array[r], single)

    check()


# ---------------------------------------------------------------------------
# Row counts, thresholds, gathers, concatenation and stacking


@st.composite
def indptr_values(draw, dtype):
    """A row pointer: usually valid (from 0, non-decreasing), sometimes not."""
    lengths = draw(st.lists(st.integers(0, 6), max_size=12))
    indptr = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)]).astype(dtype)
    if draw(st.integers(0, 4)) == 0 and indptr.size:
        indptr[draw(st.integers(0, indptr.size - 1))] = draw(st.sampled_from([-1, 1000, -(2**31), 2**31 - 1]))
    return indptr


def valid_indptr(indptr):
    return (isinstance(indptr, np.ndarray) and indptr.ndim == 1 and indptr.size >= 1 and indptr[0] == 0
            and bool(np.all(np.diff(indptr.astype(np.int64)) >= 0)))


def fenced_output(draw, size, dtype, rank=1, cols=0):
    """A fenced output with a length that is right, short, long or empty."""
    delta = draw(st.sampled_from([0, 0, 0, -1, 1]))
    n = max(size + delta, 0)
    shape = n if rank == 1 else (n, cols)
    kind = draw(st.sampled_from([dtype] * 6 + [np.int8, np.float64, np.uint64]))
    fenced = Fenced(shape, kind, fill=0)
    return fenced, fenced.array, delta == 0 and np.dtype(kind) == np.dtype(dtype)


def check_call(call, fences):
    with np.errstate(all="ignore"):
        ok, result = call_or_refuse(call)
    for fence in fences:
        assert fence.intact(), "a write outside an output"
    return ok, result


def test_getnnz_csr_with_random_arguments(level):
    parops = module(level, "parops")

    @fuzz
    @given(data=st.data(), index=st.sampled_from([np.int32, np.int64]), threads=count_argument())
    def check(data, index, threads):
        indptr = data.draw(mangled(data.draw(indptr_values(index))))
        rows = len(indptr) - 1 if isinstance(indptr, np.ndarray) and indptr.ndim == 1 else 0
        fence, out, right = fenced_output(data.draw, max(rows, 0), np.uint32)
        ok, _ = check_call(lambda: parops.getnnz_csr(indptr, out, threads), [fence])
        if ok and right and valid_indptr(indptr) and isinstance(threads, int) and threads >= 0:
            assert out.tolist() == np.diff(indptr.astype(np.int64)).tolist()

    check()


def test_greater_than_or_equal_with_random_arguments(level):
    parops = module(level, "parops")

    @fuzz
    @given(data=st.data(), dtype=st.sampled_from(INTEGER), threads=count_argument())
    def check(data, dtype, threads):
        nnz = data.draw(values(dtype, data.draw(st.integers(0, 200))))
        threshold = data.draw(st.one_of(st.integers(-5, 300), st.sampled_from([2**64, -(2**63) - 1, 1.5, "x"])))
        fence, out, right = fenced_output(data.draw, nnz.size, np.uint8)
        arr = data.draw(mangled(nnz))
        ok, _ = check_call(lambda: parops.greater_than_or_equal(arr, threshold, out, threads), [fence])
        if ok and right and arr is nnz and isinstance(threshold, int):
            assert out.tolist() == (nnz.astype(object) >= threshold).astype(np.uint8).tolist()

    check()


def test_has_all_zero_columns_with_random_arguments(level):
    parops = module(level, "parops")

    @fuzz
    @given(data=st.data(), dtype=st.sampled_from(NUMERIC), rows=st.integers(0, 20), cols=st.integers(0, 20))
    def check(data, dtype, rows, cols):
        X = data.draw(values(dtype, rows * cols, 0, 2)).reshape(rows, cols)
        arg = data.draw(st.sampled_from([X, X, X, X.T, X.reshape(-1), None, X.tolist()]))
        ok, result = check_call(lambda: parops.has_all_zero_columns(arg), [])
        if ok and arg is X:
            assert result is bool(cols > 0 and (X == 0).all(axis=0).any())

    check()


@pytest.mark.parametrize("rank", [1, 2])
def test_parallel_subset_with_random_arguments(level, rank):
    parops = module(level, "parops")
    function = parops.parallel_subset_1d_native if rank == 1 else parops.parallel_subset_2d_native

    @fuzz
    @given(data=st.data(), value=st.sampled_from([np.uint32, np.uint64]), index=st.sampled_from(INTEGER),
           threads=count_argument())
    def check(data, value, index, threads):
        rows, cols = data.draw(st.integers(0, 30)), data.draw(st.integers(1, 4))
        source = data.draw(values(value, rows * cols))
        source = source if rank == 1 else source.reshape(rows, cols)
        source_rows = rows if rank == 2 else rows * cols
        picks = data.draw(st.integers(0, 40))
        in_range = data.draw(st.booleans()) or data.draw(st.booleans())
        indices = data.draw(values(index, picks, 0 if in_range else None,
                                   max(source_rows - 1, 0) if in_range else None))
        fence, out, right = fenced_output(data.draw, picks, value, rank, cols)
        src, idx = data.draw(mangled(source)) if rank == 1 else source, data.draw(mangled(indices))
        ok, _ = check_call(lambda: function(src, idx, out, threads), [fence])
        if ok and right and src is source and idx is indices:
            assert source_rows > 0 or picks == 0
            assert np.array_equal(out, source[indices.astype(np.int64)]), "gather differs from numpy"

    check()


def test_neighbour_functions_with_random_arguments(level):
    """knn_search on small point sets with many ties (integer coordinates,
    zero columns): the result equals the brute-force reference in double
    precision, ties to the smaller index; umap_memberships and gauss_weights
    on the tables it writes, or on mangled ones."""
    parops = module(level, "parops")

    @fuzz
    @given(data=st.data(), threads=count_argument(), cosine=st.booleans())
    def check(data, threads, cosine):
        n, d = data.draw(st.integers(0, 40)), data.draw(st.integers(0, 4))
        points = data.draw(values(np.int32, n * d, -3, 3)).astype(np.float32).reshape(n, d)
        k = data.draw(st.integers(0, max(n, 1)))
        given_points = data.draw(st.sampled_from([points] * 6 + [points.T, points.astype(np.float64), None,
                                                                  points.reshape(-1)]))
        ids_fence, ids, ids_right = fenced_output(data.draw, n, np.int32, 2, k)
        dist_fence, dist, dist_right = fenced_output(data.draw, n, np.float32, 2, k)
        ok, _ = check_call(lambda: parops.knn_search(given_points, ids, dist, cosine, threads), [ids_fence, dist_fence])
        right = ok and ids_right and dist_right and given_points is points and k < max(n, 1)
        if right and not cosine and k > 0:
            x = points.astype(np.float64)
            squared = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
            np.fill_diagonal(squared, np.inf)
            expected = np.lexsort((np.broadcast_to(np.arange(n), squared.shape), squared), axis=1)[:, :k]
            assert np.array_equal(ids, expected), "neighbours differ from the brute-force reference"
        if not right or k == 0:
            return
        table = np.ascontiguousarray(np.hstack([np.arange(n, dtype=np.int32)[:, None], ids]))
        table_dist = np.ascontiguousarray(np.hstack([np.zeros((n, 1), np.float32), dist]))
        m_fence, members, m_right = fenced_output(data.draw, n, np.float32, 2, k + 1)
        s_fence, sigmas, _ = fenced_output(data.draw, n, np.float32)
        r_fence, rhos, _ = fenced_output(data.draw, n, np.float32)
        check_call(lambda: parops.umap_memberships(table, table_dist, 1.0, members, sigmas, rhos, threads),
                   [m_fence, s_fence, r_fence])
        shifted = ids + data.draw(st.sampled_from([0, 0, 0, n, -n - 1]))
        w_fence, weights, _ = fenced_output(data.draw, n, np.float32, 2, k)
        check_call(lambda: parops.gauss_weights(shifted, dist, weights, sigmas, threads), [w_fence, s_fence])

    check()


def test_concatenations_with_random_arguments(level):
    parops = module(level, "parops")

    @fuzz
    @given(data=st.data(), threads=count_argument())
    def check(data, threads):
        cols = data.draw(st.integers(0, 5))
        dtype = data.draw(st.sampled_from(NUMERIC))
        parts = [data.draw(values(dtype, r * cols)).reshape(r, cols) for r in
                 data.draw(st.lists(st.integers(0, 8), max_size=5))]
        chosen = [data.draw(st.sampled_from([p] * 6 + [p.T, p.astype(np.float16), None, p.tolist(), p[:, :0]]))
                  for p in parts]
        arrays = data.draw(st.sampled_from([chosen] * 4 + [tuple(chosen), None]))
        ok, result = check_call(lambda: parops.concatenate_dense(arrays, threads), [])
        if ok and isinstance(arrays, list) and arrays and all(a is p for a, p in zip(arrays, parts)):
            assert result.tobytes() == np.concatenate(parts).tobytes()
        indptrs = [data.draw(indptr_values(np.int64)) for _ in range(data.draw(st.integers(0, 4)))]
        for name, dtype in [("concatenate_indptrs_int32", np.int32), ("concatenate_indptrs_int64", np.int64)]:
            given_parts = [p.astype(dtype) for p in indptrs]
            ok, result = check_call(lambda: getattr(parops, name)(given_parts, threads), [])
            if ok and given_parts and all(valid_indptr(p) for p in given_parts):
                expected, total = [0], 0
                for p in given_parts:
                    expected += (p[1:].astype(np.int64) + total).tolist()
                    total += int(p[-1])
                assert result.tolist() == expected

    check()


def test_csr_hstack_with_random_arguments(level):
    import scipy.sparse as sp
    from types import SimpleNamespace
    parops = module(level, "parops")

    @fuzz
    @given(data=st.data(), index=st.sampled_from([np.int32, np.int64]), value=st.sampled_from([np.uint32, np.uint64]),
           threads=count_argument())
    def check(data, index, value, threads):
        rows = data.draw(st.integers(0, 6))
        widths = data.draw(st.lists(st.integers(1, 5), max_size=4))
        mats = [sp.random(rows, w, density=0.4, format="csr", random_state=data.draw(st.integers(0, 99)),
                          dtype=np.float64) for w in widths]
        parts = [SimpleNamespace(data=(m.data * 100).astype(value), indices=m.indices.astype(index),
                                 indptr=m.indptr.astype(index)) for m in mats]
        if parts and data.draw(st.integers(0, 3)) == 0:  # damage one part
            p = data.draw(st.sampled_from(parts))
            what = data.draw(st.sampled_from(["indptr", "indices", "data", "missing"]))
            if what == "missing":
                del p.indptr
            elif getattr(p, what).size:
                target = getattr(p, what)  # the bad value wraps into unsigned dtypes, as C would store it
                target[0] = np.array(data.draw(st.sampled_from([-1, 10**6, 2**31 - 1]))).astype(target.dtype)
        offsets = np.concatenate([[0], np.cumsum(widths)[:-1]]).astype(index) if widths else np.zeros(0, index)
        nnz = sum(m.nnz for m in mats)
        fences = [Fenced(max(nnz + data.draw(st.sampled_from([0, 0, -1, 2])), 0), value),
                  Fenced(max(nnz + data.draw(st.sampled_from([0, 0, -1])), 0), index),
                  Fenced(max(rows + 1 + data.draw(st.sampled_from([0, 0, -1])), 0), index)]
        num_major = data.draw(st.sampled_from([rows, rows, rows + 1, max(rows - 1, 0)]))
        ok, _ = check_call(lambda: parops.csr_hstack(parts, offsets, *[f.array for f in fences], num_major, threads),
                           fences)
        exact = [f.array.size for f in fences] == [nnz, nnz, rows + 1] and num_major == rows
        if ok and exact and mats and all(hasattr(p, "indptr") for p in parts):
            expected = sp.hstack([sp.csr_matrix(((p.data).astype(np.float64), p.indices, p.indptr),
                                                shape=m.shape) for p, m in zip(parts, mats)]).tocsr()
            got = sp.csr_matrix((fences[0].array.astype(np.float64), fences[1].array, fences[2].array),
                                shape=(rows, sum(widths)))
            assert (abs(expected - got)).sum() == 0

    check()


# ---------------------------------------------------------------------------
# The read plan of the hdf5 module


@pytest.fixture(scope="module")
def string_file(tmp_path_factory):
    """A real h5py file of two string datasets, its descriptor and the plan
    arguments pelma.h5read makes for it."""
    import h5py
    from pelma import h5read
    path = tmp_path_factory.mktemp("fuzz") / "strings.h5"
    values = {"a": [f"cell-{i}" * (i % 4) for i in range(50)], "b": ["x", "", "yz" * 30] * 7}
    with h5py.File(path, "w") as f:
        for key, strings in values.items():
            f.create_dataset(key, data=strings, dtype=h5py.string_dtype())
    with h5read.build_plan(path, list(values), num_threads=2) as plan:
        arguments = plan.arguments
    fd = os.open(path, os.O_RDONLY)
    yield fd, arguments, {k: [s.encode() for s in v] for k, v in values.items()}
    os.close(fd)


def test_read_all_datasets_with_random_plans(level, string_file):
    hdf5 = module(level, "hdf5")
    fd, arguments, expected = string_file
    _, _, _, _, _, _, _, offsets, counts, length_size, offset_size, _ = arguments
    allowed = ALLOWED + (EOFError, OSError)

    @fuzz
    @given(data=st.data(), threads=count_argument())
    def check(data, threads):
        vlen_offsets = offsets.copy()
        vlen_counts = counts.copy()
        damage = data.draw(st.sampled_from(["none"] * 4 + ["offset", "count", "sizes", "fd", "lists", "arrays"]))
        descriptor, lengths, large = fd, (length_size, offset_size), []
        if damage == "offset":
            vlen_offsets[data.draw(st.integers(0, 1))] = data.draw(st.sampled_from([0, 1, 8, 2**40, 2**64 - 1]))
        elif damage == "count":
            vlen_counts[data.draw(st.integers(0, 1))] = data.draw(st.sampled_from([0, 1, 49, 51, 1000]))
        elif damage == "sizes":
            lengths = (data.draw(st.integers(0, 9)), data.draw(st.integers(0, 9)))
        elif damage == "fd":
            descriptor = data.draw(st.sampled_from([-1, 1_000_000, 2**31, "3", None]))
        elif damage == "lists":
            large = data.draw(st.sampled_from([None, [np.zeros(3)], (np.zeros(3),)]))
        plan = [descriptor, large, EMPTY64(), EMPTY64(), EMPTY64(), EMPTY64(), EMPTY64(), vlen_offsets, vlen_counts,
                *lengths, threads]
        if damage == "arrays":
            i = data.draw(st.integers(2, 8))
            plan[i] = data.draw(mangled(np.asarray(plan[i])))
        try:
            result = hdf5.read_all_datasets(*plan)
        except allowed:
            return
        if damage == "none" and isinstance(threads, int):
            got = [[bytes(d[o[k]:o[k + 1]]) for k in range(len(o) - 1)] for o, d in zip(*result)]
            assert got == [expected["a"], expected["b"]]
        for o, d in zip(*result):
            assert o[0] == 0 and np.all(np.diff(o) >= 0) and o[-1] <= len(d)

    check()


def EMPTY64():
    return np.zeros(0, np.uint64)
