"""leiden under faults: reads that must stop at the end of the neighbour table,
failures while the interrupt watch opens, a failing print, memory exhaustion
in a worker, and several failing resolutions in one call."""
import builtins
import signal

import numpy as np
import pytest

from leiden_support import UINT32_MAX, graph_from_edges, small_clusters_graph
from support import SANITIZED, open_descriptors, run_isolated

pytestmark = pytest.mark.sanitize


# ---------------------------------------------------------------------------
# The neighbour table ends where an unreadable page begins

GUARDED_TABLE = """
import ctypes, importlib
import numpy as np
import capi
from leiden_support import small_clusters_graph
leiden = importlib.import_module("pelma.{level}.leiden")
graph = small_clusters_graph()
for rows in {rows!r}:
    table = np.full((rows, 2), 7, np.uint32)
    address = capi.guarded_copy(table) if rows else capi.guarded_empty()
    storage = (ctypes.c_uint32 * (rows * 2)).from_address(address)
    guarded = np.frombuffer(storage, np.uint32).reshape(rows, 2)
    for entry in ("leiden", "multi"):
        try:
            if entry == "leiden":
                out = np.zeros(14, np.uint32)
                leiden.leiden(graph.data, graph.indices, graph.indptr, guarded, out, 1.0, 3, 0, False)
            else:
                out = np.zeros((2, 14), np.uint32)
                leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, guarded, out,
                                              np.zeros(2, np.uint32), np.ones(2, np.float32), 3, 0, 2)
            print(entry, rows, "no error")
        except ValueError as error:
            print(entry, rows, error)
"""


def test_rows_past_the_neighbour_table_are_never_read(level):
    """Reading a row past the table would touch the unreadable page and kill
    the interpreter; the call must stop at the first cell without a row."""
    proc = run_isolated(GUARDED_TABLE.format(level=level, rows=[0, 5, 11, 13]))
    assert proc.returncode == 0, proc.stderr
    expected = []
    for rows in [0, 5, 11, 13]:
        # Cell 5 is the first that must borrow; a table without a row for every
        # cell is refused there.
        message = "neighbors has no row for cell 5: it needs one row per cell"
        expected += [f"leiden {rows} {message}", f"multi {rows} {message} (resolution = 1.0)"]
    assert proc.stdout.splitlines() == expected


# ---------------------------------------------------------------------------
# Failures while the interrupt watch opens or closes


def knn_like():
    graph = small_clusters_graph()
    neighbors = np.tile(np.array([[0, 6, 7]], np.uint32), (14, 1))
    return graph, neighbors


class Boom(Exception):
    pass


def raising(*args):
    raise Boom("no sockets today")


class FakeSocket:
    def __init__(self):
        import socket
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)

    def setblocking(self, flag):
        self.sock.setblocking(flag)

    def fileno(self):
        return self.sock.fileno()

    def close(self):
        self.sock.close()


WATCH_FAULTS = {
    "socketpair-raises": (dict(socketpair=raising), Boom, "no sockets today"),
    "socketpair-gives-three": (dict(socketpair=lambda: (FakeSocket(), FakeSocket(), FakeSocket())), ValueError,
                               "too many values to unpack (expected 2)"),
    "socketpair-gives-one": (dict(socketpair=lambda: [FakeSocket()]), ValueError,
                             "need more than 1 value to unpack"),
    "socketpair-gives-none": (dict(socketpair=lambda: None), TypeError, "cannot unpack non-iterable object"),
    "set_wakeup_fd-raises": (dict(set_wakeup_fd=raising), Boom, "no sockets today"),
}


