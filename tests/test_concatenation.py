"""concatenate_dense and concatenate_indptrs_int32/_int64: results against
numpy on both paths and several team sizes, the messages of bad lists, and
Ctrl-C on both paths of the dense copy."""
import threading

import numpy as np
import pytest

from support import exactly

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

THREADS = [1, 2, 3]


# ---------------------------------------------------------------------------
# concatenate_dense


@pytest.mark.parametrize("num_threads", [0, 1, 4])
def test_dense_worked_cases(parops, num_threads):
    a = np.arange(6, dtype=np.float32)
    out = parops.concatenate_dense([a], num_threads)
    assert out is not a and out.dtype == a.dtype and (out == a).all()
    out[0] = 99
    assert a[0] == 0  # a copy, not a view

    x, y = np.arange(3, dtype=np.int32), np.arange(10, 15, dtype=np.int32)
    assert parops.concatenate_dense([x, y], num_threads).tolist() == [0, 1, 2, 10, 11, 12, 13, 14]

    m = np.arange(8, dtype=np.float64).reshape(2, 4)
    n = -np.arange(12, dtype=np.float64).reshape(3, 4)
    out = parops.concatenate_dense([m, n], num_threads)
    assert out.shape == (5, 4) and out.flags.c_contiguous
    assert (out == np.concatenate([m, n])).all()


def random_parts(rng, count, dtype, cols=None, max_rows=300):
    shapes = [(int(rng.integers(0, max_rows)),) + ((cols,) if cols is not None else ()) for _ in range(count)]
    return [(rng.random(s) * 1000).astype(dtype) for s in shapes]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("dtype, cols", [
    (np.int8, None), (np.uint16, None), (np.float32, 3), (np.float64, 7), (np.int64, 1),
    (np.dtype([("a", "<i4"), ("b", "<f8")]), None),  # records are bytes too
    (np.dtype("datetime64[s]"), 2),
])
def test_dense_matches_numpy(parops, dtype, cols, num_threads):
    rng = np.random.default_rng(5)
    for count in (1, 2, 17, 300):
        parts = random_parts(rng, count, np.int32 if np.dtype(dtype).names else dtype, cols)
        if np.dtype(dtype).names:
            parts = [np.rec.fromarrays([p, p * 0.5], dtype=dtype).view(np.ndarray) for p in parts]
        out = parops.concatenate_dense(parts, num_threads)
        expected = np.concatenate(parts)
        assert out.dtype == expected.dtype and out.shape == expected.shape
        assert out.tobytes() == expected.tobytes()


@pytest.mark.parametrize("num_threads", [1, 2, 3, 7])
def test_dense_large_copies_cross_the_poll_points(parops, num_threads):
    # 72 MiB in parts of uneven sizes: shares start inside parts, parts are
    # cut where the position crosses a multiple of 32 MiB, and the last chunk
    # of every part is short.
    rng = np.random.default_rng(7)
    sizes = [40 << 20, 1, 63, 65, (31 << 20) + 5, 0, 12345]
    parts = [rng.integers(0, 256, s, dtype=np.uint8) for s in sizes]
    out = parops.concatenate_dense(parts, num_threads)
    assert out.shape == (sum(sizes),)
    assert np.array_equal(out, np.concatenate(parts))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_dense_all_empty_gives_an_empty_array_of_the_last_dtype_and_columns(parops, num_threads):
    out = parops.concatenate_dense([np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)], num_threads)
    assert out.shape == (0, 3) and out.dtype == np.float32
    out = parops.concatenate_dense([np.zeros(0, np.uint64)], num_threads)
    assert out.shape == (0,) and out.dtype == np.uint64


def test_dense_output_keeps_the_dtype_spelling_of_the_last_array(parops):
    a = np.arange(3, dtype=np.int64)
    b = np.arange(2, dtype=np.dtype("q"))  # the same type, named 'q' instead of 'l'
    out = parops.concatenate_dense([a, b], 2)
    assert out.dtype == b.dtype and out.tolist() == [0, 1, 2, 0, 1]


a2 = np.zeros((2, 3), np.float32)
a6 = np.zeros(6, np.float32)

