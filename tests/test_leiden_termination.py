"""leiden: every accepted input ends, asymmetric ones included, and Ctrl-C is heard during any run.

Runs that could hang go to a child interpreter with a generous time limit, so a hang fails the
test instead of blocking the suite."""
import signal
import time

import pytest

import support

# A limit only against a hang: every run below takes milliseconds to a few seconds.
HANG_LIMIT = 300


def run_child(code, tmp_path, timeout=HANG_LIMIT):
    """Runs code in a fresh interpreter that sees the tests directory; a child still running at
    the limit is killed (TimeoutError shows its output so far).  Returns its output."""
    child = support.run_isolated(code, timeout=timeout, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    return child.stdout


# ---------------------------------------------------------------------------
# The 42-cell graphs that once looped


LOOPING_RUN = """
import builtins, importlib, sys
import numpy as np
from leiden_support import {graph}
module = importlib.import_module("pelma.{level}.leiden")
lines = []
builtins.print = lambda line: lines.append(line)
found = []
for dtype in (np.int32, np.int64):
    graph, resolution, seed = {graph}(dtype)
    labels = np.full(graph.num_cells, 2**32 - 1, np.uint32)
    result = module.leiden(graph.data, graph.indices, graph.indptr, None, labels, resolution, 0, seed, True)
    rows = np.full((2, graph.num_cells), 2**32 - 1, np.uint32)
    counts = np.zeros(2, np.uint32)
    module.leiden_multiresolution(graph.data, graph.indices, graph.indptr, None, rows, counts,
                                  np.array([resolution, resolution], np.float32), 0, seed, 2)
    found.append((result, labels.tolist(), counts.tolist(), rows.tolist()))
moves = [line for line in lines if "move phase" in line]
sys.stdout.write(repr((found, len(moves), lines[-1])) + "\\n")
"""


@pytest.mark.parametrize("graph", ["looping_graph", "queue_cycling_graph"])
def test_a_graph_that_looped_ends(level, graph, tmp_path):
    found, moves, last = eval(run_child(LOOPING_RUN.format(level=level, graph=graph), tmp_path))
    (result, labels, counts, rows), wide = found
    assert result == (42, False, False)  # min_cluster_size 0: every label value counts
    assert all(0 <= label < 42 for label in labels)
    assert wide == found[0], "index widths differ"
    assert counts == [42, 42] and rows == [labels, labels], "leiden_multiresolution differs"
    # The last levels merge nothing and move communities back and forth; 100 such levels in a row
    # end the run with the labels it has (real runs have at most a few).
    assert moves > 100
    assert last.endswith(", aggregation")


LOOPING_PASSES = """
import importlib, sys
import numpy as np
from leiden_support import {graph}
module = importlib.import_module("pelma.{level}.leiden")
found = []
for dtype in (np.int32, np.int64):
    graph, resolution, seed = {graph}(dtype)
    for n_iterations in (1, 3, -1):
        rows = np.full((2, graph.num_cells), 2**32 - 1, np.uint32)
        counts = np.zeros(2, np.uint32)
        alone = np.zeros(2, np.uint8)
        module.leiden_iterations(graph.data, graph.indices, graph.indptr, None, None, rows, counts, alone,
                                 np.array([resolution, resolution], np.float32), n_iterations, 0, seed, 2, False)
        found.append((n_iterations, counts.tolist(), rows.tolist()))
sys.stdout.write(repr(found) + "\\n")
"""


@pytest.mark.parametrize("graph", ["looping_graph", "queue_cycling_graph"])
def test_repeated_passes_on_a_graph_that_looped_end(level, graph, tmp_path):
    found = eval(run_child(LOOPING_PASSES.format(level=level, graph=graph), tmp_path))
    assert found[:3] == found[3:], "index widths differ"
    for n_iterations, counts, rows in found:
        assert rows[0] == rows[1] and counts == [42, 42], n_iterations  # min_cluster_size 0
        assert all(0 <= label < 42 for label in rows[0])


INTERRUPTED_COPIES = """
import importlib, signal, sys, time, traceback
import numpy as np
from leiden_support import disjoint_copies, looping_graph
signal.signal(signal.SIGINT, signal.default_int_handler)
module = importlib.import_module("pelma.{level}.leiden")
graph, resolution, seed = looping_graph()
# Alone, the graph's run now ends within milliseconds, before a signal could come. 1,000 copies,
# each seeing the gains it would see alone and most of them cycling, make a run of a few seconds
# until the guards end it; the signal comes 0.3 s in.
copies = 1000
graph = disjoint_copies(graph, copies)
labels = np.zeros((2, graph.num_cells), np.uint32)
counts = np.zeros(2, np.uint32)
print("ready", flush=True)
try:
    if "{entry}" == "leiden":
        module.leiden(graph.data, graph.indices, graph.indptr, None, labels[0], resolution * copies, 0, seed, False)
    else:
        module.leiden_multiresolution(graph.data, graph.indices, graph.indptr, None, labels, counts,
                                      np.full(2, resolution * copies, np.float32), 0, seed, 2)
except KeyboardInterrupt as error:
    print("KeyboardInterrupt from", traceback.extract_tb(error.__traceback__)[-1].name, flush=True)
else:
    print("returned", flush=True)
"""


def interrupted_child(code, tmp_path, delay):
    """Runs code in a fresh interpreter, waits for its line "ready", sends it SIGINT after
    delay(lines printed before "ready") seconds; returns those lines and the rest of the output."""
    child = support.Started(code, cwd=tmp_path)
    before = []
    try:
        while (line := child.readline()) != "ready\n":
            assert line, child.stderr()
            before.append(line)
        time.sleep(delay(before))
    except BaseException:
        child.process.kill()
        raise
    child.send_signal(signal.SIGINT)
    return before, "".join(line + "\n" for line in child.finish(timeout=HANG_LIMIT))


@pytest.mark.parametrize("entry", ["leiden", "leiden_multiresolution"])
def test_ctrl_c_cuts_short_a_run_that_once_looped(level, entry, tmp_path):
    _, out = interrupted_child(INTERRUPTED_COPIES.format(level=level, entry=entry), tmp_path, lambda _: 0.3)
    # Raised by the run's own poll, inside the call: the compiled function is the innermost entry.
    assert out == f"KeyboardInterrupt from pelma.{level}.leiden.{entry}\n"


INTERRUPTED_DENSE = """
import importlib, signal, time
import numpy as np
signal.signal(signal.SIGINT, signal.default_int_handler)
module = importlib.import_module("pelma.{level}.leiden")
# Every cell joined to every other: 4,000 nodes with rows of 3,999 entries. Few nodes but much
# work per node, so a poll counting nodes alone would come only near the end of the run.
n = 4000
rng = np.random.default_rng(0)
dense = rng.random((n, n), dtype=np.float32)
dense = (dense + dense.T) / np.float32(2)
off_diagonal = ~np.eye(n, dtype=bool)
data = np.ascontiguousarray(dense[off_diagonal])
indices = np.ascontiguousarray(np.broadcast_to(np.arange(n, dtype=np.int32), (n, n))[off_diagonal])
indptr = np.arange(n + 1, dtype=np.int32) * (n - 1)
del dense
labels = np.zeros((2, n), np.uint32)
counts = np.zeros(2, np.uint32)

def run():
    if "{entry}" == "leiden":
        module.leiden(data, indices, indptr, None, labels[0], 1.0, 0, 0, False)
    elif "{entry}" == "leiden_iterations":
        module.leiden_iterations(data, indices, indptr, None, None, labels, counts, np.zeros(2, np.uint8),
                                 np.ones(2, np.float32), 3, 0, 0, 2, False)
    else:
        module.leiden_multiresolution(data, indices, indptr, None, labels, counts,
                                      np.ones(2, np.float32), 0, 0, 2)

start = time.perf_counter()
run()
print("full run", time.perf_counter() - start, flush=True)
print("ready", flush=True)
start = time.perf_counter()
try:
    run()
except KeyboardInterrupt:
    print("KeyboardInterrupt after", time.perf_counter() - start, flush=True)
else:
    print("returned after", time.perf_counter() - start, flush=True)
"""


@pytest.mark.parametrize("entry", ["leiden", "leiden_multiresolution", "leiden_iterations"])
def test_ctrl_c_is_heard_early_in_a_run_on_a_dense_graph(level, entry, tmp_path):
    before, out = interrupted_child(INTERRUPTED_DENSE.format(level=level, entry=entry), tmp_path,
                                    lambda lines: float(lines[0].split()[-1]) / 10)
    full = float(before[0].split()[-1])
    assert out.startswith("KeyboardInterrupt after "), out
    # Measured against the same run uninterrupted in the same process, so a faster machine
    # shortens both: the signal came a tenth of the way in and must cut the run well short.
    assert float(out.split()[-1]) < full / 2, (out, full)


# ---------------------------------------------------------------------------
# Random small graphs of every kind the checks accept


SWEEP = """
import importlib
import numpy as np
module = importlib.import_module("pelma.{level}.leiden")
rng = np.random.default_rng({seed})
kind = "{kind}"
for case in range({cases}):
    n = int(rng.integers(2, 90))
    k = int(rng.integers(1, 9))
    rows = np.repeat(np.arange(n), k)
    cols = rng.integers(0, n, size=len(rows))
    if kind != "self-loops":
        keep = rows != cols
        rows, cols = rows[keep], cols[keep]
    weights = rng.uniform(0.01, 1.0, size=len(rows)).astype(np.float32)
    if kind == "zeros":
        weights[rng.random(len(weights)) < 0.4] = 0.0
    if kind == "tiny":
        weights = (weights * np.float32(10.0) ** rng.integers(-44, 0, size=len(weights))).astype(np.float32)
    if kind == "integers":
        weights = rng.integers(1, 10, size=len(rows)).astype(np.float32)
    order = np.lexsort((rng.random(len(rows)), rows))  # rows in order, entries within a row shuffled
    rows, cols, weights = rows[order], cols[order], weights[order]
    if kind == "symmetric-zeros":  # each edge in both directions with one weight, a third of them 0
        weights[rng.random(len(weights)) < 0.3] = 0.0
        rows, cols, weights = np.concatenate([rows, cols]), np.concatenate([cols, rows]), np.tile(weights, 2)
        order = np.lexsort((cols, rows))
        rows, cols, weights = rows[order], cols[order], weights[order]
    data, indices = weights, cols  # duplicate entries kept
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=n))])
    data = np.ascontiguousarray(data, np.float32)
    indices = np.ascontiguousarray(indices, np.int32)
    indptr = np.ascontiguousarray(indptr, np.int32)
    resolution = float(rng.uniform(0.05, 2.5))
    seed = int(rng.integers(0, 2**64, dtype=np.uint64))
    min_cluster_size = int(rng.integers(0, 3))
    neighbors = np.ascontiguousarray((np.arange(n)[:, None] + rng.integers(1, n, size=(n, 3))) % n, np.uint32)
    print("case", case, n, "cells", resolution, seed, flush=True)
    labels = np.full(n, 2**32 - 1, np.uint32)
    try:
        result = module.leiden(data, indices, indptr, neighbors, labels, resolution, min_cluster_size, seed, False)
    except ValueError as error:
        assert "every cell ended up in a cluster by itself" in str(error) or "cannot be assigned" in str(error)
        result = None
    if result is not None and min_cluster_size <= 1 and n > 1:
        assert result[1:] == (False, False)
        assert labels.max() < result[0], "labels not numbered"
    rows_out = np.full((1, n), 2**32 - 1, np.uint32)
    counts = np.zeros(1, np.uint32)
    try:
        module.leiden_multiresolution(data, indices, indptr, neighbors, rows_out, counts,
                                      np.array([resolution], np.float32), min_cluster_size, seed, 1)
    except ValueError:
        assert result is None
    else:
        assert result is not None and counts[0] == result[0] and np.array_equal(rows_out[0], labels)
print("done", flush=True)
"""

KINDS = ["asymmetric", "zeros", "tiny", "integers", "self-loops", "symmetric-zeros"]


@pytest.mark.parametrize("kind", KINDS)
def test_random_small_graphs_end(level, kind, tmp_path):
    # Before runs were guarded, 58 of the 750 asymmetric graphs here ran forever (21 of the 150
    # with uniform weights); the symmetric ones all ended.
    code = SWEEP.format(level=level, seed=KINDS.index(kind) + 101, kind=kind, cases=150)
    out = run_child(code, tmp_path)
    assert out.splitlines()[-1] == "done"
    assert sum(line.startswith("case ") for line in out.splitlines()) == 150
