"""Thread teams under the conditions a caller's process imposes: a fork()
after parallel work, OpenMP thread limits and dynamic team sizes, and several
Python threads calling at once."""
import importlib
import threading

import numpy as np
import pytest

from leiden_support import UINT32_MAX, gaussian_mixture_knn
from robust_support import SANITIZED, run_isolated

pytestmark = pytest.mark.teams

# Counting and clustering on the team sizes a script is given; prints one line
# per check, "ok <name>" or "wrong <name>".  Every share of a team must have
# been processed for the counts to equal NumPy's.
TEAM_CHECKS = """
import importlib, sys
import numpy as np
from leiden_support import gaussian_mixture_knn
level = {level!r}
parops = importlib.import_module(f"pelma.{{level}}.parops")
leiden = importlib.import_module(f"pelma.{{level}}.leiden")
rng = np.random.default_rng(5)
labels = rng.integers(0, 300, 1_000_003).astype(np.int64)
weights = rng.random(labels.size)
graph, neighbors, _ = gaussian_mixture_knn(1500, 6, 4, 8, seed=2)
resolutions = np.array([0.3, 0.7, 1.0, 1.4, 2.0], np.float32)

def single_runs():
    rows = []
    for r in resolutions:
        out = np.empty(graph.num_cells, np.uint32)
        leiden.leiden(graph.data, graph.indices, graph.indptr, neighbors, out, float(r), 3, 9, False)
        rows.append(out)
    return np.array(rows)

expected_counts = np.bincount(labels, minlength=300)
expected_weighted = np.bincount(labels, weights=weights, minlength=300)
expected_rows = single_runs()

def outcomes(num_threads):
    # the three checks on a team of num_threads, as lines
    lines = []
    counts = np.empty(300, np.uint32)
    parops.bin_count(labels, counts, num_threads)
    lines.append(("ok" if np.array_equal(counts, expected_counts) else "wrong") + f" bin_count {{num_threads}}")
    sums = np.empty(300, np.float64)
    parops.weighted_bin_count(labels, weights, sums, num_threads)
    good = np.allclose(sums, expected_weighted, rtol=1e-12)
    lines.append(("ok" if good else "wrong") + f" weighted_bin_count {{num_threads}}")
    rows = np.full((len(resolutions), graph.num_cells), 0xFFFFFFFF, np.uint32)
    found = np.zeros(len(resolutions), np.uint32)
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, found,
                                  resolutions, 3, 9, num_threads)
    good = np.array_equal(rows, expected_rows) and found.all()
    lines.append(("ok" if good else "wrong") + f" leiden_multiresolution {{num_threads}}")
    return "\\n".join(lines)

def check(num_threads):
    print(outcomes(num_threads), flush=True)
"""


def assert_all_ok(proc, expected_lines):
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == expected_lines, proc.stdout + proc.stderr
    assert all(line.startswith("ok ") for line in lines), proc.stdout


@pytest.mark.parametrize("env", [{"OMP_THREAD_LIMIT": "1"}, {"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true"},
                                 {"OMP_DYNAMIC": "true", "OMP_NUM_THREADS": "1"}],
                         ids=["thread-limit-1", "thread-limit-2", "dynamic", "dynamic-one-thread"])
def test_every_share_is_processed_when_the_runtime_starts_fewer_threads(level, env):
    code = TEAM_CHECKS.format(level=level) + "\nfor t in (1, 2, 3, 8):\n    check(t)\n"
    assert_all_ok(run_isolated(code, env=env, timeout=300), 12)


FORKED_POOL = TEAM_CHECKS + """
import multiprocessing, os
check(2)  # the parent's teams exist now; a forked child's runtime believes it has them
def in_child(num_threads):
    return outcomes(num_threads)
def in_grandchild(num_threads):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, outcomes(num_threads).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        lines = f.read()
    os.waitpid(pid, 0)
    return lines
context = multiprocessing.get_context("fork")
with context.Pool(2) as pool:
    for lines in pool.map(in_child, [2, 3, 2, 8]) + pool.map(in_grandchild, [2, 2] if {grandchildren} else []):
        print(lines)
print("done")
"""


