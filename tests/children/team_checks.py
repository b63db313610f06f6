"""Child program: counting and clustering on the team sizes it is given, in
the process conditions a caller may impose (OpenMP thread limits and dynamic
team sizes set in the environment, a fork after parallel work, a fork from a
thread that never ran a team).  Every share of a team must have been
processed for the results to equal NumPy's and the single runs'.

    python team_checks.py LEVEL teams T...            the checks on each team size T
    python team_checks.py LEVEL forked-pool yes|no    a fork pool after a team; grandchildren or not
    python team_checks.py LEVEL fork-from-thread      a child forked from another thread
    python team_checks.py LEVEL claimed T...          the kernels that claim blocks, on each team size T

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


def claimed(num_threads):
    """The kernels whose threads claim blocks of the work, against their
    NumPy models: one line each.  The inputs hold 1 to 2 blocks by size and
    a team gets at least a block per thread, so a thread limit leaves the
    running threads more blocks than threads."""
    import scipy.sparse as sp

    g = np.random.default_rng(11)
    lines = []

    def line(name, good):
        lines.append(("ok" if good else "wrong") + f" {name} {num_threads}")

    def random_csr(rows, columns, most):
        """Rows of 0 to `most` entries at random columns, whole-number values
        (row sums exact in any order)."""
        indptr = np.r_[0, np.cumsum(g.integers(0, most + 1, rows))].astype(np.int32)
        return sp.csr_matrix((g.integers(0, 3, indptr[-1]).astype(np.float32),
                              g.integers(0, columns, indptr[-1]).astype(np.int32), indptr), shape=(rows, columns))

    m = random_csr(600_000, 60, 2)  # about 600,000 entries
    flags = np.full(m.shape[0], 9, np.uint8)
    parops.get_count_at_least_threshold_csr(m.data, m.indptr, 2, flags, num_threads)
    line("get_count_at_least_threshold_csr", np.array_equal(flags, np.add.reduceat(
        np.r_[m.data, 0], m.indptr[:-1]) * (np.diff(m.indptr) > 0) >= 2))
    lengths = np.empty(m.shape[0], np.uint32)
    parops.getnnz_csr(m.indptr, lengths, num_threads)
    line("getnnz_csr", np.array_equal(lengths, np.diff(m.indptr)))
    values = g.integers(0, 100, 1_200_001).astype(np.int64)
    flags = np.full(values.size, 9, np.uint8)
    parops.greater_than_or_equal(values, 50, flags, num_threads)
    line("greater_than_or_equal", np.array_equal(flags, values >= 50))
    line("largest_label", parops.largest_label(values, num_threads) == values.max())
    source = g.integers(0, 2**32, 500_000, dtype=np.uint64).astype(np.uint32)
    order = g.permutation(source.size)
    out = np.empty_like(source)
    parops.parallel_subset_1d_native(source, order, out, num_threads)
    line("parallel_subset_1d_native", np.array_equal(out, source[order]))
    words = m.data.view(np.uint32)
    picks = g.integers(0, m.shape[0], 500_000).astype(np.int32)
    expected = m[picks]
    got = np.empty(expected.nnz, np.uint32), np.empty(expected.nnz, np.int32), np.empty(picks.size + 1, np.int32)
    parops.csr_take_rows(words, m.indices, m.indptr, picks, *got, num_threads)
    line("csr_take_rows", np.array_equal(got[0].view(np.float32), expected.data)
         and np.array_equal(got[1], expected.indices) and np.array_equal(got[2], expected.indptr))
    kept = np.sort(g.choice(60, 25, replace=False))
    table = np.full(60, 0xFFFFFFFF, np.uint32)
    table[kept] = np.arange(kept.size)
    expected = expected[:, kept]
    data, indices, indptr = parops.csr_take_entries(words, m.indices, m.indptr, picks, table, num_threads)
    line("csr_take_entries", np.array_equal(data.view(np.float32), expected.data)
         and np.array_equal(indices, expected.indices) and np.array_equal(indptr, expected.indptr))
    parts = [g.random(size) for size in (700_001, 3, 0, 2_000_000)]
    joined = parops.concatenate_dense(parts, num_threads)
    line("concatenate_dense", np.array_equal(joined, np.concatenate(parts)))
    pointers = [np.r_[0, np.cumsum(g.integers(0, 5, rows))].astype(np.int64) for rows in (1_500_000, 1, 900_000)]
    shifted = [pointers[0]] + [p[1:] + sum(q[-1] for q in pointers[:i]) for i, p in enumerate(pointers) if i]
    line("concatenate_indptrs_int64", np.array_equal(parops.concatenate_indptrs_int64(pointers, num_threads),
                                                     np.concatenate(shifted)))
    left, right = m, random_csr(m.shape[0], 40, 3)
    stacked = sp.hstack([left, right], format="csr")
    out = (np.empty(stacked.nnz, np.uint32), np.empty(stacked.nnz, np.int32), np.empty(m.shape[0] + 1, np.int32))
    parops.csr_hstack([sp.csr_matrix((p.data.view(np.uint32), p.indices, p.indptr), shape=p.shape)
                       for p in (left, right)], np.array([0, 60], np.int32), *out, m.shape[0], num_threads)
    line("csr_hstack", np.array_equal(out[0].view(np.float32), stacked.data)
         and np.array_equal(out[1], stacked.indices) and np.array_equal(out[2], stacked.indptr))
    # Float sums: the shares' partial sums added in share order, the last
    # share's first (the model of test_counting.py), bit for bit.
    team = min(labels.size, num_threads)
    chunk = -(-labels.size // team)
    parts = []
    for t in range(team):
        part = np.zeros(300)
        np.add.at(part, labels[t * chunk:(t + 1) * chunk], weights[t * chunk:(t + 1) * chunk])
        parts.append(part)
    model = parts[-1]
    for part in parts[:-1]:
        model = model + part
    sums = np.empty(300)
    parops.weighted_bin_count(labels, weights, sums, num_threads)
    line("weighted_bin_count", np.array_equal(sums, model))
    return "\n".join(lines)


if __name__ == "__main__":
    mode = sys.argv[2]
    if mode == "teams":
        for t in sys.argv[3:]:
            check(int(t))
    elif mode == "forked-pool":
        forked_pool(sys.argv[3] == "yes")
    elif mode == "fork-from-thread":
        fork_from_thread()
    elif mode == "claimed":
        for t in sys.argv[3:]:
            print(claimed(int(t)), flush=True)
    else:
        raise SystemExit(f"unknown mode {mode}")
