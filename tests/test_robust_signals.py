"""Ctrl-C during long calls, shown by the work a call did rather than by how
long it took: a faster machine cannot turn these checks into no-ops, since the
signal is sent at a point the call itself reports, and what is asserted is how
far the call got."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from robust_support import TESTS_DIR

pytestmark = pytest.mark.teams

# A random graph on which clustering finds no structure: every level is slow.
GRAPH = """
import importlib, signal, sys, threading, time
# A shell that starts jobs in the background leaves SIGINT ignored in them.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np, scipy.sparse as sp
leiden = importlib.import_module("pelma.{level}.leiden")
n = {cells}
rng = np.random.default_rng(1)
rows = np.repeat(np.arange(n), 8)
cols = (rows + rng.integers(1, n, rows.size)) % n
g = sp.csr_matrix((rng.random(rows.size).astype(np.float32) + 0.1, (rows, cols)), shape=(n, n))
g = g.maximum(g.T).tocsr()
data, indices, indptr = g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32)
"""


def start(code):
    return subprocess.Popen([sys.executable, "-u", "-c", textwrap.dedent(code)], cwd=TESTS_DIR,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child, timeout=120):
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return out.splitlines()


SINGLE = GRAPH + """
import builtins
real_print = builtins.print
def progress(line):
    real_print("progress", line, flush=True)
builtins.print = progress
labels = np.zeros(n, np.uint32)
try:
    leiden.leiden(data, indices, indptr, None, labels, 1.0, 1, 0, True)
    real_print("finished")
except KeyboardInterrupt:
    real_print("interrupted")
"""


def test_ctrl_c_stops_a_single_run_within_its_first_level(level):
    """The signal is sent when the run announces level 0's move phase, which on
    this graph is hundreds of thousands of node visits; the run checks at least
    every 131,072 nodes, so it must stop before announcing anything further."""
    child = start(SINGLE.format(level=level, cells=300_000))
    first = child.stdout.readline()
    assert first == "progress Leiden iteration 0, move phase: 300,000 nodes\n", first + child.stderr.read()
    child.send_signal(signal.SIGINT)
    lines = finish(child)
    assert lines[-1] == "interrupted", lines
    assert all("iteration 0," in line for line in lines[:-1]), lines


MANY = GRAPH + """
resolutions = np.ones({runs}, np.float32)
labels = np.zeros(({runs}, n), np.uint32)
counts = np.full({runs}, 0xFFFFFFFF, np.uint32)
done = threading.Event()
outcome = []
def call():
    try:
        leiden.leiden_multiresolution(data, indices, indptr, None, labels, counts, resolutions, 0, 7, {threads})
        outcome.append("finished")
    except KeyboardInterrupt:
        outcome.append("interrupted")
    done.set()
{how}
"""

ON_MAIN = """
print("ready", flush=True)
call()
print(outcome[0])
print("finished runs", int((counts != 0xFFFFFFFF).sum()))
"""

ON_WORKER = """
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
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_every_run_of_a_call_on_the_main_thread(level, threads):
    """64 runs of several seconds each: the call is interrupted after 0.5 s, so
    however fast the machine, most runs cannot have finished."""
    child = start(MANY.format(level=level, cells=150_000, runs=64, threads=threads, how=ON_MAIN))
    assert child.stdout.readline() == "ready\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    lines = finish(child)
    assert lines[0] == "interrupted", lines
    finished = int(lines[1].split()[-1])
    assert finished < 64 // 2, "the runs went on after the interrupt"


def test_ctrl_c_leaves_a_call_off_the_main_thread_running_to_its_end(level):
    """Off the main thread the watch never fires: the main thread receives
    the KeyboardInterrupt while the call runs, and the call completes every run."""
    child = start(MANY.format(level=level, cells=60_000, runs=6, threads=2, how=ON_WORKER))
    assert child.stdout.readline() == "ready\n"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    lines = finish(child)
    assert lines == ["main thread interrupted while the call was running: True", "finished", "finished runs 6"]
