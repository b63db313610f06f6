"""The parallel Leiden algorithm (leiden_parallel, pelma.leiden's default):
labels that do not depend on the team size, the runtime's thread limits, the
level or the index width; graphs on which simultaneous moves would swap
forever; known answers (disjoint cliques, rings of cliques, the resolution
limit, a self-loop); weights the integer form cannot hold; Ctrl-C; rows of a
sequence of resolutions; the refinement's draw among nearly equal gains, and
groups split off a cluster they were started in."""
import hashlib
import signal

import numpy as np
import pytest
import scipy.sparse as sp

import pelma
from leiden_support import (UINT32_MAX, Graph, clique_edges, gaussian_mixture_knn, graph_from_edges,
                            graph_from_matrix, modularity, partition_of, planted_partition)
from support import Started

TEAMS = (1, 2, 3, 5, 8, 16, 64)


def run(module, graph, *, threads=1, resolutions=(1.0,), n_iterations=2, seed=0, membership=None,
        min_cluster_size=1, neighbors=None):
    """leiden_parallel; returns (labels of every resolution, clusters per resolution, singletons flags)."""
    labels = np.full((len(resolutions), graph.num_cells), UINT32_MAX, np.uint32)
    found = np.zeros(len(resolutions), np.uint32)
    alone = np.zeros(len(resolutions), np.uint8)
    result = module.leiden_parallel(graph.data, graph.indices, graph.indptr, neighbors, membership, labels, found,
                                    alone, np.asarray(resolutions, np.float32), n_iterations, min_cluster_size, seed,
                                    threads, False)
    assert result == (False, False)
    return labels, found, alone


@pytest.fixture(scope="module")
def mixture():
    # Large enough for the steps of a level to be split among a dozen parts.
    graph, _, truth = gaussian_mixture_knn(12_000, 12, 6, 10, seed=3)
    return graph, truth


