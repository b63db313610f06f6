"""bin_count, weighted_bin_count and the C-level bin_count_nogil.

Expected counts come from numpy: numpy.bincount for plain counts, and for
weighted counts a model of the documented summation order built from
numpy.add.at (sequential, in element order, in the weights' own dtype, so
integer sums wrap exactly as the kernels' do): each thread's block of
ceil(n / T) elements is summed separately, then the last thread's sums are
taken first and the others added in thread order.  Float results are
therefore compared bit for bit at every team size.
"""
import re
import sys
import threading
from contextlib import contextmanager

import numpy as np
import pytest

import capi

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

INT_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
WEIGHT_TYPES = INT_TYPES + [np.float32, np.float64]
THREADS = [1, 2, 3]


def ids(types):
    return [np.dtype(t).name for t in types]


def model_sums(arr, weights, num_bins, num_threads, dtype):
    """counts[v] = sum of weights over arr == v, in the kernels' order."""
    arr = np.asarray(arr).astype(np.intp)
    weights = np.asarray(weights, dtype=dtype)
    n = len(arr)
    team = min(n, max(num_threads, 1))

    def block(start, end):
        part = np.zeros(num_bins, dtype=dtype)
        np.add.at(part, arr[start:end], weights[start:end])
        return part

    if team <= 1:
        return block(0, n)
    chunk = -(-n // team)
    parts = [block(t * chunk, min(n, (t + 1) * chunk)) for t in range(team - 1)]
    with np.errstate(over="ignore"):
        out = block((team - 1) * chunk, n)
        for part in parts:
            out = out + part
    return out


def random_labels(rng, n, num_bins, dtype):
    return rng.integers(0, num_bins, size=n).astype(dtype)


def random_weights(rng, n, dtype):
    if np.issubdtype(dtype, np.floating):
        return rng.standard_normal(n).astype(dtype) * dtype(1000)
    info = np.iinfo(dtype)
    # full range: the sums overflow and must wrap like numpy's own arithmetic
    return rng.integers(info.min, info.max, size=n, endpoint=True, dtype=dtype)


def garbage(num_bins, dtype):
    """A counts array holding junk, which every call must overwrite."""
    return np.full(num_bins, 77, dtype=dtype)


# --- agreement with numpy -----------------------------------------------------

@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("num_bins", [1, 37, 50_000])
@pytest.mark.parametrize("dtype", INT_TYPES, ids=ids(INT_TYPES))
def test_bin_count_matches_numpy(parops, dtype, num_bins, num_threads):
    rng = np.random.default_rng(num_bins * 10 + num_threads)
    arr = random_labels(rng, 200_003, num_bins, dtype)
    counts = garbage(num_bins, np.uint32)
    assert parops.bin_count(arr, counts, num_threads) is None
    np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=num_bins))


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("wtype", WEIGHT_TYPES, ids=ids(WEIGHT_TYPES))
@pytest.mark.parametrize("atype", INT_TYPES, ids=ids(INT_TYPES))
def test_weighted_bin_count_matches_numpy(parops, atype, wtype, num_threads):
    rng = np.random.default_rng(num_threads)
    num_bins = 50
    arr = random_labels(rng, 20_011, num_bins, atype)
    weights = random_weights(rng, len(arr), wtype)
    counts = garbage(num_bins, wtype)
    assert parops.weighted_bin_count(arr, weights, counts, num_threads) is None
    np.testing.assert_array_equal(counts, model_sums(arr, weights, num_bins, num_threads, wtype))
    if np.issubdtype(wtype, np.floating):
        reference = np.bincount(arr.astype(np.int64), weights=weights.astype(np.float64), minlength=num_bins)
        np.testing.assert_allclose(counts, reference, rtol=1e-3 if wtype == np.float32 else 1e-10,
                                   atol=1e-2 if wtype == np.float32 else 1e-8)


@pytest.mark.parametrize("wtype", [np.float32, np.float64], ids=["float32", "float64"])
def test_float_sums_follow_the_order_of_the_team(parops, wtype):
    # many small and large terms per bin, so the order of additions shows
    rng = np.random.default_rng(5)
    arr = random_labels(rng, 100_000, 3, np.int32)
    weights = (rng.standard_normal(len(arr)) * 10.0 ** rng.integers(-6, 6, len(arr))).astype(wtype)
    results = {}
    for num_threads in (1, 2, 3, 4, 7):
        counts = garbage(3, wtype)
        parops.weighted_bin_count(arr, weights, counts, num_threads)
        np.testing.assert_array_equal(counts, model_sums(arr, weights, 3, num_threads, wtype))
        results[num_threads] = counts
    for counts in results.values():
        np.testing.assert_allclose(counts, results[1], rtol=1e-3)