@pytest.mark.parametrize("case", WATCH_FAULTS, ids=list(WATCH_FAULTS))
def test_a_failure_while_the_watch_opens_is_raised_and_leaves_nothing_behind(leiden, monkeypatch, case):
    patches, kind, message = WATCH_FAULTS[case]
    for name, value in patches.items():
        monkeypatch.setattr(leiden, name, value)
    graph, neighbors = knn_like()
    labels = np.full((2, 14), UINT32_MAX, np.uint32)
    counts = np.full(2, UINT32_MAX, np.uint32)
    before_fd = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before_fd)
    descriptors = open_descriptors()
    with pytest.raises(kind) as error:
        leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, labels, counts,
                                      np.ones(2, np.float32), 3, 0, 2)
    assert str(error.value) == message
    assert (labels == UINT32_MAX).all() and (counts == UINT32_MAX).all()
    monkeypatch.undo()
    import gc
    gc.collect()  # sockets made before the failure are released when dropped
    assert open_descriptors() == descriptors
    assert signal.set_wakeup_fd(before_fd) == before_fd


def test_a_failure_while_the_watch_closes_is_raised_after_complete_work(leiden, monkeypatch):
    """Restoring the wakeup descriptor fails after every run finished."""
    graph, neighbors = knn_like()
    real = signal.set_wakeup_fd
    calls = []

    def second_call_fails(fd):
        calls.append(fd)
        if len(calls) == 2:
            raise Boom("cannot restore")
        return real(fd)

    monkeypatch.setattr(leiden, "set_wakeup_fd", second_call_fails)
    labels = np.full((2, 14), UINT32_MAX, np.uint32)
    counts = np.full(2, UINT32_MAX, np.uint32)
    try:
        with pytest.raises(Boom, match="^cannot restore$"):
            leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, labels, counts,
                                          np.ones(2, np.float32), 3, 0, 2)
    finally:
        real(-1)
    assert (counts != UINT32_MAX).all(), "the runs finished before the watch closed"


# ---------------------------------------------------------------------------
# print raising in verbose mode


@pytest.mark.parametrize("entry, fail_at", [("leiden", 1), ("leiden", 2), ("leiden", 3),
                                            ("leiden_iterations", 1), ("leiden_iterations", 3),
                                            ("leiden_iterations", 9)])
def test_a_failing_print_stops_the_run_with_its_exception(leiden, monkeypatch, fail_at, entry):
    from leiden_support import planted_partition
    graph, _ = planted_partition([40] * 6, 6, 1, seed=1)
    lines = []

    def fragile_print(*args, **kwargs):
        lines.append(args[0])
        if len(lines) == fail_at:
            raise Boom(f"print failed on line {fail_at}")

    monkeypatch.setattr(builtins, "print", fragile_print)
    out = np.full((1, graph.num_cells), UINT32_MAX, np.uint32)
    with pytest.raises(Boom) as error:
        if entry == "leiden":
            leiden.leiden(graph.data, graph.indices, graph.indptr, None, out[0], 1.0, 1, 0, True)
        else:  # line 9 falls in the second pass
            leiden.leiden_iterations(graph.data, graph.indices, graph.indptr, None, None, out, np.zeros(1, np.uint32),
                                     np.zeros(1, np.uint8), np.ones(1, np.float32), 3, 1, 0, 1, True)
    assert str(error.value) == f"print failed on line {fail_at}"
    assert len(lines) == fail_at, "progress went on after print failed"


def test_every_leiden_function_has_rows_in_the_leak_call_table(level):
    import importlib

    import call_table
    module = importlib.import_module(f"pelma.{level}.leiden")
    functions = {name for name in dir(module)
                 if not name.startswith("_") and getattr(getattr(module, name), "__self__", None) is module}
    covered = {name.split()[0] for name, _, _ in call_table.calls(level)}
    assert functions <= covered, functions - covered


# ---------------------------------------------------------------------------
# Memory exhaustion

