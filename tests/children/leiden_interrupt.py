"""Child program: clustering of a random graph on which every level is slow
(no structure to find), for the Ctrl-C tests.  The parent sends SIGINT at a
point this program reports, then reads how far the call got.

    python leiden_interrupt.py LEVEL single CELLS
        leiden with progress lines ("progress <line>"), then "interrupted" or "finished",
        then "after ..." from a small run made afterwards
    python leiden_interrupt.py LEVEL parallel CELLS THREADS [RUNS]
        the same with leiden_parallel on a team of THREADS (RUNS resolutions side by side, 1 by default)
    python leiden_interrupt.py LEVEL sweep-main CELLS RUNS THREADS
        leiden_multiresolution of RUNS resolutions on the main thread, the
        signal wakeup descriptor set to a socket of this program's: "ready",
        then "interrupted" or "finished", "finished runs N" and "wakeup restored True|False"
    python leiden_interrupt.py LEVEL sweep-worker CELLS RUNS THREADS
        the same call on another thread while the main thread waits: "ready",
        then where the KeyboardInterrupt went, the call's outcome and "finished runs N"
"""
import builtins
import importlib
import signal
import socket
import sys
import threading

import numpy as np
import scipy.sparse as sp

# A shell that starts jobs in the background leaves SIGINT ignored in them.
signal.signal(signal.SIGINT, signal.default_int_handler)

level, mode, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
leiden = importlib.import_module(f"pelma.{level}.leiden")
rng = np.random.default_rng(1)
rows = np.repeat(np.arange(n), 8)
cols = (rows + rng.integers(1, n, rows.size)) % n
g = sp.csr_matrix((rng.random(rows.size).astype(np.float32) + 0.1, (rows, cols)), shape=(n, n))
g = g.maximum(g.T).tocsr()
data, indices, indptr = g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32)


def single(threads=0, runs=1):
    real_print = builtins.print

    def progress(line):
        real_print("progress", line, flush=True)

    builtins.print = progress
    labels = np.zeros(n, np.uint32)
    try:
        if threads:
            leiden.leiden_parallel(data, indices, indptr, None, None, np.zeros((runs, n), np.uint32),
                                   np.zeros(runs, np.uint32), np.zeros(runs, np.uint8),
                                   np.linspace(1, 2, runs, dtype=np.float32), 1, 1, 0, threads, True)
        else:
            leiden.leiden(data, indices, indptr, None, labels, 1.0, 1, 0, True)
        real_print("finished")
    except KeyboardInterrupt:
        real_print("interrupted")
    builtins.print = real_print
    # The module stays usable after an interrupted run.
    small = np.zeros(2, np.uint32)
    print("after", leiden.leiden(np.ones(2, np.float32), np.array([1, 0], np.int32), np.array([0, 1, 2], np.int32),
                                 None, small, 1.0, 1, 0, False), small.tolist(), flush=True)


def sweep(runs, threads, on_main):
    resolutions = np.ones(runs, np.float32)
    labels = np.zeros((runs, n), np.uint32)
    counts = np.full(runs, 0xFFFFFFFF, np.uint32)
    done = threading.Event()
    outcome = []

    def call():
        try:
            leiden.leiden_multiresolution(data, indices, indptr, None, labels, counts, resolutions, 0, 7, threads)
            outcome.append("finished")
        except KeyboardInterrupt:
            outcome.append("interrupted")
        done.set()

    if on_main:
        mine_r, mine_w = socket.socketpair()
        mine_w.setblocking(False)
        signal.set_wakeup_fd(mine_w.fileno())
        print("ready", flush=True)
        call()
        print(outcome[0])
        print("finished runs", int((counts != 0xFFFFFFFF).sum()))
        print("wakeup restored", signal.set_wakeup_fd(-1) == mine_w.fileno())
        return
    worker = threading.Thread(target=call)
    worker.start()
    print("ready", flush=True)
    try:
        while not done.wait(0.01):
            pass
        print("main thread not interrupted")
    except KeyboardInterrupt:
        print("main thread interrupted while the call was running:", not done.is_set())
    worker.join()
    print(outcome[0])
    print("finished runs", int((counts != 0xFFFFFFFF).sum()))


if __name__ == "__main__":
    if mode == "single":
        single()
    elif mode == "parallel":
        single(int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    else:
        sweep(int(sys.argv[4]), int(sys.argv[5]), mode == "sweep-main")
