"""Child program: counting and clustering on the team sizes it is given, in
the process conditions a caller may impose (OpenMP thread limits and dynamic
team sizes set in the environment, a fork after parallel work, a fork from a
thread that never ran a team).  Every share of a team must have been
processed for the results to equal NumPy's and the single runs'.

    python team_checks.py LEVEL teams T...            the checks on each team size T
    python team_checks.py LEVEL forked-pool yes|no    a fork pool after a team; grandchildren or not
    python team_checks.py LEVEL fork-from-thread      a child forked from another thread

Prints one line per check, "ok <check> <T>" or "wrong <check> <T>" (the pool
ends with "done")."""
import importlib
import multiprocessing
import os
import sys
import threading

import numpy as np

from leiden_support import gaussian_mixture_knn

LEVEL = sys.argv[1]
parops = importlib.import_module(f"pelma.{LEVEL}.parops")
leiden = importlib.import_module(f"pelma.{LEVEL}.leiden")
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


def parallel_rows(num_threads, chosen=resolutions):
    """leiden_parallel's rows: several resolutions on groups of a standing
    team, or one on the whole team."""
    rows = np.full((len(chosen), graph.num_cells), 0xFFFFFFFF, np.uint32)
    found = np.zeros(len(chosen), np.uint32)
    leiden.leiden_parallel(graph.data, graph.indices, graph.indptr, None, None, rows, found,
                           np.zeros(len(chosen), np.uint8), chosen, 2, 1, 9, num_threads, False)
    return rows, found


expected_parallel = parallel_rows(1)[0]
expected_counts = np.bincount(labels, minlength=300)
expected_weighted = np.bincount(labels, weights=weights, minlength=300)
expected_rows = single_runs()


def outcomes(num_threads):
    """The four checks on a team of num_threads, as lines."""
    lines = []
    counts = np.empty(300, np.uint32)
    parops.bin_count(labels, counts, num_threads)
    lines.append(("ok" if np.array_equal(counts, expected_counts) else "wrong") + f" bin_count {num_threads}")
    sums = np.empty(300, np.float64)
    parops.weighted_bin_count(labels, weights, sums, num_threads)
    good = np.allclose(sums, expected_weighted, rtol=1e-12)
    lines.append(("ok" if good else "wrong") + f" weighted_bin_count {num_threads}")
    rows = np.full((len(resolutions), graph.num_cells), 0xFFFFFFFF, np.uint32)
    found = np.zeros(len(resolutions), np.uint32)
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, found,
                                  resolutions, 3, 9, num_threads)
    good = np.array_equal(rows, expected_rows) and found.all()
    lines.append(("ok" if good else "wrong") + f" leiden_multiresolution {num_threads}")
    rows, found = parallel_rows(num_threads)
    one, _ = parallel_rows(num_threads, resolutions[2:3])
    good = np.array_equal(rows, expected_parallel) and found.all() and np.array_equal(one[0], expected_parallel[2])
    lines.append(("ok" if good else "wrong") + f" leiden_parallel {num_threads}")
    return "\n".join(lines)


def check(num_threads):
    print(outcomes(num_threads), flush=True)


def in_forked_child(num_threads):
    """outcomes(num_threads) computed in a child forked from the calling thread."""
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


def forked_pool(grandchildren):
    check(2)  # the parent's teams exist now; a forked child's runtime believes it has them
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:
        for lines in pool.map(outcomes, [2, 3, 2, 8]) + pool.map(in_forked_child, [2, 2] if grandchildren else []):
            print(lines)
    print("done")


def fork_from_thread():
    check(2)
    # the forking thread never ran a team
    t = threading.Thread(target=lambda: print(in_forked_child(2)))
    t.start()
    t.join()


if __name__ == "__main__":
    mode = sys.argv[2]
    if mode == "teams":
        for t in sys.argv[3:]:
            check(int(t))
    elif mode == "forked-pool":
        forked_pool(sys.argv[3] == "yes")
    elif mode == "fork-from-thread":
        fork_from_thread()
    else:
        raise SystemExit(f"unknown mode {mode}")
