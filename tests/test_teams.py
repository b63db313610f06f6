"""Thread teams under the conditions a caller's process imposes: a fork()
after parallel work, OpenMP thread limits and dynamic team sizes, several
Python threads calling at once, and team sizes far beyond the work or beyond
what the runtime can start."""
import os
import threading

import numpy as np
import pytest

from leiden_support import UINT32_MAX, gaussian_mixture_knn
from support import SANITIZED, run_child

pytestmark = pytest.mark.teams

def assert_all_ok(proc, expected_lines):
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == expected_lines, proc.stdout + proc.stderr
    assert all(line.startswith("ok ") for line in lines), proc.stdout


# children/team_checks.py prints one line per check, "ok <name>" or "wrong
# <name>": every share of a team must have been processed for the counts to
# equal NumPy's.


@pytest.mark.parametrize("env", [{"OMP_THREAD_LIMIT": "1"}, {"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true"},
                                 {"OMP_DYNAMIC": "true", "OMP_NUM_THREADS": "1"}],
                         ids=["thread-limit-1", "thread-limit-2", "dynamic", "dynamic-one-thread"])
def test_every_share_is_processed_when_the_runtime_starts_fewer_threads(level, env):
    assert_all_ok(run_child("team_checks.py", level, "teams", 1, 2, 3, 8, env=env, timeout=300), 16)


# Kernels whose threads claim blocks of the work from a shared counter: on
# inputs of many blocks, every block must be done once whichever threads the
# runtime starts and however many shares a thread takes.
CLAIM_TEAMS = [1, 2, 3, 7, 64]


@pytest.mark.parametrize("env", [{}, {"OMP_THREAD_LIMIT": "1"}, {"OMP_THREAD_LIMIT": "2"}, {"OMP_DYNAMIC": "true"}],
                         ids=["unlimited", "thread-limit-1", "thread-limit-2", "dynamic"])
def test_claimed_blocks_are_each_done_once_whatever_threads_run(level, env):
    proc = run_child("team_checks.py", level, "claimed", *CLAIM_TEAMS, env=env, timeout=300)
    assert_all_ok(proc, 11 * len(CLAIM_TEAMS))


def test_a_forked_pool_whose_parent_ran_a_team_completes(level):
    # Under the sanitizers the grandchildren are left out: a process forked
    # while threads of its parent are still exiting (the threads of the
    # parent's last region) can inherit a lock of the ASan runtime held, and
    # its first new thread then waits on it for ever, now and then, on a busy
    # machine (GCC 12's runtime keeps no fork handler for that lock; never
    # seen without the sanitizers).
    proc = run_child("team_checks.py", level, "forked-pool", "no" if SANITIZED else "yes", timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "done"
    # 4 checks in the parent, 4 per child task (4 tasks), 4 per grandchild (2).
    assert len(lines) - 1 == 4 + 16 + (0 if SANITIZED else 8), proc.stdout
    assert all(line.startswith("ok ") for line in lines[:-1]), proc.stdout


def test_a_child_forked_from_another_thread_completes(level):
    assert_all_ok(run_child("team_checks.py", level, "fork-from-thread", timeout=120), 8)


OTHER_LEVEL = {"x86_64_v2": "x86_64_v4", "x86_64_v4": "x86_64_v2"}


@pytest.mark.parametrize("first, second, first_level", [
    ("parops", "leiden", "same"), ("parops", "hdf5", "same"), ("hdf5", "parops", "same"),
    ("hdf5", "leiden", "same"), ("leiden", "hdf5", "same"), ("parops", "parops", "other")])
def test_a_module_first_imported_in_a_forked_child_runs_its_teams(level, first, second, first_level):
    """The parent runs a team in one module; the pool's children import
    another module for the first time (it saw no fork) and run teams in it
    (children/first_import_in_child.py)."""
    import pelma
    parent_level = level if first_level == "same" else OTHER_LEVEL[level]
    if parent_level not in pelma.supported_levels():
        pytest.skip(f"CPU does not support {parent_level}")
    proc = run_child("first_import_in_child.py", first, parent_level, second, level, timeout=180)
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


def test_concurrent_calls_equal_sequential_ones(parops, leiden, knn):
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


# ---------------------------------------------------------------------------
# Team sizes far beyond the work


def test_a_team_larger_than_the_runtime_can_start_still_completes(level):
    """The runtime ends the process when it cannot create a thread; a team of
    100,000 must not be asked of it as 100,000 threads."""
    proc = run_child("huge_teams.py", level, "beyond_the_runtime", timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["100000 [4, 0, 2]", "1000000 [4, 0, 2]", "bin_count True"]


# Every function that takes num_threads, called with 2**32 - 1 and 2**31 on
# small inputs, must give the exact result of its NumPy model without sizing
# scratch by the requested team.  Each function runs in its own interpreter
# whose address space is limited to 4 GiB (under the sanitizers, whose shadow
# memory rules out such a limit, allocations above 4 GiB fail and a resident
# size above it ends the process), so a kernel that allocates per requested
# thread fails instead of swapping the machine.
LIMIT = 4 << 30
HUGE_TEAM_CASES = ["bin_count", "weighted_bin_count", "bin_count_nogil", "concatenate_dense", "concatenate_indptrs",
                   "csr_hstack", "csr_take_rows", "csr_take_entries", "row_counts", "greater_than_or_equal", "parallel_subset", "leiden_multiresolution",
                   "read_all_datasets", "resolve_string_references", "h5read"]


# Float-weighted counts of 200,000 labels into 2,000 bins would need 3.2 GB
# (float64) with a histogram per share: under 3 GiB that must fail.
CASE_LIMITS = {"weighted_bin_count": 3 << 30}


@pytest.mark.parametrize("case", HUGE_TEAM_CASES)
def test_huge_team_sizes_give_the_exact_result_within_bounded_memory(level, case):
    limit = CASE_LIMITS.get(case, LIMIT)
    if SANITIZED:
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
               f":max_allocation_size_mb={limit >> 20}:hard_rss_limit_mb={limit >> 20}"}
        proc = run_child("huge_teams.py", level, case, env=env, timeout=600)
    else:
        proc = run_child("huge_teams.py", level, case, "--limit", limit, timeout=600)
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stdout + proc.stderr