@pytest.mark.parametrize("n_iterations", [1, 2, -1])
@pytest.mark.parametrize("start", ["singletons", "membership"])
def test_labels_are_the_same_for_every_team_and_index_width(leiden, mixture, n_iterations, start):
    graph, truth = mixture
    membership = None
    if start == "membership":
        # A coarse partition to start from: pairs of mixture components.
        membership = np.ascontiguousarray(truth // 2, np.uint32)
    reference, found, _ = run(leiden, graph, n_iterations=n_iterations, membership=membership)
    assert 6 <= found[0] <= 40
    assert modularity(graph, reference[0]) > 0.7
    for index in (np.int32, np.int64):
        wide = graph.with_index(index)
        for threads in TEAMS:
            labels, counts, _ = run(leiden, wide, threads=threads, n_iterations=n_iterations, membership=membership)
            assert np.array_equal(labels, reference), (index, threads)
            assert counts[0] == found[0]


def with_loops_and_zeros(graph):
    """The graph with a self-loop on every fifth cell and explicit zero weights
    on a symmetric set of entries (the loops' rows included)."""
    n = graph.num_cells
    loops = sp.diags(np.where(np.arange(n) % 5 == 0, 0.5, 0.0).astype(np.float32))
    matrix = sp.csr_matrix(sp.csr_matrix((graph.data, graph.indices, graph.indptr), shape=(n, n)) + loops)
    matrix.sort_indices()
    rows = np.repeat(np.arange(n), np.diff(matrix.indptr))
    matrix.data[(rows + matrix.indices) % 13 == 0] = 0.0
    return Graph(np.ascontiguousarray(matrix.data, np.float32), np.ascontiguousarray(matrix.indices, np.int32),
                 np.ascontiguousarray(matrix.indptr, np.int32))


@pytest.mark.parametrize("variant", ["plain", "loops and zero weights"])
def test_labels_are_the_same_with_hash_or_dense_tables_of_weights(leiden, mixture, variant):
    # The dense table is left clean by every evaluation (self-loops and zero
    # weights included), and offers the hash table's candidates in its order.
    graph, _ = mixture
    if variant != "plain":
        graph = with_loops_and_zeros(graph)
        assert np.count_nonzero(graph.data == 0) > 0
    # Two threads: the most that take dense tables.
    dense, _, _ = run(leiden, graph, threads=2, n_iterations=-1)
    before = leiden._set_parallel_dense_budget(0)
    try:
        hashed, _, _ = run(leiden, graph, threads=2, n_iterations=-1)
    finally:
        leiden._set_parallel_dense_budget(before)
    assert before > 0 and np.array_equal(dense, hashed)


def test_labels_are_the_same_on_every_level(mixture):
    graph, _ = mixture
    digests = set()
    for level in pelma.supported_levels():
        module = pelma._levels.module("leiden", level)
        labels, _, _ = run(module, graph, threads=4, n_iterations=-1)
        digests.add(hashlib.sha256(labels.tobytes()).hexdigest())
    assert len(digests) == 1


@pytest.mark.parametrize("env", [{"OMP_DYNAMIC": "true"}, {"OMP_THREAD_LIMIT": "1"}],
                         ids=["dynamic", "thread-limit-1"])
def test_labels_are_the_same_when_the_runtime_starts_fewer_threads(level, env, run_python):
    code = f"""
import hashlib, importlib, sys
import numpy as np
from leiden_support import gaussian_mixture_knn
module = importlib.import_module("pelma.{level}.leiden")
graph, _, _ = gaussian_mixture_knn(12_000, 12, 6, 10, seed=3)
for threads in (1, 8, 64):
    labels = np.zeros((1, graph.num_cells), np.uint32)
    module.leiden_parallel(graph.data, graph.indices, graph.indptr, None, None, labels, np.zeros(1, np.uint32),
                           np.zeros(1, np.uint8), np.ones(1, np.float32), 2, 1, 0, threads, False)
    print(hashlib.sha256(labels.tobytes()).hexdigest())
"""
    here = run_python(code, timeout=300)
    there = run_python(code, env=env, timeout=300)
    assert here.returncode == 0 and there.returncode == 0, here.stderr + there.stderr
    lines = here.stdout.split()
    assert len(lines) == 3 and len(set(lines)) == 1, here.stdout
    assert there.stdout.split() == lines


def test_pairs_that_simultaneous_moves_would_swap_end_merged(leiden):
    # A perfect matching: moved all at once, every node would take its
    # partner's community and the pairs would swap forever.  Also a ring
    # (each node between two equally good partners) and two nodes alone.
    pairs = [(2 * i, 2 * i + 1) for i in range(300)]
    ring = [(600 + i, 600 + (i + 1) % 40) for i in range(40)]
    graph = graph_from_edges(642, pairs + ring + [(640, 641)])
    for threads in (1, 8):
        labels, found, _ = run(leiden, graph, threads=threads, n_iterations=1)
        parts = partition_of(labels[0])
        assert all(frozenset(p) in parts for p in pairs + [(640, 641)])
        ring_parts = [p for p in parts if min(p) >= 600 and max(p) < 640]
        assert sum(len(p) for p in ring_parts) == 40 and all(len(p) >= 2 for p in ring_parts)


def test_disjoint_cliques_are_found(leiden):
    sizes = [3, 4, 5, 8, 13, 21]
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    edges = [e for s, n in zip(starts, sizes) for e in clique_edges(int(s), n)]
    graph = graph_from_edges(sum(sizes), edges)
    labels, found, _ = run(leiden, graph, threads=4, n_iterations=-1)
    assert found[0] == len(sizes)
    assert partition_of(labels[0]) == {frozenset(range(s, s + n)) for s, n in zip(starts, sizes)}


def test_a_ring_of_cliques_shows_the_resolution_limit(leiden):
    # 30 cliques of 5 joined in a ring by single edges.  Joining two
    # neighbouring cliques gains 1 - gamma * 22 * 22 / 660: positive at
    # resolution 1 (modularity's resolution limit), negative at 2.
    edges = [e for c in range(30) for e in clique_edges(5 * c, 5)]
    edges += [(5 * c + 4, (5 * c + 5) % 150) for c in range(30)]
    graph = graph_from_edges(150, edges)
    cliques = [frozenset(range(5 * c, 5 * c + 5)) for c in range(30)]
    labels, found, _ = run(leiden, graph, threads=3, resolutions=(1.0, 2.0), n_iterations=-1)
    assert partition_of(labels[1]) == set(cliques)
    merged = partition_of(labels[0])
    assert len(merged) < 30
    for part in merged:
        inside = [c for c in cliques if c <= part]
        assert sum(len(c) for c in inside) == len(part) and len(inside) <= 2


def test_a_self_loop_counts_inside_its_cells_cluster(leiden):
    # Two 4-cliques joined by one edge, and cell 8 tied to the first clique.
    # Without a loop cell 8 joins that clique; a loop of weight 50 raises its
    # degree so far that joining any cluster loses modularity.
    edges = clique_edges(0, 4) + clique_edges(4, 4) + [(3, 4)] + [(8, c) for c in range(4)]
    plain = graph_from_edges(9, edges).matrix()
    looped = plain.tolil()
    looped[8, 8] = 50.0
    for matrix, alone in ((plain, False), (looped.tocsr(), True)):
        graph = graph_from_matrix(matrix)
        labels, _, _ = run(leiden, graph, threads=2, n_iterations=-1)
        assert (labels[0][8] != labels[0][0]) == alone
        assert len({*labels[0][:4]}) == 1 and len({*labels[0][4:8]}) == 1
    # The user API accepts the loop (the sequential algorithm too, from the
    # row the API puts the loop first in) and gives the same partition.
    for algorithm in ("parallel", "sequential"):
        for matrix, alone in ((plain, False), (sp.csr_matrix(looped), True)):
            labels = pelma.leiden(matrix, n_iterations=-1, algorithm=algorithm)
            assert (labels[8] != labels[0]) == alone, algorithm
            assert len({*labels[:4]}) == 1 and len({*labels[4:8]}) == 1


def test_weights_beyond_the_integer_form_are_refused(leiden):
    graph = graph_from_edges(4, [(0, 1), (1, 2), (2, 3)], weights=[3e38, 1e-30, 1.0])
    with pytest.raises(ValueError, match="the edge weights span too wide a range for the parallel clustering"):
        run(leiden, graph)
    # The sequential algorithm takes them.
    labels = pelma.leiden(graph.matrix(), algorithm="sequential")
    assert labels.shape == (4,)


def test_every_cell_alone_and_graphs_without_edges(leiden):
    graph = graph_from_edges(5, [(0, 1)])
    labels, _, alone = run(leiden, graph, resolutions=(1.0, 1000.0))
    assert alone.tolist() == [0, 1]
    assert partition_of(labels[1]) == {frozenset([c]) for c in range(5)}
    empty = graph_from_matrix(sp.csr_matrix((3, 3), dtype=np.float32))
    labels, found, alone = run(leiden, empty)
    assert found.tolist() == [3] and alone.tolist() == [1]


def test_rows_of_a_sequence_of_resolutions_equal_single_calls(mixture):
    graph, _ = mixture
    matrix = graph.matrix()
    resolutions = [0.05, 1.0, 4.0]
    singles = [pelma.leiden(matrix, r, seed=4, num_threads=1) for r in resolutions]
    # Side by side (resolutions fill half the team or more), and one after
    # another on the whole team.
    for threads in (5, 16):
        rows = pelma.leiden(matrix, resolutions, seed=4, num_threads=threads)
        for row, single in zip(rows, singles):
            assert np.array_equal(row, single)


@pytest.mark.parametrize("resolutions", [(0.05, 1.0, 4.0), (0.05, 0.3, 1.0, 2.0, 4.0)])
def test_rows_are_the_same_on_every_grouping_of_the_team(leiden, mixture, resolutions):
    # The resolutions run on groups of the team, each group taking the next
    # one: one group (2 threads), as many groups as resolutions (one thread
    # each, or several), groups fewer than the resolutions, more threads than
    # cores.
    graph, _ = mixture
    singles = np.concatenate([run(leiden, graph, resolutions=(r,), threads=1)[0] for r in resolutions])
    for threads in (2, 3, 5, 8, 64):
        rows, found, _ = run(leiden, graph, resolutions=resolutions, threads=threads)
        assert np.array_equal(rows, singles), threads
        assert found.tolist() == [len(np.unique(row)) for row in singles]
    assert len(np.unique(rows[-1])) > len(np.unique(rows[0]))


@pytest.mark.parametrize("n_iterations, start, seed, digest", [
    (2, "singletons", 5, "f684e197926c5a90"),
    (1, "membership", 7, "471f39ddb327c20a"),
])
def test_labels_stay_those_of_earlier_builds(leiden, mixture, n_iterations, start, seed, digest):
    # Changes to how the steps run (teams, parts, accumulators, the order of
    # work) must not change a label: these are the labels of this release's
    # parallel algorithm on the mixture graph at resolution 8, where a
    # hundred small clusters make every decision show (at resolution 1 most
    # seeds find the twelve components themselves).
    graph, truth = mixture
    membership = np.ascontiguousarray(truth // 2, np.uint32) if start == "membership" else None
    for threads in (1, 8):
        labels, _, _ = run(leiden, graph, threads=threads, n_iterations=n_iterations, seed=seed,
                           membership=membership, resolutions=(8.0,))
        assert hashlib.sha256(labels.tobytes()).hexdigest()[:16] == digest, threads


def test_quality_on_a_planted_partition_matches_the_sequential_algorithm():
    graph, truth = planted_partition([300, 200, 400, 250, 350], 12, 3, seed=8)
    matrix = graph.matrix()
    for n_iterations in (2, -1):
        parallel = [modularity(graph, pelma.leiden(matrix, seed=s, n_iterations=n_iterations)) for s in range(3)]
        sequential = [modularity(graph, pelma.leiden(matrix, seed=s, n_iterations=n_iterations,
                                                     algorithm="sequential")) for s in range(3)]
        assert np.mean(parallel) >= np.mean(sequential) - 0.002
    assert modularity(graph, truth) - 0.01 < np.mean(parallel)


def unit_weight_groups(sizes, degree_in, degree_out, seed):
    """Groups of the given sizes, each cell drawing about degree_in partners in its group and
    degree_out anywhere; every edge weighs 1 (so a node has the same weight to many communities)."""
    rng = np.random.default_rng(seed)
    sizes = np.asarray(sizes)
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    truth = np.repeat(np.arange(len(sizes)), sizes)
    cells = np.arange(truth.size)
    rows = np.concatenate([np.repeat(cells, degree_in), np.repeat(cells, degree_out)])
    inside = np.repeat(cells, degree_in)
    cols = np.concatenate([starts[truth[inside]] + rng.integers(0, sizes[truth[inside]]),
                           rng.integers(0, truth.size, truth.size * degree_out)])
    keep = rows != cols
    edges = np.unique(np.sort(np.column_stack([rows[keep], cols[keep]]), axis=1), axis=0)
    return graph_from_edges(truth.size, edges), truth


def test_refinement_on_unit_weights_grows_past_pairs(leiden, capsys):
    # Joining any neighbour gains the same weight, 1, less a penalty that
    # grows with the joined community: always taking the largest gain takes
    # a singleton whenever there is one, and most refined communities stay
    # pairs (904 to 908 nodes at level 1 on three such graphs of 2,000 cells).
    # The draw among nearly equal gains grows larger ones (752 to 770).
    graph, _ = unit_weight_groups([2000], 10, 0, seed=1)
    labels = np.empty((1, graph.num_cells), np.uint32)
    leiden.leiden_parallel(graph.data, graph.indices, graph.indptr, None, None, labels, np.zeros(1, np.uint32),
                           np.zeros(1, np.uint8), np.ones(1, np.float32), 1, 1, 0, 4, True)
    lines = capsys.readouterr().out.splitlines()
    level1 = [line for line in lines if "Leiden iteration 1, move phase" in line]
    assert level1, lines
    assert int(level1[0].split(": ")[1].split()[0].replace(",", "")) < 0.42 * graph.num_cells, level1


def test_a_group_started_inside_a_larger_one_is_split_off(leiden):
    # Groups of 1,200, 300 and 150 cells (unit weights, a fifth of each
    # cell's edges to any cell), started as one cluster: splitting the smaller
    # groups off raises modularity, but no single cell gains by leaving;
    # refinement must carry each of them up as nodes that leave together.
    graph, truth = unit_weight_groups([1200, 300, 150], 16, 4, seed=4)
    start = np.zeros(graph.num_cells, np.uint32)
    for n_iterations in (2, -1):
        labels, _, _ = run(leiden, graph, threads=3, n_iterations=n_iterations, membership=start)
        assert partition_of(labels[0]) == partition_of(truth), n_iterations


def test_the_algorithm_argument_is_checked():
    with pytest.raises(ValueError, match=r"algorithm must be 'parallel' or 'sequential', got 'fast'"):
        pelma.leiden(sp.identity(3, format="csr"), algorithm="fast")


@pytest.mark.teams
def test_ctrl_c_stops_a_parallel_run_of_eight_threads_within_its_first_level(level):
    child = Started(child="leiden_interrupt.py", args=(level, "parallel", 300_000, 8))
    first = child.readline()
    assert first == "progress pass 1, Leiden iteration 0, move phase: 300,000 nodes\n", first + child.stderr()
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines[-2:] == ["interrupted", "after (1, False, False) [0, 0]"], lines
    assert all("iteration 0," in line for line in lines[:-2]), lines


def test_the_sequential_algorithm_keeps_the_labels_of_earlier_releases(leiden, mixture):
    # algorithm="sequential" is the compiled leiden of earlier releases (one
    # pass: leiden_multiresolution's rows), numbered by decreasing size.
    graph, _ = mixture
    rows = np.empty((2, graph.num_cells), np.uint32)
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, None, rows, np.empty(2, np.uint32),
                                  np.array([0.5, 1.0], np.float32), 1, 6, 2)
    labels = pelma.leiden(graph.matrix(), [0.5, 1.0], seed=6, n_iterations=1, algorithm="sequential")
    for row, mine in zip(rows, labels):
        assert partition_of(row) == partition_of(mine)
        sizes = np.bincount(mine)
        assert np.all(sizes[:-1] >= sizes[1:])


# ---------------------------------------------------------------------------
# Sweeps: several resolutions side by side, every thread of the region
# serving any of them


@pytest.mark.parametrize("env", [{}, {"OMP_THREAD_LIMIT": "3"}, {"OMP_DYNAMIC": "true"}],
                         ids=["as-asked", "thread-limit-3", "dynamic"])
def test_sweep_rows_equal_single_calls_when_the_runtime_starts_fewer_threads(level, env, run_python):
    # Eight threads for five resolutions: five drivers and three threads
    # serving all of them; under a limit of three, the drivers the runtime
    # did not start are missing and the three take every resolution.
    code = f"""
import hashlib, importlib
import numpy as np
from leiden_support import gaussian_mixture_knn
module = importlib.import_module("pelma.{level}.leiden")
graph, _, _ = gaussian_mixture_knn(6_000, 8, 6, 10, seed=5)
resolutions = np.array([0.1, 0.5, 1.0, 2.0, 6.0], np.float32)

def sweep(values, threads):
    labels = np.zeros((len(values), graph.num_cells), np.uint32)
    found = np.zeros(len(values), np.uint32)
    module.leiden_parallel(graph.data, graph.indices, graph.indptr, None, None, labels, found,
                           np.zeros(len(values), np.uint8), values, 2, 1, 3, threads, False)
    return labels, found

singles = [sweep(resolutions[r:r + 1], 1)[0][0] for r in range(len(resolutions))]
for threads in (8, 64):
    rows, found = sweep(resolutions, threads)
    assert all(np.array_equal(row, single) for row, single in zip(rows, singles)), threads
    assert found.tolist() == [len(np.unique(s)) for s in singles]
print(hashlib.sha256(rows.tobytes()).hexdigest(), len(set(found.tolist())))
"""
    child = run_python(code, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    digest, distinct = child.stdout.split()
    assert int(distinct) >= 3  # the resolutions give different partitions


@pytest.mark.teams
def test_ctrl_c_stops_a_sweep_of_three_resolutions_on_eight_threads(level):
    # Three drivers and five threads serving them: all of them stop, and
    # the module stays usable.
    child = Started(child="leiden_interrupt.py", args=(level, "parallel", 300_000, 8, 3))
    first = child.readline()
    assert first.startswith("progress Resolution ") and first.endswith(
        ", pass 1, Leiden iteration 0, move phase: 300,000 nodes\n"), first + child.stderr()
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines[-2:] == ["interrupted", "after (1, False, False) [0, 0]"], lines
    assert all("pass 1, Leiden iteration 0," in line for line in lines[:-2]), lines