# --- small inputs and team sizes ------------------------------------------------

@pytest.mark.parametrize("num_threads", [0, 1, 4])
@pytest.mark.parametrize("arr", [None, np.array([], dtype=np.int32), np.array([], dtype=np.uint64)],
                         ids=["None", "int32", "uint64"])
def test_empty_input_clears_counts(parops, arr, num_threads):
    counts = garbage(5, np.uint32)
    parops.bin_count(arr, counts, num_threads)
    assert counts.tolist() == [0] * 5
    parops.bin_count(arr, None, num_threads)  # no labels and no bins
    # None for both deciding arguments selects "int|int"
    weights, wtype = (None, np.int32) if arr is None else (np.array([], dtype=np.float64), np.float64)
    wcounts = garbage(5, wtype)
    parops.weighted_bin_count(arr, weights, wcounts, num_threads)
    assert wcounts.tolist() == [0] * 5


@pytest.mark.parametrize("arr, num_bins, num_threads", [
    pytest.param([0, 1, 1, 3], 4, 8, id="more-threads-than-labels"),
    pytest.param([0, 1, 2, 3, 0], 6, 4, id="last-thread-range-empty"),
    pytest.param([2], 3, 16, id="single-label"),
    pytest.param([4, 4, 0, 1, 4, 2, 2, 4, 1, 0], 5, 64, id="one-label-per-thread"),
])
@pytest.mark.parametrize("dtype", INT_TYPES, ids=ids(INT_TYPES))
def test_small_inputs_on_large_teams(parops, dtype, arr, num_bins, num_threads):
    arr = np.array(arr, dtype=dtype)
    expected = np.bincount(arr.astype(np.int64), minlength=num_bins).tolist()
    counts = garbage(num_bins, np.uint32)
    parops.bin_count(arr, counts, num_threads)
    assert counts.tolist() == expected
    weights = np.arange(1, len(arr) + 1, dtype=np.float64)
    wcounts = garbage(num_bins, np.float64)
    parops.weighted_bin_count(arr, weights, wcounts, num_threads)
    assert wcounts.tolist() == np.bincount(arr.astype(np.int64), weights=weights, minlength=num_bins).tolist()


def test_zero_threads_behaves_as_one(parops):
    rng = np.random.default_rng(0)
    arr = random_labels(rng, 10_000, 13, np.int64)
    weights = rng.standard_normal(len(arr)).astype(np.float32)
    for num_threads in (0, 1):
        counts = garbage(13, np.uint32)
        parops.bin_count(arr, counts, num_threads)
        np.testing.assert_array_equal(counts, np.bincount(arr, minlength=13))
        wcounts = garbage(13, np.float32)
        parops.weighted_bin_count(arr, weights, wcounts, num_threads)
        np.testing.assert_array_equal(wcounts, model_sums(arr, weights, 13, 1, np.float32))


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("wtype", INT_TYPES, ids=ids(INT_TYPES))
def test_integer_sums_wrap_at_their_width(parops, wtype, num_threads):
    bits = np.iinfo(wtype).bits
    big = (1 << (bits - 2)) + 12345   # three of these pass the signed maximum
    arr = np.array([1, 1, 1, 0], dtype=np.int32)
    weights = np.array([big, big, big, 5], dtype=wtype)
    counts = garbage(2, wtype)
    parops.weighted_bin_count(arr, weights, counts, num_threads)
    wrapped = (3 * big) % (1 << bits)
    if np.issubdtype(wtype, np.signedinteger) and wrapped >= 1 << (bits - 1):
        wrapped -= 1 << bits
    assert counts.tolist() == [5, wrapped]


# --- labels outside the bins --------------------------------------------------

def assert_names_label_and_bins(message, value, num_bins):
    numbers = [int(t.replace(",", "")) for t in re.findall(r"-?\d[\d,]*", message)]
    assert value in numbers, message
    assert num_bins in numbers, message
    if value == num_bins:
        assert numbers.count(value) >= 2, message
    if num_bins >= 1000:
        assert f"{num_bins:,}" in message, "counts are written with thousands separators"


