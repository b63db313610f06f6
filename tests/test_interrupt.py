"""Ctrl-C during lock-free parallel work: the interrupt watch of
leiden_multiresolution, and the signal wakeup descriptor it borrows."""
import importlib
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

pytestmark = pytest.mark.teams

# A random graph on which each clustering run takes seconds: enough resolutions
# that the call cannot finish before the signal arrives.
SLOW_CALL = """
    import importlib, signal, socket, sys, time
    import numpy as np, scipy.sparse as sp
    leiden = importlib.import_module("pelma.{level}.leiden")
    signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored when started in the background
    n = 300_000
    rng = np.random.default_rng(1)
    rows = np.repeat(np.arange(n), 8)
    cols = (rows + rng.integers(1, n, rows.size)) % n
    g = sp.csr_matrix((rng.random(rows.size).astype(np.float32) + 0.1, (rows, cols)), shape=(n, n))
    g = g.maximum(g.T).tocsr()
    resolutions = np.ones(16, np.float32)
    labels = np.zeros((16, n), np.uint32)
    counts = np.full(16, 0xFFFFFFFF, np.uint32)
    mine_r, mine_w = socket.socketpair()
    mine_w.setblocking(False)
    signal.set_wakeup_fd(mine_w.fileno())
    print("ready", flush=True)
    try:
        leiden.leiden_multiresolution(g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32), None,
                                      labels, counts, resolutions, 0, 7, 2)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    print("unfinished runs", int((counts == 0xFFFFFFFF).sum()))
    print("wakeup restored", signal.set_wakeup_fd(-1) == mine_w.fileno())
"""


def test_ctrl_c_stops_every_run_and_restores_the_wakeup_descriptor(level, tmp_path):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SLOW_CALL.format(level=level))],
                             cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    lines = out.splitlines()
    assert lines[0] == "interrupted", (out, err)
    unfinished = int(lines[1].split()[-1])
    assert unfinished > 0, "the call ran every resolution to the end instead of stopping"
    assert lines[2] == "wakeup restored True"


@pytest.fixture
def small_graph():
    rng = np.random.default_rng(3)
    dense = np.kron(np.eye(4), np.ones((8, 8)))  # four cliques of 8 cells
    np.fill_diagonal(dense, 0)
    dense[7, 8] = dense[8, 7] = 0.05
    g = sp.csr_matrix(dense.astype(np.float32))
    neighbors = rng.integers(0, 32, (32, 4)).astype(np.uint32)
    return g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32), neighbors


def test_no_resolutions_still_opens_and_closes_the_watch(level, small_graph):
    leiden = importlib.import_module(f"pelma.{level}.leiden")
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    labels = np.zeros((0, 32), np.uint32)
    assert leiden.leiden_multiresolution(*small_graph, labels, np.zeros(0, np.uint32),
                                         np.zeros(0, np.float32), 1, 0, 4) == (False, False)
    assert signal.set_wakeup_fd(before) == before


def test_calls_off_the_main_thread_leave_the_wakeup_descriptor_alone(level, small_graph):
    leiden = importlib.import_module(f"pelma.{level}.leiden")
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
