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

from robust_support import Fenced

EXAMPLES = int(os.environ.get("PELMA_FUZZ_EXAMPLES", "150"))
fuzz = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
                suppress_health_check=list(HealthCheck))

# What the calling conventions and the kernels may raise for bad arguments.
ALLOWED = (TypeError, ValueError, OverflowError, BufferError)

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
        [2**32 - 1, 2**32, 2**64, -(2**63), 1.7, "2", None, np.int64(3), np.uint8(2), float("nan")]))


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