def bad_values(dtype, num_bins):
    info = np.iinfo(dtype)
    values = [num_bins, num_bins + 1, int(info.max)]
    if info.min < 0:
        values += [-1, int(info.min)]
    return values


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("dtype", INT_TYPES, ids=ids(INT_TYPES))
def test_bin_count_rejects_labels_outside_the_bins(parops, dtype, num_threads):
    num_bins = 7
    n = 2000  # long enough for every counting path, short or interleaved
    for value in bad_values(dtype, num_bins):
        for position in (0, 1001, n // 2, n - 1):
            arr = (np.arange(n) % num_bins).astype(dtype)
            arr[position] = value
            counts = garbage(num_bins, np.uint32)
            with pytest.raises(ValueError) as info:
                parops.bin_count(arr, counts, num_threads)
            assert_names_label_and_bins(str(info.value), value, num_bins)


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("atype, wtype", [(np.int32, np.float64), (np.uint64, np.int32), (np.int64, np.float32)])
def test_weighted_bin_count_rejects_labels_outside_the_bins(parops, atype, wtype, num_threads):
    num_bins = 1234
    for value in bad_values(atype, num_bins):
        arr = (np.arange(5000) % num_bins).astype(atype)
        arr[3333] = value
        counts = garbage(num_bins, wtype)
        with pytest.raises(ValueError) as info:
            parops.weighted_bin_count(arr, np.ones(len(arr), dtype=wtype), counts, num_threads)
        assert_names_label_and_bins(str(info.value), value, num_bins)


# --- teams beyond the histograms held at once ---------------------------------
#
# Integer counts are shared out in blocks of 65,536 labels as the threads go;
# float sums claim their T shares, the last share first, into as many
# histograms as the labels fill and the cores run, each histogram added in
# share order once the shares before it are in (its slot then taken by a
# later share), and shares shorter than the bins added label by label.
# Every path must give the model's bits and name the first bad label.

@pytest.mark.parametrize("n, num_bins, num_threads", [
    (700_001, 50, 40),     # parallel shares beyond the histograms, each added bin by bin
    (5_003, 2_000, 1_000),  # two histograms at a time, shares shorter than the bins
    (5_003, 2_000, 3),     # shares longer than the bins, one wave
    (40_000, 30_000, 7),   # one histogram at a time, shares shorter than the bins
], ids=["waves", "short-shares", "one-wave", "one-histogram"])
@pytest.mark.parametrize("wtype", [np.float32, np.float64], ids=["float32", "float64"])
def test_float_sums_of_teams_beyond_the_histograms_held(parops, wtype, n, num_bins, num_threads):
    rng = np.random.default_rng(n + num_threads)
    arr = random_labels(rng, n, num_bins, np.int32)
    weights = (rng.standard_normal(n) * 10.0 ** rng.integers(-6, 6, n)).astype(wtype)
    counts = garbage(num_bins, wtype)
    parops.weighted_bin_count(arr, weights, counts, num_threads)
    np.testing.assert_array_equal(counts, model_sums(arr, weights, num_bins, num_threads, wtype))


def bad_label_position(message):
    return int(re.match(r"arr\[(\d+)\]", message).group(1))


@pytest.mark.parametrize("positions", [[299_999], [150_000, 299_999], [70_000, 65_536 * 3 + 5], [0, 200_000]],
                         ids=["last", "middle-and-last", "two-blocks", "first"])
@pytest.mark.parametrize("weighted", [False, True], ids=["bin_count", "weighted"])
@pytest.mark.parametrize("num_threads", [2, 4, 40])
def test_the_first_bad_label_is_named_over_blocks_and_waves(parops, weighted, num_threads, positions):
    arr = (np.arange(300_000) % 10).astype(np.int64)
    arr[positions] = 10
    if weighted:
        call = lambda: parops.weighted_bin_count(arr, np.ones(arr.size), np.empty(10), num_threads)
    else:
        call = lambda: parops.bin_count(arr, np.empty(10, np.uint32), num_threads)
    with pytest.raises(ValueError) as info:
        call()
    assert bad_label_position(str(info.value)) == min(positions)


@pytest.mark.parametrize("num_threads", [1, 3, 40])
def test_sorted_labels_count_like_numpy_on_every_team(parops, num_threads):
    # Runs of one label go to copies of a thread's histogram (few bins, many labels).
    arr = np.sort(np.random.default_rng(3).integers(0, 300, 1_000_003)).astype(np.uint32)
    counts = garbage(300, np.uint32)
    parops.bin_count(arr, counts, num_threads)
    np.testing.assert_array_equal(counts, np.bincount(arr, minlength=300))


# --- the user function's helpers: 64-bit counts, the largest label --------------

@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("dtype", INT_TYPES, ids=ids(INT_TYPES))
def test_bin_count_int64_counts_like_bin_count(parops, dtype, num_threads):
    arr = random_labels(np.random.default_rng(1), 200_003, 37, dtype)
    counts = garbage(37, np.int64)
    assert parops.bin_count_int64(arr, counts, num_threads) is None
    np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=37))
    arr[1234] = 37
    with pytest.raises(ValueError, match=r"^arr\[1234\] = 37 is not a valid bin: counts has 37 bins$"):
        parops.bin_count_int64(arr, counts, num_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("values, expected", [
    (np.array([], np.int32), 0),
    (np.array([3, 9, 2], np.int32), 9),
    (np.array([3, -9, -2], np.int64), -9),
    (np.array([0, 2**63 + 5], np.uint64), 2**63 + 5),
    (np.array([2**32 - 1], np.uint32), 2**32 - 1),
    (np.array([-(2**31)] + [5] * 100_000, np.int32), -(2**31)),
    (np.array([5] * 100_000 + [2**62], np.int64), 2**62),
], ids=["empty", "int32", "negative", "uint64", "uint32", "negative-first", "largest-last"])
def test_largest_label_or_the_smallest_negative_one(parops, values, expected, num_threads):
    assert parops.largest_label(values, num_threads) == expected


@pytest.mark.parametrize("num_threads", [1, 2])
def test_no_bins_at_all(parops, num_threads):
    for counts in (None, np.zeros(0, dtype=np.uint32)):
        with pytest.raises(ValueError) as info:
            parops.bin_count(np.array([0, 0, 0], dtype=np.int32), counts, num_threads)
        assert_names_label_and_bins(str(info.value), 0, 0)


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("weights", [
    pytest.param(np.ones(1200), id="shorter"),
    pytest.param(np.ones(1499), id="one-short"),
    pytest.param(np.ones(0), id="empty"),
    pytest.param(None, id="None"),
])
def test_weights_shorter_than_labels_fail_before_writing(parops, weights, num_threads):
    arr = np.zeros(1500, dtype=np.int32)
    counts = garbage(4, np.float64)
    if weights is None:
        counts = garbage(4, np.int32)  # int|int is selected by None
    with pytest.raises(ValueError) as info:
        parops.weighted_bin_count(arr, weights, counts, num_threads)
    assert counts.tolist() == [77] * 4
    message = str(info.value)
    numbers = [int(t.replace(",", "")) for t in re.findall(r"\d[\d,]*", message)]
    assert "weights" in message
    assert 1500 in numbers and (0 if weights is None else len(weights)) in numbers, message


def test_length_message_writes_counts_with_thousands_separators(parops):
    # message numbers that are counts are written as Python's "{:,}" does
    with pytest.raises(ValueError) as info:
        parops.weighted_bin_count(np.zeros(1500, dtype=np.int32), np.ones(1200), np.zeros(4), 1)
    assert "1,500" in str(info.value) and "1,200" in str(info.value)


def test_longer_weights_use_only_the_first_n(parops):
    arr = np.array([0, 1, 1], dtype=np.int64)
    weights = np.array([1.0, 2.0, 3.0, 1000.0])
    counts = garbage(2, np.float64)
    parops.weighted_bin_count(arr, weights, counts, 2)
    assert counts.tolist() == [1.0, 5.0]


# --- concurrent callers -------------------------------------------------------

def test_concurrent_calls_from_python_threads(parops):
    rng = np.random.default_rng(9)
    workers, rounds = 6, 8
    jobs = []
    for w in range(workers):
        arr = random_labels(rng, 150_000 + w, 20 + w, INT_TYPES[w % 4])
        weights = rng.standard_normal(len(arr))
        jobs.append((arr, weights, 20 + w, 1 + w % 3,
                     np.bincount(arr.astype(np.int64), minlength=20 + w),
                     model_sums(arr, weights, 20 + w, 1 + w % 3, np.float64)))
    barrier = threading.Barrier(workers)
    failures = []

    def work(job):
        arr, weights, num_bins, num_threads, expected, expected_weighted = job
        try:
            for _ in range(rounds):
                counts = garbage(num_bins, np.uint32)
                wcounts = garbage(num_bins, np.float64)
                barrier.wait(timeout=60)
                parops.bin_count(arr, counts, num_threads)
                parops.weighted_bin_count(arr, weights, wcounts, num_threads)
                if not (np.array_equal(counts, expected) and np.array_equal(wcounts, expected_weighted)):
                    failures.append(f"wrong counts for team of {num_threads}")
        except Exception as e:  # reported below
            failures.append(repr(e))
            barrier.abort()

    threads = [threading.Thread(target=work, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# --- bin_count_nogil through the C-level table ----------------------------------

@contextmanager
def unraisable_exceptions():
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda args: seen.append((args.exc_type, str(args.exc_value), args.object))
    try:
        yield seen
    finally:
        sys.unraisablehook = previous


LOCK = [pytest.param(True, id="lock-held"), pytest.param(False, id="lock-released")]


@pytest.mark.parametrize("holds_lock", LOCK)
@pytest.mark.parametrize("num_threads", [0, 1, 2, 3])
@pytest.mark.parametrize("fuse", range(4), ids=ids(INT_TYPES))
def test_bin_count_nogil_counts(parops, fuse, num_threads, holds_lock):
    f = capi.bin_count_nogil(parops, fuse, holds_lock)
    rng = np.random.default_rng(fuse)
    arr = random_labels(rng, 50_001, 300, capi.BIN_COUNT_DTYPES[fuse])
    counts = garbage(300, np.uint32)
    with unraisable_exceptions() as seen:
        f(capi.record(arr), capi.record(counts), num_threads)
    assert seen == []
    np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=300))
    empty_counts = garbage(4, np.uint32)
    f(capi.record(None), capi.record(empty_counts), num_threads)
    assert empty_counts.tolist() == [0] * 4


@pytest.mark.parametrize("holds_lock", LOCK)
@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("fuse", range(4), ids=ids(INT_TYPES))
def test_bin_count_nogil_reports_bad_labels_as_unraisable(parops, level, fuse, num_threads, holds_lock):
    f = capi.bin_count_nogil(parops, fuse, holds_lock)
    dtype = capi.BIN_COUNT_DTYPES[fuse]
    arr = (np.arange(4000) % 5).astype(dtype)
    arr[2500] = np.iinfo(dtype).max
    counts = garbage(5, np.uint32)
    with unraisable_exceptions() as seen:
        f(capi.record(arr), capi.record(counts), num_threads)
    assert len(seen) == 1
    exc_type, message, where = seen[0]
    assert exc_type is ValueError
    assert_names_label_and_bins(message, int(np.iinfo(dtype).max), 5)
    assert where == f"pelma.{level}.parops.bin_count_nogil"
    # the function still works afterwards
    arr[2500] = 4
    f(capi.record(arr), capi.record(counts), num_threads)
    np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=5))


@pytest.mark.parametrize("limit", ["1", "2"])
def test_every_share_is_counted_when_the_runtime_starts_fewer_threads(run_python, monkeypatch, level, limit):
    # Under a thread limit the runtime starts fewer threads than requested; the
    # threads it does start must take the shares of the missing ones.
    code = f"""
        import os, importlib
        import numpy as np
        parops = importlib.import_module("pelma.{level}.parops")
        rng = np.random.default_rng(5)
        arr = rng.integers(0, 300, 100_000).astype(np.int32)
        weights = rng.integers(-50, 50, 100_000).astype(np.int64)
        counts = np.zeros(300, np.uint32)
        wcounts = np.zeros(300, np.int64)
        for t in (3, 5, 8):
            parops.bin_count(arr, counts, t)
            assert (counts == np.bincount(arr, minlength=300)).all(), t
            parops.weighted_bin_count(arr, weights, wcounts, t)
            assert (wcounts == np.bincount(arr, weights.astype(float), 300).astype(np.int64)).all(), t
        print("ok")
    """
    monkeypatch.setenv("OMP_THREAD_LIMIT", limit)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