DENSE_ERRORS = [
    ("None", None, TypeError, "'NoneType' object is not subscriptable"),
    ("empty", [], IndexError, "list index out of range"),
    ("tuple", (a6, a6), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    ("first-not-array", [[1, 2], a6], TypeError, "Cannot convert list to numpy.ndarray"),
    ("later-not-array", [a6, memoryview(b"ab")], TypeError, "Cannot convert memoryview to numpy.ndarray"),
    ("None-element", [a6, None], TypeError, "Cannot convert NoneType to numpy.ndarray"),
    ("rank-0", [np.ones((), np.float32)], ValueError, "arrays[0] has 0 dimensions, expected 1 or 2"),
    ("rank-3", [a6, np.zeros((1, 2, 3), np.float32)], ValueError, "arrays[1] has 3 dimensions, expected 1 or 2"),
    ("2d-then-1d", [a2, a6], ValueError, "arrays[1] has 1 dimension but arrays[0] has 2"),
    ("dtype", [a6, a6.astype(np.float64)], ValueError,
     "arrays[1] has dtype float64 but arrays[0] has dtype float32"),
    ("byte-order", [a6, a6.astype(">f4")], ValueError, "arrays[1] has dtype >f4 but arrays[0] has dtype float32"),
    ("columns", [a2, np.zeros((4, 2), np.float32)], ValueError, "arrays[1] has 2 columns but arrays[0] has 3"),
    ("not-contiguous", [a6, np.zeros(12, np.float32)[::2]], ValueError, "arrays[1] is not C-contiguous"),
    ("fortran", [np.zeros((3, 2), np.float32, order="F")], ValueError, "arrays[0] is not C-contiguous"),
    ("objects", [np.array([1, "a"], dtype=object)], ValueError,
     "arrays[0] has dtype object, which holds Python objects: they cannot be copied as bytes"),
    ("record-with-objects", [np.zeros(2, dtype=[("a", "O"), ("b", "i4")])], ValueError,
     "arrays[0] has dtype [('a', 'O'), ('b', '<i4')], which holds Python objects: they cannot be copied as bytes"),
]


@pytest.mark.binding
@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("arrays, exc, message", [pytest.param(*c[1:], id=c[0]) for c in DENSE_ERRORS])
def test_dense_bad_lists(parops, arrays, exc, message, num_threads):
    with pytest.raises(exc, match=exactly(message)):
        parops.concatenate_dense(arrays, num_threads)


def test_dense_num_threads_is_converted_before_arrays(parops):
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        parops.concatenate_dense(None, -1)


def test_dense_keeps_the_arrays_alive_while_another_thread_empties_the_list(parops, monkeypatch):
    # The copy runs without the lock, so another thread may drop the list's
    # arrays meanwhile.  Here the list is emptied as soon as the watch is
    # installed (after set-up); arrays of 32 MiB are unmapped when freed, so
    # reading a dropped one would crash.
    installed = threading.Event()
    real = parops.set_wakeup_fd

    def spy(fd):
        installed.set()
        return real(fd)

    monkeypatch.setattr(parops, "set_wakeup_fd", spy)
    for _ in range(3):
        installed.clear()
        lst = [np.full(1 << 23, i, np.int32) for i in range(4)]
        emptier = threading.Thread(target=lambda: (installed.wait(), lst.clear()))
        emptier.start()
        out = parops.concatenate_dense(lst, 2)
        emptier.join()
        assert lst == []
        assert [np.unique(row).tolist() for row in out.reshape(4, -1)] == [[0], [1], [2], [3]]


# ---------------------------------------------------------------------------
# Ctrl-C


# children/concatenate_interrupt.py runs each case in an interpreter of its own.


def test_a_signal_during_the_parallel_copy_returns_none_and_restores_the_wakeup_descriptor(level, run_child):
    done = run_child("concatenate_interrupt.py", level, "signal-in-parallel", timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "2", "True", "True", "True"]


def test_the_parallel_copy_off_the_main_thread_is_not_watched(level, run_child):
    done = run_child("concatenate_interrupt.py", level, "off-main-thread", timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "True"]


def test_ctrl_c_during_the_sequential_copy_raises_from_the_call(level, run_child):
    # The lock stays held throughout, so the SIGINT is sent from a timer armed
    # inside the call; the signal check after a 32 MiB piece raises it.
    done = run_child("concatenate_interrupt.py", level, "ctrl-c-sequential", timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted True", "wakeup restored True"]


def test_ctrl_c_during_the_parallel_copy_raises_keyboard_interrupt(level, run_child):
    # SIGINT reaches the main thread once the region is copying (the output's
    # pages start to be touched): the region stops at its next poll and the
    # call gives back None, but the pending signal's KeyboardInterrupt comes
    # first from the first Python-level code that runs, here the closing of
    # the watch's sockets (Python methods), so it leaves through the call.
    # The wakeup descriptor is restored and no descriptor is left open.
    done = run_child("concatenate_interrupt.py", level, "ctrl-c-parallel", timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted True", "wakeup restored True", "descriptors 0"]


# ---------------------------------------------------------------------------
# concatenate_indptrs_int32 / _int64

INDPTR_FUNCTIONS = [("concatenate_indptrs_int32", np.int32), ("concatenate_indptrs_int64", np.int64)]


def numpy_concatenate_indptrs(parts, dtype):
    shifts = np.cumsum([0] + [int(p[-1]) for p in parts[:-1]])
    return np.concatenate([np.zeros(1, dtype)] + [(p[1:] + s).astype(dtype) for p, s in zip(parts, shifts)])


@pytest.mark.parametrize("num_threads", [0, 1, 8])
@pytest.mark.parametrize("name, dtype", INDPTR_FUNCTIONS)
def test_indptrs_worked_cases(parops, name, dtype, num_threads):
    f = getattr(parops, name)
    ip = lambda *v: np.array(v, dtype)  # noqa: E731
    out = f([ip(0, 2, 5), ip(0, 1, 1, 4)], num_threads)
    assert out.dtype == dtype and out.tolist() == [0, 2, 5, 6, 6, 9]
    assert f([ip(0, 2, 5), ip(0), ip(0, 1, 1, 4)], num_threads).tolist() == [0, 2, 5, 6, 6, 9]
    out = f([ip(0), ip(0), ip(0)], num_threads)
    assert out.dtype == dtype and out.tolist() == [0]
    assert f([ip(7)], num_threads).tolist() == [0]  # a lone entry contributes nothing, whatever it is


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("name, dtype", INDPTR_FUNCTIONS)
def test_indptrs_match_numpy(parops, name, dtype, num_threads):
    rng = np.random.default_rng(11)
    for count in (1, 3, 40):
        parts = []
        for _ in range(count):
            rows = int(rng.choice([0, 1, 15, 16, 17, 1000, 5001]))
            parts.append(np.concatenate([[0], np.cumsum(rng.integers(0, 9, rows))]).astype(dtype))
        out = getattr(parops, name)(parts, num_threads)
        expected = numpy_concatenate_indptrs(parts, dtype)
        assert out.dtype == dtype and out.flags.c_contiguous
        assert np.array_equal(out, expected)


def test_indptrs_one_long_part_is_shared_among_threads(parops):
    part = np.arange(1_000_000, dtype=np.int64) * 3
    out = parops.concatenate_indptrs_int64([part, part], 4)
    assert np.array_equal(out, numpy_concatenate_indptrs([part, part], np.int64))


i32 = np.array([0, 1], np.int32)
i64 = np.array([0, 1], np.int64)


@pytest.mark.binding
@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("name, arrays, exc, message", [
    ("concatenate_indptrs_int32", None, TypeError, "object of type 'NoneType' has no len()"),
    ("concatenate_indptrs_int64", [], ValueError, "arrays is empty: there is no row pointer to concatenate"),
    ("concatenate_indptrs_int32", (i32,), TypeError,
     "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    ("concatenate_indptrs_int32", [i32, [0, 1]], TypeError, "Cannot convert list to numpy.ndarray"),
    ("concatenate_indptrs_int64", [None], TypeError, "Cannot convert NoneType to numpy.ndarray"),
    ("concatenate_indptrs_int32", [i32, np.zeros(0, np.int32)], IndexError,
     "index -1 is out of bounds for axis 0 with size 0"),
    ("concatenate_indptrs_int32", [i32, i64], ValueError, "arrays[1] has dtype int64, expected int32"),
    ("concatenate_indptrs_int64", [i64, i32], ValueError, "arrays[1] has dtype int32, expected int64"),
    ("concatenate_indptrs_int64", [i64.astype(np.uint64)], ValueError, "arrays[0] has dtype uint64, expected int64"),
    ("concatenate_indptrs_int64", [i64.astype(">i8")], ValueError, "arrays[0] has dtype >i8, expected int64"),
    ("concatenate_indptrs_int32", [np.zeros((2, 2), np.int32)], ValueError,
     "arrays[0] has 2 dimensions, expected 1"),
    ("concatenate_indptrs_int64", [np.arange(6, dtype=np.int64)[::2]], ValueError,
     "arrays[0] is not C-contiguous"),
])
def test_indptrs_bad_lists(parops, name, arrays, exc, message, num_threads):
    with pytest.raises(exc, match=exactly(message)):
        getattr(parops, name)(arrays, num_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("name, dtype, last_entries, message", [
    # more stored entries than the signed result type holds: never negative pointers
    ("concatenate_indptrs_int32", np.int32, [2**31 - 1, 1], "can't convert negative value to unsigned int"),
    ("concatenate_indptrs_int32", np.int32, [2**30, 2**30, 2**30, 2**30],
     "can't convert negative value to unsigned int"),
    ("concatenate_indptrs_int64", np.int64, [2**63 - 1, 1], "can't convert negative value to unsigned PY_LONG_LONG"),
    ("concatenate_indptrs_int32", np.int32, [-5], "can't convert negative value to unsigned int"),
])
def test_indptrs_totals_that_overflow(parops, name, dtype, last_entries, message, num_threads):
    parts = [np.array([0, v], dtype) for v in last_entries]
    with np.errstate(over="ignore"), pytest.raises(OverflowError, match=exactly(message)):
        getattr(parops, name)(parts, num_threads)


def test_indptrs_total_at_the_limit_is_accepted(parops):
    out = parops.concatenate_indptrs_int32([np.array([0, 2**31 - 2], np.int32), np.array([0, 1], np.int32)], 2)
    assert out.tolist() == [0, 2**31 - 2, 2**31 - 1]