LIMITED = """
import importlib, resource
import numpy as np
import scipy.sparse as sp
leiden = importlib.import_module("pelma.{level}.leiden")
n = 400_000
rng = np.random.default_rng(0)
rows = np.repeat(np.arange(n), 6)
cols = rng.integers(0, n, rows.size)
g = sp.csr_matrix((np.ones(rows.size, np.float32), (rows, cols)), shape=(n, n))
g = g.maximum(g.T).tocsr()
indices, indptr = g.indices.astype(np.int32), g.indptr.astype(np.int32)
tiny = [np.ones(2, np.float32), np.array([1, 0], np.int32), np.array([0, 1, 2], np.int32)]
def multi(graph, cells, num_threads):
    labels = np.zeros((2, cells), np.uint32)
    counts = np.zeros(2, np.uint32)
    leiden.leiden_multiresolution(*graph, None, labels, counts, np.ones(2, np.float32), 1, 0, num_threads)
    return counts.tolist()
multi(tiny, 2, 2)  # the team's threads exist before the limit
single_out = np.zeros(n, np.uint32)
multi_out = np.zeros((2, n), np.uint32)
counts = np.zeros(2, np.uint32)
# Room for a few MB more than now: a run's scratch (tens of MB) cannot fit.
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20), resource.RLIM_INFINITY))
for name, call in [
    ("leiden", lambda: leiden.leiden(g.data, indices, indptr, None, single_out, 1.0, 1, 0, False)),
    ("multi", lambda: leiden.leiden_multiresolution(g.data, indices, indptr, None, multi_out, counts,
                                                     np.ones(2, np.float32), 1, 0, 2)),
    ("parallel", lambda: leiden.leiden_parallel(g.data, indices, indptr, None, None, multi_out, counts,
                                                np.zeros(2, np.uint8), np.ones(2, np.float32), 2, 1, 0, 2, False)),
]:
    try:
        call()
        print(name, "finished")
    except MemoryError as error:
        print(name, "MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("after", multi(tiny, 2, 2))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs an unlimited address space")
def test_memory_exhaustion_in_a_run_raises_memory_error(level):
    proc = run_isolated(LIMITED.format(level=level), timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["leiden MemoryError", "multi MemoryError", "parallel MemoryError",
                                        "after [1, 1]"]


# ---------------------------------------------------------------------------
# Several failing resolutions in one call

def pairs_graph():
    """Two separate pairs and a table in which each cell lists only its partner."""
    return graph_from_edges(4, [(0, 1), (2, 3)]), np.array([[1], [0], [3], [2]], np.uint32)


def run_resolutions(leiden, resolutions, num_threads, entry="leiden_multiresolution"):
    graph, neighbors = pairs_graph()
    labels = np.full((len(resolutions), 4), UINT32_MAX, np.uint32)
    counts = np.full(len(resolutions), UINT32_MAX, np.uint32)
    with pytest.raises(ValueError) as error:
        if entry == "leiden_multiresolution":
            leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, labels, counts,
                                          np.array(resolutions, np.float32), 3, 0, num_threads)
        else:  # the groups of a standing team, each taking the next resolution
            leiden.leiden_parallel(graph.data, graph.indices, graph.indptr, neighbors, None, labels, counts,
                                   np.zeros(len(resolutions), np.uint8), np.array(resolutions, np.float32), 2, 3, 0,
                                   num_threads, False)
    return str(error.value), counts


@pytest.mark.parametrize("entry", ["leiden_multiresolution", "leiden_parallel"])
@pytest.mark.parametrize("num_threads", [1, 2, 3, 4])
def test_several_failing_resolutions_raise_one_of_their_own_errors(leiden, num_threads, entry):
    """Every resolution fails (with min_cluster_size 3 no pair can keep or lend a
    label; at high resolutions nothing moves at all); the call raises the error
    of one of them, exactly as that resolution alone raises it."""
    resolutions = [1.0, 3.0, 0.5, 2.5]
    # (leiden_parallel names the resolution only in calls of several)
    once = 1 if entry == "leiden_multiresolution" else 2
    alone = {r: run_resolutions(leiden, [r] * once, 1, entry)[0] for r in resolutions}
    assert len(set(alone.values())) == 4  # each message names its resolution
    message, counts = run_resolutions(leiden, resolutions, num_threads, entry)
    assert message in alone.values()
    if num_threads == 1:  # one thread runs them in order and stops at the first failure
        assert message == alone[1.0]
    assert (counts == UINT32_MAX).all(), "a failing run reported a count"
