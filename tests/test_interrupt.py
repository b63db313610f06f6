"""Ctrl-C during long calls: a single clustering run and a sweep of runs
(children/leiden_interrupt.py), on the main thread and off it, the signal
wakeup descriptor the watch borrows, and the watch of a call without work.
Shown by the work a call did rather than by how long it took: the signal is
sent at a point the call itself reports (or, for a sweep, while runs that
each take seconds are under way), and what is asserted is how far the call
got and what it left behind."""
import signal
import socket
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

from support import Started

pytestmark = pytest.mark.teams


def test_ctrl_c_stops_a_single_run_within_its_first_level(level):
    """The signal is sent when the run announces level 0's move phase, which on
    this graph is hundreds of thousands of node visits; the run checks at least
    every 131,072 nodes, so it must stop before announcing anything further."""
    child = Started(child="leiden_interrupt.py", args=(level, "single", 300_000))
    first = child.readline()
    assert first == "progress Leiden iteration 0, move phase: 300,000 nodes\n", first + child.stderr()
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines[-2:] == ["interrupted", "after (1, False, False) [0, 0]"], lines  # and the module works on
    assert all("iteration 0," in line for line in lines[:-2]), lines


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_every_run_of_a_sweep_and_restores_the_wakeup_descriptor(level, threads):
    """64 runs of several seconds each: the call is interrupted half a second
    after it starts, so however fast the machine, most runs cannot have
    finished; the wakeup descriptor the program set is set again afterwards."""
    child = Started(child="leiden_interrupt.py", args=(level, "sweep-main", 150_000, 64, threads))
    assert child.readline() == "ready\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines[0] == "interrupted", lines
    finished = int(lines[1].split()[-1])
    assert finished < 64 // 2, "the runs went on after the interrupt"
    assert lines[2] == "wakeup restored True", lines


def test_ctrl_c_leaves_a_sweep_off_the_main_thread_running_to_its_end(level):
    """Off the main thread the watch never fires: the main thread receives
    the KeyboardInterrupt while the call runs, and the call completes every run."""
    child = Started(child="leiden_interrupt.py", args=(level, "sweep-worker", 60_000, 6, 2))
    assert child.readline() == "ready\n"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines == ["main thread interrupted while the call was running: True", "finished", "finished runs 6"]


@pytest.fixture
def small_graph():
    rng = np.random.default_rng(3)
    dense = np.kron(np.eye(4), np.ones((8, 8)))  # four cliques of 8 cells
    np.fill_diagonal(dense, 0)
    dense[7, 8] = dense[8, 7] = 0.05
    g = sp.csr_matrix(dense.astype(np.float32))
    neighbors = rng.integers(0, 32, (32, 4)).astype(np.uint32)
    return g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32), neighbors


def test_no_resolutions_still_opens_and_closes_the_watch(leiden, small_graph):
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    labels = np.zeros((0, 32), np.uint32)
    assert leiden.leiden_multiresolution(*small_graph, labels, np.zeros(0, np.uint32),
                                         np.zeros(0, np.float32), 1, 0, 4) == (False, False)
    assert signal.set_wakeup_fd(before) == before


def test_calls_off_the_main_thread_leave_the_wakeup_descriptor_alone(leiden, small_graph):
    r, w = socket.socketpair()
    w.setblocking(False)
    previous = signal.set_wakeup_fd(w.fileno())
    seen = []
    try:
        def worker():
            labels = np.zeros((3, 32), np.uint32)
            counts = np.zeros(3, np.uint32)
            result = leiden.leiden_multiresolution(*small_graph, labels, counts,
                                                   np.array([0.5, 1.0, 1.5], np.float32), 1, 0, 2)
            seen.append((result, counts.tolist()))

        t = threading.Thread(target=worker)
        t.start()
        t.join()
        # CPython refuses wakeup descriptors off the main thread, so a watch
        # that tried to install one would have failed the call.
        assert seen and seen[0][0] == (False, False)
        assert all(c >= 1 for c in seen[0][1])
        assert signal.set_wakeup_fd(previous) == w.fileno()
    finally:
        r.close()
        w.close()
