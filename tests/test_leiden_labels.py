"""leiden: labels on hand-worked graphs, the minimum cluster size rule, progress lines,
reproducibility and quality on random graphs."""
import builtins
import importlib

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import pelma
from leiden_support import (UINT32_MAX, Stopped, cluster, clique_edges, expected_final_labels,
                            gaussian_mixture_knn, graph_from_edges, graph_from_matrix, level0_node_order, modularity,
                            partition_of, planted_partition, small_clusters_graph, star_edges)


# ---------------------------------------------------------------------------
# Hand-worked graphs. Every cluster below is a contiguous range of cells, and the label a
# cluster carries descends from one of its own cells, so clusters are numbered by position.


def chain_of_cliques(sizes, link=0.01):
    """Unit-weight cliques on consecutive cells, consecutive cliques joined by one weak edge."""
    edges, weights, first = [], [], 0
    for i, size in enumerate(sizes):
        edges += clique_edges(first, size)
        weights += [1.0] * (size * (size - 1) // 2)
        if i + 1 < len(sizes):
            edges.append((first + size - 1, first + size))
            weights.append(link)
        first += size
    return first, edges, weights


def numbered(sizes):
    return [i for i, size in enumerate(sizes) for _ in range(size)]


def weighted_k6():
    """K6 whose triangles {0,1,2} and {3,4,5} weigh 10 per edge and whose other edges weigh 0.1."""
    edges = clique_edges(0, 6)
    weights = [10.0 if (u < 3) == (v < 3) else 0.1 for u, v in edges]
    return 6, edges, weights


HAND_WORKED = {
    # ((num_cells, edges, weights), resolution) -> labels
    "two-cliques-weak-edge": (chain_of_cliques([5, 5], 0.001), 1.0, numbered([5, 5])),
    "three-cliques-of-different-sizes": (chain_of_cliques([3, 6, 4]), 1.0, numbered([3, 6, 4])),
    "two-components": ((6, clique_edges(0, 3) + clique_edges(3, 3), 1.0), 1.0, numbered([3, 3])),
    "star-then-clique": ((13, star_edges(0, range(1, 8)) + [(7, 8)] + clique_edges(8, 5),
                          [1.0] * 7 + [0.01] + [1.0] * 10), 1.0, numbered([8, 5])),
    "clique-then-star": ((13, clique_edges(0, 5) + [(4, 5)] + star_edges(12, range(5, 12)),
                          [1.0] * 10 + [0.01] + [1.0] * 7), 1.0, numbered([5, 8])),
    "weights-split-k6": (weighted_k6(), 1.0, numbered([3, 3])),
    "cell-without-edges-between-cliques": ((11, clique_edges(0, 5) + clique_edges(6, 5) + [(4, 6)],
                                            [1.0] * 20 + [0.001]), 1.0, numbered([5, 1, 5])),
    "single-edge": ((2, [(0, 1)], 1.0), 1.0, [0, 0]),
    # One edge: joining gains 1 - resolution / 2, so the pair merges below resolution 2.
    "single-edge-resolution-1.9": ((2, [(0, 1)], 1.0), 1.9, [0, 0]),
    "star-low-resolution": ((9, star_edges(4, [0, 1, 2, 3, 5, 6, 7, 8]), 1.0), 0.5, [0] * 9),
}


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("case", HAND_WORKED, ids=list(HAND_WORKED))
def test_hand_worked_graphs(leiden, case, index_dtype):
    (num_cells, edges, weights), resolution, expected = HAND_WORKED[case]
    graph = graph_from_edges(num_cells, edges, weights, index_dtype)
    for seed in (0, 1, 2, 2**64 - 1):
        labels, result = cluster(leiden, graph, resolution=resolution, seed=seed)
        assert labels.tolist() == expected, f"seed {seed}"
        assert result == (max(expected) + 1, False, False)


@pytest.mark.parametrize("case", HAND_WORKED, ids=list(HAND_WORKED))
def test_min_cluster_size_zero_returns_the_raw_labels(leiden, case):
    """Every label value is kept: num_final_communities == num_cells and each cluster keeps its
    label, the index of one of its own cells."""
    (num_cells, edges, weights), resolution, expected = HAND_WORKED[case]
    graph = graph_from_edges(num_cells, edges, weights)
    labels, result = cluster(leiden, graph, resolution=resolution, min_cluster_size=0)
    assert result == (num_cells, False, False)
    assert partition_of(labels) == partition_of(expected)
    for cell in range(num_cells):
        assert expected[labels[cell]] == expected[cell]


def test_ties_on_a_path_of_three(leiden):
    """Path 0-1-2 at resolution 1.5 (2m = 4): a pair gains 1 - 1.5 * 2 / 4 = 0.25 and the third
    cell loses 0.125 by joining it. Cell 1 sees equal gains from 0 and 2 and takes 0, the first in
    its row; once paired, it gains 0.25 both by staying and by moving to the lone end, and stays.
    So the pair is {0, 1} unless cell 2 is visited first."""
    graph = graph_from_edges(3, [(0, 1), (1, 2)])
    outcomes = set()
    for seed in range(16):
        first = level0_node_order(3, seed)[0]
        expected = [0, 1, 1] if first == 2 else [0, 0, 1]
        labels, result = cluster(leiden, graph, resolution=1.5, seed=seed)
        assert (labels.tolist(), result) == (expected, (2, False, False)), f"seed {seed}, first {first}"
        outcomes.add(first)
    assert outcomes == {0, 1, 2}


# ---------------------------------------------------------------------------
# Minimum cluster size. Clusters: A = 0..4, {5}, B = 6..10, {11}, P = {12, 13}.

SMALL_CLUSTERS_CELLS = 14
TOO_LARGE = SMALL_CLUSTERS_CELLS


def neighbor_table(rows, k=3):
    """Rows for the given cells; every other row holds out-of-range entries that would set
    too_large if they were ever read."""
    table = np.full((SMALL_CLUSTERS_CELLS, k), TOO_LARGE, dtype=np.uint32)
    for cell, row in rows.items():
        table[cell] = row
    return table


def test_min_cluster_size_one_keeps_every_cluster_without_neighbors(leiden):
    labels, result = cluster(leiden, small_clusters_graph(), min_cluster_size=1, neighbors=None)
    assert result == (5, False, False)
    assert labels.tolist() == [0] * 5 + [1] + [2] * 5 + [3] + [4, 4]


def test_min_cluster_size_zero_counts_every_label_value(leiden):
    labels, result = cluster(leiden, small_clusters_graph(), min_cluster_size=0, neighbors=None)
    assert result == (SMALL_CLUSTERS_CELLS, False, False)
    labels = labels.tolist()
    assert len(set(labels[:5])) == 1 and labels[0] in range(0, 5)
    assert labels[5] == 5 and labels[11] == 11
    assert len(set(labels[6:11])) == 1 and labels[6] in range(6, 11)
    assert labels[12] == labels[13] and labels[12] in (12, 13)


def test_min_cluster_size_two_keeps_the_pair(leiden):
    neighbors = neighbor_table({5: [7, 0, 0], 11: [12, 0, 0]})
    labels, result = cluster(leiden, small_clusters_graph(), min_cluster_size=2, neighbors=neighbors)
    assert result == (3, False, False)
    assert labels.tolist() == [0] * 5 + [1] + [1] * 5 + [2] + [2, 2]


BORROWING = {
    # rows of the cells that must borrow -> their labels (A = 0, B = 1)
    "first-neighbour-kept": ({5: [7, 0, 0], 11: [0, 7, 7], 12: [8, 0, 0], 13: [2, 8, 8]},
                             {5: 1, 11: 0, 12: 1, 13: 0}),
    "later-small-neighbours-skipped": ({5: [11, 12, 3], 11: [13, 12, 9], 12: [13, 0, 0], 13: [12, 8, 8]},
                                       {5: 0, 11: 1, 12: 0, 13: 0}),
    "earlier-cell-lends-its-borrowed-label": ({5: [9, 0, 0], 11: [5, 0, 0], 12: [11, 0, 0], 13: [12, 0, 0]},
                                              {5: 1, 11: 1, 12: 1, 13: 1}),
    "bad-entries-after-the-lender-unread": ({5: [7, 5, TOO_LARGE], 11: [0, 11, UINT32_MAX],
                                             12: [13, 8, 12], 13: [12, TOO_LARGE, 13]},
                                            {5: 1, 11: 0, 12: 1, 13: 1}),
}


@pytest.mark.parametrize("case", BORROWING, ids=list(BORROWING))
def test_small_cluster_cells_borrow_a_label(leiden, case):
    rows, borrowed = BORROWING[case]
    labels, result = cluster(leiden, small_clusters_graph(), min_cluster_size=3,
                             neighbors=neighbor_table(rows))
    assert result == (2, False, False)
    expected = [0] * 5 + [None] + [1] * 5 + [None] * 3
    for cell, label in borrowed.items():
        expected[cell] = label
    assert labels.tolist() == expected


FLAGS = {
    # rows -> (flags, first cell left unfinished)
    "too-large-first": ({5: [TOO_LARGE, 7, 7]}, (True, False), 5),
    "too-large-uint32-max": ({5: [UINT32_MAX, 7, 7]}, (True, False), 5),
    "self-first": ({5: [5, 7, 7]}, (False, True), 5),
    "self-after-skipped-small-neighbour": ({5: [11, 5, 7]}, (False, True), 5),
    "too-large-after-skipped-small-neighbour": ({5: [7, 0, 0], 11: [12, TOO_LARGE, 0]}, (True, False), 11),
    "self-at-last-cell": ({5: [7, 0, 0], 11: [0, 0, 0], 12: [8, 0, 0], 13: [13, 0, 0]}, (False, True), 13),
}


@pytest.mark.parametrize("case", FLAGS, ids=list(FLAGS))
def test_bad_neighbor_entries_stop_labelling_with_a_flag(leiden, case):
    rows, flags, stop = FLAGS[case]
    labels, result = cluster(leiden, small_clusters_graph(), min_cluster_size=3,
                             neighbors=neighbor_table(rows))
    assert result == (2, *flags)
    finished = [0] * 5 + [1] + [1] * 5 + [0] + [1, 0]  # cells before the stop, with rows as above
    assert labels[:stop].tolist() == finished[:stop]


def check_rule(leiden, graph, neighbors, resolution, min_cluster_size):
    """Runs with a minimum size and checks the outcome against the rule applied in Python to the
    raw labels (min_cluster_size 0) of the same clustering. Returns the expected stop."""
    raw, result = cluster(leiden, graph, resolution=resolution, min_cluster_size=0)
    assert result == (graph.num_cells, False, False)
    expected, num_final, stop = expected_final_labels(raw, neighbors, min_cluster_size)
    if isinstance(stop, tuple):
        exception, cell = stop
        message = "'NoneType' is not iterable" if exception is TypeError else (
            f"cell {cell} and all of its {neighbors.shape[1]:,} nearest neighbors are in clusters smaller "
            f"than min_cluster_size ({min_cluster_size:,}), so it cannot be assigned a cluster label; "
            "consider decreasing min_cluster_size" + (" and/or resolution" if resolution > 1.0 else ""))
        with pytest.raises(exception) as error:
            cluster(leiden, graph, neighbors=neighbors, resolution=resolution, min_cluster_size=min_cluster_size)
        assert str(error.value) == message
        return stop
    labels, result = cluster(leiden, graph, neighbors=neighbors, resolution=resolution,
                             min_cluster_size=min_cluster_size)
    if stop is None:
        assert result == (num_final, False, False)
        assert labels.tolist() == expected.tolist()
        assert np.bincount(labels).min() >= min_cluster_size
    else:
        assert result == (num_final, stop.flag == "too_large", stop.flag == "self_neighbors")
        assert labels[:stop.cell].tolist() == expected[:stop.cell].tolist()
    return stop


@pytest.mark.parametrize("resolution, min_cluster_size, outcome", [
    (1.0, 2, None),
    (10.0, 12, None),
    (10.0, 20, None),
    (10.0, 25, ValueError),
    (30.0, 5, None),
    (30.0, 9, None),
    (30.0, 11, ValueError),
    (1.0, 300, ValueError),
])
def test_min_cluster_size_rule_on_a_knn_graph(leiden, knn_graph, resolution, min_cluster_size, outcome):
    """With the graph's own neighbour table (cluster sizes run 9 to 44 at resolution 10 and 2 to
    16 at resolution 30)."""
    graph, neighbors, _ = knn_graph
    stop = check_rule(leiden, graph, neighbors, resolution, min_cluster_size)
    assert (stop[0] if isinstance(stop, tuple) else stop) is outcome


def test_min_cluster_size_rule_with_bad_entries_on_a_knn_graph(leiden, knn_graph):
    graph, neighbors, _ = knn_graph
    raw, _ = cluster(leiden, graph, resolution=10.0, min_cluster_size=0)
    sizes = np.bincount(raw)
    borrowing = [i for i in range(graph.num_cells) if sizes[raw[i]] < 20]
    assert len(borrowing) > 100
    for cell, value, flag in ((borrowing[1], graph.num_cells, "too_large"), (borrowing[50], None, "self_neighbors"),
                              (borrowing[-1], UINT32_MAX, "too_large")):
        bad = neighbors.copy()
        bad[cell, 0] = cell if value is None else value
        stop = check_rule(leiden, graph, bad, 10.0, 20)
        assert isinstance(stop, Stopped) and (stop.cell, stop.flag) == (cell, flag)


@pytest.fixture(scope="module")
def knn_graph():
    return gaussian_mixture_knn(2000, num_centers=8, dims=10, k=10, seed=3)


# ---------------------------------------------------------------------------
# Progress lines


def test_verbose_prints_three_lines_per_aggregated_level_and_a_last_move_line(leiden, capsys):
    graph = graph_from_edges(*chain_of_cliques([5, 5], 0.001))
    cluster(leiden, graph, verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "Leiden iteration 0, move phase: 10 nodes",
        "Leiden iteration 0, refinement",
        "Leiden iteration 0, aggregation",
        "Leiden iteration 1, move phase: 2 nodes",
    ]


@pytest.mark.parametrize("verbose", [False, 0, [], None])
def test_nothing_is_printed_unless_verbose(leiden, capsys, verbose):
    graph = graph_from_edges(*chain_of_cliques([5, 5], 0.001))
    cluster(leiden, graph, verbose=verbose)
    assert capsys.readouterr() == ("", "")


def test_progress_lines_on_a_larger_graph(leiden, monkeypatch):
    """Lines go through the built-in print, with thousands separators in the node counts."""
    graph, _ = planted_partition([1500] * 8, degree_in=8, degree_out=2, seed=11)
    printed = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: printed.append((args, kwargs)))
    labels, result = cluster(leiden, graph, verbose="yes")
    monkeypatch.undo()
    assert all(len(args) == 1 and not kwargs for args, kwargs in printed)
    lines = [args[0] for args, _ in printed]
    assert lines[0] == "Leiden iteration 0, move phase: 12,000 nodes"
    assert len(lines) % 3 == 1 and len(lines) >= 4
    counts = []
    for level in range(len(lines) // 3 + 1):
        move = lines[3 * level]
        prefix = f"Leiden iteration {level}, move phase: "
        assert move.startswith(prefix) and move.endswith(" nodes")
        digits = move[len(prefix):-len(" nodes")]
        assert digits == f"{int(digits.replace(',', '')):,}"
        counts.append(int(digits.replace(",", "")))
        if 3 * level + 1 < len(lines):
            assert lines[3 * level + 1:3 * level + 3] == [f"Leiden iteration {level}, refinement",
                                                          f"Leiden iteration {level}, aggregation"]
    assert counts[0] == 12000
    assert all(a >= b for a, b in zip(counts, counts[1:]))
    assert result[0] <= counts[-1]


# ---------------------------------------------------------------------------
# Refinement when a joining node's degree vanishes next to the degree it joins


@pytest.mark.parametrize("tiny", [1e-30, 1e-20, 1e-12, 1e-8])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_path_with_a_vanishing_edge_is_one_cluster(leiden, tiny, index_dtype):
    """Path 0-1-2 weighing (tiny, 3). At resolution 0.5 cell 0 gains tiny / 2 by joining 1, and
    1 and 2 gain 2.25 together, so all three form one cluster whatever the node order."""
    graph = graph_from_edges(3, [(0, 1), (1, 2)], [tiny, 3.0], index_dtype)
    for seed in range(12):
        labels, result = cluster(leiden, graph, resolution=0.5, seed=seed)
        assert result == (1, False, False), f"seed {seed}"
        assert labels.tolist() == [0, 0, 0], f"seed {seed}"


def check_sound(graph, labels, result):
    num_final, too_large, self_neighbors = result
    assert not too_large and not self_neighbors
    assert sorted(set(labels.tolist())) == list(range(num_final))
    _, component = connected_components(graph.matrix(), directed=False)
    for members in partition_of(labels):
        assert len({component[cell] for cell in members}) == 1, "a cluster spans two components"


def random_graph(rng):
    n = int(rng.integers(2, 30))
    pairs = [(u, v) for u in range(n) for v in range(u + 1, n)]
    chosen = [p for p in pairs if rng.random() < rng.uniform(0.05, 0.6)]
    scale = rng.choice(["mixed", "one"])
    exponents = rng.uniform(-30, 30, size=len(chosen)) if scale == "mixed" else \
        np.full(len(chosen), rng.uniform(-30, 30))
    weights = (10.0 ** exponents).astype(np.float32)
    return graph_from_edges(n, chosen, weights)


def test_random_graphs_with_wild_weight_scales_get_sound_labels(leiden):
    """Invariants on small random graphs whose edge weights span 60 orders of magnitude: labels
    consecutive from 0, clusters within connected components, the same labels on every call and
    for both index widths, and min_cluster_size 1 numbering the raw labels in increasing order."""
    rng = np.random.default_rng(2024)
    clustered = 0
    for _ in range(300):
        graph = random_graph(rng)
        resolution = float(rng.choice([0.05, 0.5, 1.0, 1.5, 3.0]))
        seed = int(rng.integers(0, 2**64, dtype=np.uint64))
        try:
            labels, result = cluster(leiden, graph, resolution=resolution, seed=seed)
        except ValueError as error:
            hint = "; consider decreasing resolution" if resolution > 1.0 else ""
            assert str(error) == "every cell ended up in a cluster by itself" + hint
            continue
        clustered += 1
        check_sound(graph, labels, result)
        again, result_again = cluster(leiden, graph, resolution=resolution, seed=seed)
        wide, result_wide = cluster(leiden, graph.with_index(np.int64), resolution=resolution, seed=seed)
        assert result_again == result == result_wide
        assert again.tolist() == labels.tolist() == wide.tolist()
        raw, result_raw = cluster(leiden, graph, resolution=resolution, seed=seed, min_cluster_size=0)
        assert result_raw == (graph.num_cells, False, False)
        expected, num_final, _ = expected_final_labels(raw, None, 1)
        assert labels.tolist() == expected.tolist() and result[0] == num_final
    assert clustered > 150


# ---------------------------------------------------------------------------
# Reproducibility


@pytest.fixture(scope="module")
def random_graphs():
    planted, _ = planted_partition([300, 500, 200, 700, 400, 900], degree_in=9, degree_out=3, seed=5)
    knn, _, _ = gaussian_mixture_knn(3000, num_centers=12, dims=10, k=15, seed=7, spread=0.5)
    return {"planted": planted, "knn": knn}


RUNS = [(0.5, 0), (1.0, 1), (2.0, 2**64 - 1)]


@pytest.mark.parametrize("name", ["planted", "knn"])
def test_same_labels_on_every_call_and_for_both_index_widths(leiden, random_graphs, name):
    graph = random_graphs[name]
    wide = graph.with_index(np.int64)
    for resolution, seed in RUNS:
        first, result = cluster(leiden, graph, resolution=resolution, seed=seed)
        check_sound(graph, first, result)
        for g in (graph, wide, graph):
            labels, again = cluster(leiden, g, resolution=resolution, seed=seed)
            assert again == result
            assert np.array_equal(labels, first)


def test_a_graph_copied_for_the_run_gives_the_labels_it_gives_where_it_is(leiden):
    # Input graphs from 128 MiB of indices and data on are copied into the run's own storage (for
    # one pass into the storage the odd levels write later, for several into storage of its own);
    # at 14 million entries the 64-bit variant (12 bytes an entry) copies, the 32-bit one (8) does not.
    n, per_cell = 350_000, 20
    rng = np.random.default_rng(11)
    rows = np.repeat(np.arange(n), per_cell)
    cols = (rows + rng.integers(1, 3000, size=len(rows))) % n  # neighbours among nearby cells
    matrix = sp.coo_matrix((rng.uniform(0.5, 1.5, size=len(rows)).astype(np.float32), (rows, cols)),
                           shape=(n, n)).tocsr()
    graph = graph_from_matrix(matrix.maximum(matrix.T))
    assert 11.2e6 < len(graph.data) < 16.7e6
    narrow, result = cluster(leiden, graph, resolution=1.0, seed=5)
    wide, wide_result = cluster(leiden, graph.with_index(np.int64), resolution=1.0, seed=5)
    assert result[0] > 1 and wide_result == result
    assert np.array_equal(wide, narrow)
    passes = []
    for g in (graph, graph.with_index(np.int64)):
        labels, counts = np.empty((1, n), np.uint32), np.empty(1, np.uint32)
        flags = leiden.leiden_iterations(g.data, g.indices, g.indptr, None, None, labels, counts,
                                         np.zeros(1, np.uint8), np.ones(1, np.float32), 2, 1, 5, 1, False)
        passes.append((flags, counts.tolist(), labels[0]))
    assert passes[0][:2] == passes[1][:2] == ((False, False), [len(np.unique(passes[0][2]))])
    assert np.array_equal(passes[0][2], passes[1][2])


def test_initial_contents_of_the_output_do_not_matter(leiden, random_graphs):
    graph = random_graphs["knn"]
    rng = np.random.default_rng(0)
    results = []
    for fill in (np.zeros, lambda n, dtype: rng.integers(0, 2**32, size=n, dtype=np.uint64).astype(dtype)):
        labels = fill(graph.num_cells, dtype=np.uint32)
        result = leiden.leiden(graph.data, graph.indices, graph.indptr, None, labels, 1.0, 1, 3, False)
        results.append((result, labels.tolist()))
    assert results[0] == results[1]


@pytest.mark.parametrize("name", ["planted", "knn"])
def test_levels_give_the_same_labels(random_graphs, name):
    levels = pelma.supported_levels()
    if len(levels) < 2:
        pytest.skip("only one level runs on this CPU")
    graph = random_graphs[name]
    for resolution, seed in RUNS:
        outcomes = []
        for level in levels:
            module = importlib.import_module(f"pelma.{level}.leiden")
            labels, result = cluster(module, graph, resolution=resolution, seed=seed)
            outcomes.append((result, labels.tolist()))
        assert all(outcome == outcomes[0] for outcome in outcomes)


# ---------------------------------------------------------------------------
# Quality


@pytest.mark.parametrize("sizes, degree_in, degree_out, seed", [
    ([200] * 10, 10, 3, 0),
    ([200] * 10, 10, 3, 1),
    ([50, 100, 200, 400, 800], 12, 4, 2),
    ([150] * 20, 8, 2, 3),
])
def test_modularity_at_least_that_of_the_planted_partition(leiden, sizes, degree_in, degree_out, seed):
    graph, truth = planted_partition(sizes, degree_in, degree_out, seed)
    planted = modularity(graph, truth)
    for run_seed in (0, 1):
        labels, result = cluster(leiden, graph, seed=run_seed)
        check_sound(graph, labels, result)
        assert modularity(graph, labels) >= planted - 0.005


def test_modularity_on_a_knn_graph_at_least_that_of_the_mixture(leiden, random_graphs):
    graph = random_graphs["knn"]
    _, _, truth = gaussian_mixture_knn(3000, num_centers=12, dims=10, k=15, seed=7, spread=0.5)
    labels, result = cluster(leiden, graph)
    check_sound(graph, labels, result)
    assert modularity(graph, labels) >= modularity(graph, truth) - 0.005