def test_a_forked_pool_whose_parent_ran_a_team_completes(level):
    # Under the sanitizers the grandchildren are left out: a process forked
    # while threads of its parent are still exiting (the threads of the
    # parent's last region) can inherit a lock of the ASan runtime held, and
    # its first new thread then waits on it for ever, now and then, on a busy
    # machine (GCC 12's runtime keeps no fork handler for that lock; never
    # seen without the sanitizers).
    proc = run_isolated(FORKED_POOL.format(level=level, grandchildren=not SANITIZED), timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "done"
    # 3 checks in the parent, 3 per child task (4 tasks), 3 per grandchild (2).
    assert len(lines) - 1 == 3 + 12 + (0 if SANITIZED else 6), proc.stdout
    assert all(line.startswith("ok ") for line in lines[:-1]), proc.stdout


FORK_FROM_A_THREAD = TEAM_CHECKS + """
import os, threading
check(2)
def fork_and_check():
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, outcomes(2).encode())  # the forking thread never ran a team
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        print(f.read())
    os.waitpid(pid, 0)
t = threading.Thread(target=fork_and_check)
t.start()
t.join()
"""


def test_a_child_forked_from_another_thread_completes(level):
    assert_all_ok(run_isolated(FORK_FROM_A_THREAD.format(level=level), timeout=120), 6)


# The parent runs a team in one module; the pool's children import another
# module for the first time (it saw no fork) and run teams in it.  The OpenMP
# runtime is one per process, so the parent's parked workers are the child's
# problem whichever module meets them.  Each call is checked against a result
# made without a team.
FIRST_IMPORT_IN_CHILD = """
import importlib, multiprocessing, os, sys, tempfile
import numpy as np
(first, first_level), (second, second_level) = {first!r}, {second!r}

def parops_call(level):
    parops = importlib.import_module(f"pelma.{{level}}.parops")
    labels = np.arange(200_003) % 7
    counts = np.empty(7, np.uint32)
    parops.bin_count(labels, counts, 2)
    return counts.tolist() == np.bincount(labels).tolist()

def leiden_call(level):
    from leiden_support import gaussian_mixture_knn
    leiden = importlib.import_module(f"pelma.{{level}}.leiden")
    graph, neighbors, _ = gaussian_mixture_knn(300, 3, 3, 6, seed=1)
    resolutions = np.array([0.5, 1.0], np.float32)
    rows = np.zeros((2, graph.num_cells), np.uint32)
    found = np.zeros(2, np.uint32)
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, found, resolutions,
                                  1, 3, 2)
    one = np.empty(graph.num_cells, np.uint32)
    leiden.leiden(graph.data, graph.indices, graph.indptr, neighbors, one, 1.0, 1, 3, False)
    return np.array_equal(rows[1], one)

def hdf5_call(level):
    from hdf5_support import plan_args
    hdf5 = importlib.import_module(f"pelma.{{level}}.hdf5")
    data = os.urandom(1 << 16)
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.flush()
        into = np.empty(len(data), np.uint8)
        hdf5.read_all_datasets(*plan_args(f.fileno(), fixed=[(into, 0)], num_threads=2))
    return into.tobytes() == data

CALLS = {{"parops": parops_call, "leiden": leiden_call, "hdf5": hdf5_call}}
print("parent", CALLS[first](first_level))
assert f"pelma.{{second_level}}.{{second}}" not in sys.modules

def in_child(_):
    return CALLS[second](second_level)

with multiprocessing.get_context("fork").Pool(2) as pool:
    print("children", pool.map(in_child, range(4)))
"""

OTHER_LEVEL = {"x86_64_v2": "x86_64_v4", "x86_64_v4": "x86_64_v2"}


@pytest.mark.parametrize("first, second, first_level", [
    ("parops", "leiden", "same"), ("parops", "hdf5", "same"), ("hdf5", "parops", "same"),
    ("hdf5", "leiden", "same"), ("leiden", "hdf5", "same"), ("parops", "parops", "other")])
def test_a_module_first_imported_in_a_forked_child_runs_its_teams(level, first, second, first_level):
    import pelma
    parent_level = level if first_level == "same" else OTHER_LEVEL[level]
    if parent_level not in pelma.supported_levels():
        pytest.skip(f"CPU does not support {parent_level}")
    code = FIRST_IMPORT_IN_CHILD.format(first=(first, parent_level), second=(second, level))
    proc = run_isolated(code, timeout=180)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines() == ["parent True", "children [True, True, True, True]"], proc.stdout


# ---------------------------------------------------------------------------
# Several Python threads at once


@pytest.fixture(scope="module")
def knn():
    return gaussian_mixture_knn(2000, 6, 4, 8, seed=3)


def hammer(calls, threads_per_call=3):
    """Runs every call on its own Python threads (all released together by a
    barrier) and returns their results, in call order, per repetition."""
    barrier = threading.Barrier(len(calls) * threads_per_call)
    results = [[None] * threads_per_call for _ in calls]
    errors = []

    def run(i, j):
        try:
            barrier.wait()
            results[i][j] = calls[i]()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    workers = [threading.Thread(target=run, args=(i, j)) for i in range(len(calls)) for j in range(threads_per_call)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors, errors
    return results


def test_concurrent_calls_equal_sequential_ones(level, knn):
    parops = importlib.import_module(f"pelma.{level}.parops")
    leiden = importlib.import_module(f"pelma.{level}.leiden")
    graph, neighbors, _ = knn
    rng = np.random.default_rng(8)
    labels = rng.integers(0, 1000, 400_000).astype(np.uint32)
    weights = rng.integers(-5, 5, labels.size).astype(np.int64)

    def counts(num_threads):
        out = np.empty(1000, np.uint32)
        parops.bin_count(labels, out, num_threads)
        return out

    def weighted(num_threads):
        out = np.empty(1000, np.int64)
        parops.weighted_bin_count(labels, weights, out, num_threads)
        return out

    def single(resolution):
        out = np.empty(graph.num_cells, np.uint32)
        found = leiden.leiden(graph.data, graph.indices, graph.indptr, neighbors, out, resolution, 2, 4, False)
        return out, found

    def many(resolutions, num_threads):
        rows = np.full((len(resolutions), graph.num_cells), UINT32_MAX, np.uint32)
        found = np.zeros(len(resolutions), np.uint32)
        flags = leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, found,
                                              np.array(resolutions, np.float32), 2, 4, num_threads)
        return rows, found, flags

    calls = [lambda: counts(2), lambda: counts(1), lambda: weighted(3), lambda: single(1.0),
             lambda: many([0.5, 1.0, 2.0], 2), lambda: many([2.0, 0.5], 1), lambda: many([1.0, 0.25, 0.5, 4.0], 3)]
    expected = [call() for call in calls]
    for i, per_thread in enumerate(hammer(calls)):
        for result in per_thread:
            assert_same(result, expected[i]), f"call {i}"


def assert_same(a, b):
    if isinstance(a, tuple):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, np.ndarray):
        assert np.array_equal(a, b)
    else:
        assert a == b


HUGE_TEAMS = """
import importlib
import numpy as np
parops = importlib.import_module("pelma.{level}.parops")
out = np.zeros(3, np.uint32)
for num_threads in (100_000, 1_000_000):
    parops.parallel_subset_1d_native(np.arange(5, dtype=np.uint32), np.array([4, 0, 2]), out, num_threads)
    print(num_threads, out.tolist())
labels = np.arange(300_000, dtype=np.int64) % 7
counts = np.zeros(7, np.uint32)
parops.bin_count(labels, counts, 200_000)
print("bin_count", counts.tolist() == np.bincount(labels).tolist())
"""


def test_a_team_larger_than_the_runtime_can_start_still_completes(level):
    """The runtime ends the process when it cannot create a thread; a team of
    100,000 must not be asked of it as 100,000 threads."""
    proc = run_isolated(HUGE_TEAMS.format(level=level), timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["100000 [4, 0, 2]", "1000000 [4, 0, 2]", "bin_count True"]
