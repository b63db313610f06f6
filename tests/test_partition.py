"""Splitting CSR rows among threads: get_thread_offset and get_thread_offsets
of the C-level table, for 32-bit and 64-bit row pointers.

The rule: nnz = indptr[-1] entries are cut into blocks of per = nnz // T, and
thread t starts at the first row whose start is not below t * per (the last
thread ends at the last row).  The model below states it with bisect.
"""
import bisect
import json

import numpy as np
import pytest

import capi

pytestmark = pytest.mark.sanitize

FUSES = [pytest.param(0, id="int"), pytest.param(1, id="long long")]


def model_offsets(indptr, num_threads):
    last = len(indptr) - 1
    per = int(indptr[-1]) // num_threads
    values = [int(v) for v in indptr]
    cuts = [min(last, bisect.bisect_left(values, t * per)) for t in range(1, num_threads)]
    return [0] + cuts + [last]


class Partition:
    """Both partition functions of one index width, over NumPy row pointers."""

    def __init__(self, parops, fuse):
        self.dtype = capi.OFFSET_INDEX_DTYPES[fuse]
        self._one = capi.thread_offset(parops, fuse)
        self._all = capi.thread_offsets(parops, fuse)

    def ranges(self, indptr, num_threads):
        indptr = np.ascontiguousarray(indptr, dtype=self.dtype)
        rec = capi.record(indptr)
        return [self._one(rec, t, num_threads) for t in range(num_threads)]

    def offsets(self, indptr, num_threads):
        indptr = np.ascontiguousarray(indptr, dtype=self.dtype)
        out = np.full(num_threads + 2, 0xDEADBEEF, dtype=np.uint32)  # one sentinel past the end
        self._all(capi.record(indptr), out.ctypes.data, num_threads)
        assert out[-1] == 0xDEADBEEF, "wrote past num_threads + 1 entries"
        return out[:-1].tolist()


@pytest.fixture(params=FUSES)
def partition(parops, request):
    return Partition(parops, request.param)


@pytest.mark.parametrize("indptr, num_threads, expected", [
    pytest.param([0, 2, 4, 6, 8], 2, [(0, 2), (2, 4)], id="even-rows"),
    pytest.param([0, 0, 0, 5, 6], 2, [(0, 3), (3, 4)], id="heavy-row-after-empties"),
    pytest.param([0, 1, 1, 2], 4, [(0, 0), (0, 0), (0, 0), (0, 3)], id="fewer-entries-than-threads"),
    pytest.param([0, 3, 7, 7, 9], 1, [(0, 4)], id="one-thread"),
    pytest.param([0, 0, 0, 0], 3, [(0, 0), (0, 0), (0, 3)], id="no-entries"),
    pytest.param([0], 2, [(0, 0), (0, 0)], id="no-rows"),
    # per = 3: cuts at 3 and 6; row 1 starts exactly on the first cut and
    # belongs to the later thread, as do the empty rows 3 and 4 at the second
    pytest.param([0, 3, 5, 6, 6, 6, 10], 3, [(0, 1), (1, 3), (3, 6)], id="rows-on-cuts"),
])
def test_listed_partitions(partition, indptr, num_threads, expected):
    assert partition.ranges(indptr, num_threads) == expected
    offsets = partition.offsets(indptr, num_threads)
    assert offsets == [r[0] for r in expected] + [expected[-1][1]]
    assert offsets == model_offsets(indptr, num_threads)


def random_indptr(rng, rows, max_row, empty_share):
    lengths = rng.integers(0, max_row + 1, size=rows)
    lengths[rng.random(rows) < empty_share] = 0
    return np.concatenate([[0], np.cumsum(lengths)])


@pytest.mark.parametrize("num_threads", [1, 2, 3, 4, 7, 16, 64])
def test_both_functions_follow_the_rule_on_random_row_pointers(partition, num_threads):
    rng = np.random.default_rng(num_threads)
    for trial in range(30):
        rows = int(rng.integers(0, 200))
        indptr = random_indptr(rng, rows, max_row=int(rng.integers(1, 50)), empty_share=trial / 30)
        expected = model_offsets(indptr, num_threads)
        offsets = partition.offsets(indptr, num_threads)
        ranges = partition.ranges(indptr, num_threads)
        assert offsets == expected
        assert ranges == list(zip(expected[:-1], expected[1:]))


def test_long_long_row_pointers_beyond_32_bits(parops):
    p = Partition(parops, 1)
    indptr = [0, 1 << 33, (1 << 33) + 5, 1 << 34, (1 << 34) + (1 << 32)]
    for num_threads in (2, 3, 5):
        assert p.offsets(indptr, num_threads) == model_offsets(indptr, num_threads)
    # per = 2.5 * 2**32: the first row starting at or after it is row 3
    assert p.ranges(indptr, 2) == [(0, 3), (3, 4)]


def test_int_row_pointers_near_the_top_of_the_range(parops):
    p = Partition(parops, 0)
    top = 2**31 - 1
    indptr = [0, 1, top // 3, top // 3 + 1, 2 * (top // 3) + 2, top]
    for num_threads in (2, 3, 4):
        assert p.offsets(indptr, num_threads) == model_offsets(indptr, num_threads)


# Row pointers callers must not pass (no entries) and team sizes of 0: no
# division by zero and no access outside the arrays (children/partition_guard.py
# puts the row pointer right before, or, empty, between unreadable pages).
SENTINEL = 0xDEADBEEF


@pytest.mark.parametrize("fuse", FUSES)
def test_empty_row_pointer_and_zero_threads_stay_inside_the_arrays(level, fuse, run_child):
    proc = run_child("partition_guard.py", level, fuse, timeout=60)
    assert proc.returncode == 0, f"crashed after: {proc.stdout.splitlines()[-1:]}\n{proc.stderr}"
    results = json.loads(proc.stdout.split("RESULTS", 1)[1])
    for num_threads in (0, 1, 3):
        # empty row pointer: there are no rows, so every range is empty
        r = results[f"empty/{num_threads}"]
        written = max(num_threads, 0) + 1
        assert r["offsets"][:written] == [0] * written
        assert r["offsets"][written:] == [SENTINEL] * (len(r["offsets"]) - written)
        assert r["ranges"] == [[0, 0]] * max(num_threads, 1)
        assert r["zero_team"] == [0, 0]
        # four rows and a team of 0: nothing beyond the single entry of
        # thread_offsets is written, and whatever comes back names real rows
        r = results[f"rows/{num_threads}"]
        assert r["offsets"][written:] == [SENTINEL] * (len(r["offsets"]) - written)
        assert all(0 <= v <= 4 for v in r["offsets"][:written])
        start, end = r["zero_team"]
        assert 0 <= start <= end <= 4
    # with one or three threads the ordinary rule holds on the guarded copy
    for num_threads in (1, 3):
        expected = model_offsets([0, 2, 2, 5, 9], num_threads)
        assert results[f"rows/{num_threads}"]["offsets"][:num_threads + 1] == expected
