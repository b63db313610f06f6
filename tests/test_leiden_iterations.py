"""leiden_iterations: passes from a partition, repeated passes, every cell alone as a status; the
specified entry points unchanged; the symmetry check of the user API."""
import hashlib
import importlib
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp

import pelma
from leiden_support import (UINT32_MAX, clique_edges, gaussian_mixture_knn, graph_from_edges, modularity,
                            partition_of, planted_partition)

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]


@pytest.fixture(scope="module")
def graphs():
    planted, _ = planted_partition([60, 90, 120, 150, 80], 8, 3, seed=5)
    knn, neighbors, _ = gaussian_mixture_knn(3000, 12, 8, 10, seed=3)
    return {"planted": (planted, None), "knn": (knn, neighbors)}


def iterate(module, graph, resolutions, n_iterations, *, membership=None, neighbors=None, min_cluster_size=1,
            seed=0, num_threads=1, verbose=False):
    """Runs leiden_iterations; returns (labels, counts, singletons)."""
    resolutions = np.atleast_1d(np.asarray(resolutions, np.float32))
    labels = np.full((resolutions.size, graph.num_cells), UINT32_MAX, np.uint32)
    counts = np.full(resolutions.size, UINT32_MAX, np.uint32)
    alone = np.full(resolutions.size, 7, np.uint8)
    flags = module.leiden_iterations(graph.data, graph.indices, graph.indptr, neighbors, membership, labels, counts,
                                     alone, resolutions, n_iterations, min_cluster_size, seed, num_threads, verbose)
    assert flags == (False, False)
    return labels, counts, alone


# ---------------------------------------------------------------------------
# The specified entry points give the labels they gave before passes existed

# sha256 (first 16 hex digits) of the labels and results of the runs in `specified_runs`, taken
# from the build before passes from a partition were added (identical on both levels, both index
# widths, 1 and 3 threads).
SPECIFIED_DIGESTS = {"planted": "24c2edd0bb0eb52e", "knn": "3e266e4ab3333824"}


def specified_runs(module, graph, neighbors, num_threads):
    resolutions = np.array([0.3, 1.0, 2.5], np.float32)
    min_cluster_size = 5 if neighbors is not None else 1
    digest = hashlib.sha256()
    for seed in (0, 7):
        for resolution in resolutions:
            labels = np.empty(graph.num_cells, np.uint32)
            result = module.leiden(graph.data, graph.indices, graph.indptr, neighbors, labels, float(resolution),
                                   min_cluster_size, seed, False)
            digest.update(labels.tobytes())
            digest.update(repr(result).encode())
        rows = np.empty((len(resolutions), graph.num_cells), np.uint32)
        counts = np.empty(len(resolutions), np.uint32)
        flags = module.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, counts,
                                              resolutions, min_cluster_size, seed, num_threads)
        digest.update(hashlib.sha256(rows.tobytes() + counts.tobytes() + repr(flags).encode())
                      .hexdigest()[:16].encode())
    return digest.hexdigest()[:16]


@pytest.mark.parametrize("fused", ["hardware", "software"])
@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("name", ["planted", "knn"])
def test_specified_entry_points_give_the_labels_they_gave_before(leiden, graphs, name, index_dtype, num_threads,
                                                                  fused):
    graph, neighbors = graphs[name]
    try:
        before = leiden._set_fused_multiply_add(fused)
    except ValueError:
        pytest.skip("this processor has no fused multiply-add instruction")
    try:
        assert specified_runs(leiden, graph.with_index(index_dtype), neighbors, num_threads) == \
            SPECIFIED_DIGESTS[name]
    finally:
        leiden._set_fused_multiply_add(before)


@pytest.mark.parametrize("name", ["planted", "knn"])
def test_one_pass_from_single_cells_equals_leiden_multiresolution(leiden, graphs, name):
    graph, neighbors = graphs[name]
    resolutions = np.array([0.3, 1.0, 2.5], np.float32)
    min_cluster_size = 5 if neighbors is not None else 1
    rows = np.empty((3, graph.num_cells), np.uint32)
    counts = np.empty(3, np.uint32)
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, counts, resolutions,
                                  min_cluster_size, 11, 2)
    labels, found, alone = iterate(leiden, graph, resolutions, 1, neighbors=neighbors,
                                   min_cluster_size=min_cluster_size, seed=11, num_threads=2)
    assert np.array_equal(labels, rows) and np.array_equal(found, counts)
    assert alone.tolist() == [0, 0, 0]


# ---------------------------------------------------------------------------
# Known answers


def exact_modularity(num_cells, edges, labels):
    """Modularity of a unit-weight graph as a fraction."""
    m = len(edges)
    inside = sum(labels[u] == labels[v] for u, v in edges)
    degrees = {}
    for u, v in edges:
        for x in (u, v):
            degrees[labels[x]] = degrees.get(labels[x], 0) + 1
    return Fraction(inside, m) - sum(Fraction(d, 2 * m) ** 2 for d in degrees.values())


# 12 cells, 12 unit edges: from single cells, seed 1, the first pass stops in a partition that the
# second pass improves on by moving cells 0 and 5 (found by a search over small random graphs).
TWELVE = [(0, 5), (0, 7), (0, 9), (1, 2), (1, 3), (3, 5), (3, 6), (4, 6), (4, 10), (4, 11), (5, 8), (7, 11)]
ONE_PASS = [3, 0, 0, 0, 1, 2, 0, 3, 2, 3, 1, 3]
TWO_PASSES = [0, 1, 1, 1, 2, 1, 2, 0, 1, 0, 2, 0]


def test_a_second_pass_improves_on_where_the_first_stopped(leiden):
    graph = graph_from_edges(12, TWELVE)
    assert exact_modularity(12, TWELVE, ONE_PASS) == Fraction(7, 18)
    assert exact_modularity(12, TWELVE, TWO_PASSES) == Fraction(29, 72)
    assert iterate(leiden, graph, 1.0, 1, seed=1)[0][0].tolist() == ONE_PASS
    for n_iterations in (2, 3, -1):
        assert iterate(leiden, graph, 1.0, n_iterations, seed=1)[0][0].tolist() == TWO_PASSES, n_iterations
    # The first pass's partition as a membership: one pass from it reaches the same.
    assert partition_of(iterate(leiden, graph, 1.0, 1, seed=1, membership=np.uint32(ONE_PASS))[0][0]) == \
        partition_of(TWO_PASSES)


def two_cliques():
    return graph_from_edges(10, clique_edges(0, 5) + clique_edges(5, 5) + [(4, 5)])


@pytest.mark.parametrize("membership", [
    pytest.param([0] * 10, id="all-together"),          # split: a node leaves for an empty community
    pytest.param([3, 9] * 5, id="interleaved"),
    pytest.param(list(range(10)), id="single-cells"),
    pytest.param([0] * 5 + [1] * 5, id="the-answer"),
    pytest.param([7] * 4 + [2] * 6, id="one-cell-off"),
])
def test_a_pass_from_any_membership_finds_the_two_cliques(leiden, membership):
    labels = iterate(leiden, two_cliques(), 1.0, 1, membership=np.uint32(membership))[0][0]
    assert partition_of(labels) == {frozenset(range(5)), frozenset(range(5, 10))}


def test_a_run_from_the_result_of_repeated_passes_returns_it(leiden, graphs):
    graph, _ = graphs["knn"]
    stable = iterate(leiden, graph, 1.0, -1, seed=4)[0][0]
    for n_iterations in (1, 2, -1):
        for seed in (4, 5):
            again = iterate(leiden, graph, 1.0, n_iterations, seed=seed, membership=stable.copy())[0][0]
            assert partition_of(again) == partition_of(stable), (n_iterations, seed)


@pytest.mark.parametrize("name", ["planted", "knn"])
def test_more_passes_never_lower_modularity(leiden, graphs, name):
    graph, _ = graphs[name]
    for seed in range(3):
        values = [modularity(graph, iterate(leiden, graph, 1.0, k, seed=seed)[0][0]) for k in (1, 2, 3, -1)]
        assert values == sorted(values), (seed, values)


def best_single_cell_gains(graph, labels, resolution=1.0):
    """For every cell: the largest modularity gain (times 2m) of moving it alone to a neighbouring
    community or to an empty one, against staying."""
    matrix = graph.matrix().tocsr()
    labels = np.unique(labels, return_inverse=True)[1].ravel()
    degrees = np.asarray(matrix.sum(axis=1)).ravel()
    two_m = degrees.sum()
    members = sp.csr_matrix((np.ones(labels.size), (np.arange(labels.size), labels)))
    weights = (matrix @ members).toarray()
    totals = np.bincount(labels, weights=degrees)
    cells = np.arange(labels.size)
    staying = weights[cells, labels] - resolution * degrees * (totals[labels] - degrees) / two_m
    moving = weights - resolution * np.outer(degrees, totals) / two_m
    moving[cells, labels] = -np.inf
    moving[weights == 0] = -np.inf
    alone = np.bincount(labels)[labels] > 1
    best = np.maximum(moving.max(axis=1), np.where(alone, 0.0, -np.inf))
    return best - staying


@pytest.mark.parametrize("name", ["planted", "knn"])
def test_passes_from_a_partition_end_with_no_cell_better_off_elsewhere(leiden, graphs, name):
    # Levels above the cells move refined communities as a whole; the pass ends by moving the
    # cells once more, so that none is left where moving it alone would raise modularity.
    graph, _ = graphs[name]
    start = np.uint32(np.arange(graph.num_cells) // 40)
    for n_iterations, membership in ((2, None), (-1, None), (1, start), (3, start)):
        for seed in (0, 1):
            labels = iterate(leiden, graph, 1.0, n_iterations, seed=seed, membership=membership)[0][0]
            gains = best_single_cell_gains(graph, labels)
            assert gains.max() <= 1e-6, (n_iterations, seed, int(np.sum(gains > 1e-6)))


def passes_printed(lines):
    return [int(line.split(",")[0].removeprefix("pass ")) for line in lines if line.endswith(" nodes")]


def test_progress_lines_cover_every_pass(leiden, graphs, capsys):
    graph, _ = graphs["planted"]
    for n_iterations in (1, 3):
        iterate(leiden, graph, 1.0, n_iterations, seed=2, verbose=True)
        lines = capsys.readouterr().out.splitlines()
        assert lines[0] == f"pass 1, Leiden iteration 0, move phase: {graph.num_cells:,} nodes"
        moves = passes_printed(lines)
        assert sorted(set(moves)) == list(range(1, n_iterations + 1)) and moves == sorted(moves)
        for line in lines:
            assert line.startswith("pass ") and ", Leiden iteration " in line, line
            assert line.endswith((" nodes", ", refinement", ", aggregation")), line
        # Every pass starts at the cells.
        for p in range(1, n_iterations + 1):
            assert f"pass {p}, Leiden iteration 0, move phase: {graph.num_cells:,} nodes" in lines
    # One pass prints what leiden prints, each line behind "pass 1, ".
    iterate(leiden, graph, 1.0, 1, seed=2, verbose=True)
    single = capsys.readouterr().out.splitlines()
    leiden.leiden(graph.data, graph.indices, graph.indptr, None, np.empty(graph.num_cells, np.uint32), 1.0, 1, 2,
                  True)
    assert single == ["pass 1, " + line for line in capsys.readouterr().out.splitlines()]
    # Several resolutions: every line names its resolution; one thread runs them in order.
    iterate(leiden, graph, [0.5, 2.0], 2, seed=2, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    prefixes = [line.split(", pass")[0] for line in lines]
    first_high = prefixes.index("Resolution 2.0")
    assert set(prefixes[:first_high]) == {"Resolution 0.5"} and set(prefixes[first_high:]) == {"Resolution 2.0"}
    iterate(leiden, graph, 1.0, 2, seed=2, verbose=False)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["planted", "knn"])
def test_repeating_until_stable_stops_after_two_passes_that_change_little(leiden, graphs, name, capsys):
    # n_iterations -1 ends after two passes in a row that each changed no label or raised
    # modularity by less than 1e-5 (or after 50 passes).
    graph, _ = graphs[name]
    for seed in (0, 3):
        stable = iterate(leiden, graph, 1.0, -1, seed=seed, verbose=True)[0][0]
        made = max(passes_printed(capsys.readouterr().out.splitlines()))
        assert 2 <= made <= 50
        runs = [iterate(leiden, graph, 1.0, k, seed=seed)[0][0] for k in range(1, made + 1)]
        assert np.array_equal(runs[-1], stable)
        values = [modularity(graph, labels) for labels in runs]
        small = [k > 0 and (partition_of(runs[k]) == partition_of(runs[k - 1]) or values[k] - values[k - 1] < 1e-5)
                 for k in range(made)]
        assert made == 50 or (small[-1] and small[-2]), (seed, values)
        # No two passes in a row changed little before (with a margin for the order of the sums).
        clear = [k > 0 and partition_of(runs[k]) != partition_of(runs[k - 1]) and
                 values[k] - values[k - 1] >= 1e-5 + 1e-9 for k in range(made)]
        assert all(clear[k] or clear[k + 1] for k in range(1, made - 2)), (seed, values)


# ---------------------------------------------------------------------------
# Same labels on every level, index width and thread count


@pytest.mark.parametrize("n_iterations", [1, 2, -1])
@pytest.mark.parametrize("name", ["planted", "knn"])
def test_same_labels_on_every_level_width_and_thread_count(graphs, name, n_iterations):
    graph, neighbors = graphs[name]
    resolutions = [0.5, 1.0, 2.0]
    min_cluster_size = 5 if neighbors is not None else 1
    results = {}
    for level in pelma.supported_levels():
        module = importlib.import_module(f"pelma.{level}.leiden")
        for dtype in (np.int32, np.int64):
            for num_threads in (1, 2, 5):
                for membership in (None, np.uint32(np.arange(graph.num_cells) // 7)):
                    labels, counts, _ = iterate(module, graph.with_index(dtype), resolutions, n_iterations,
                                                neighbors=neighbors, min_cluster_size=min_cluster_size, seed=3,
                                                num_threads=num_threads, membership=membership)
                    key = membership is None
                    results.setdefault(key, []).append((labels, counts))
    for runs in results.values():
        for labels, counts in runs[1:]:
            assert np.array_equal(labels, runs[0][0]) and np.array_equal(counts, runs[0][1])
    # Each row is its own run: equal to a sweep of that resolution alone.
    module = importlib.import_module(f"pelma.{pelma.best_level()}.leiden")
    for r, resolution in enumerate(resolutions):
        alone, _, _ = iterate(module, graph, [resolution], n_iterations, neighbors=neighbors,
                              min_cluster_size=min_cluster_size, seed=3)
        assert np.array_equal(alone[0], results[True][0][0][r])


# ---------------------------------------------------------------------------
# Every cell alone: a status per resolution, not an error


def test_a_resolution_that_leaves_every_cell_alone_does_not_stop_the_sweep(leiden, graphs):
    graph, neighbors = graphs["knn"]
    labels, counts, alone = iterate(leiden, graph, [1.0, 1e7, 0.5], 2, seed=1, num_threads=2)
    assert alone.tolist() == [0, 1, 0]
    assert labels[1].tolist() == list(range(graph.num_cells)) and counts[1] == graph.num_cells
    assert np.array_equal(labels[[0, 2]], iterate(leiden, graph, [1.0, 0.5], 2, seed=1)[0])
    # The minimum-size rule then runs as for any other partition: every cluster is too small.
    with pytest.raises(ValueError, match=r"^cell 0 and all of its 10 nearest neighbors are in clusters smaller "
                                         r"than min_cluster_size \(2\), so it cannot be assigned a cluster label; "
                                         r"consider decreasing min_cluster_size and/or resolution "
                                         r"\(resolution = 10000000\.0\)$"):
        iterate(leiden, graph, [1e7], 1, neighbors=neighbors, min_cluster_size=2)


@pytest.mark.parametrize("num_cells, edges", [(1, []), (2, []), (5, [])])
@pytest.mark.parametrize("n_iterations", [1, 2, -1])
def test_tiny_and_edgeless_graphs_label_every_cell_alone(leiden, num_cells, edges, n_iterations):
    graph = graph_from_edges(num_cells, edges)
    labels, counts, alone = iterate(leiden, graph, [1.0, 0.1], n_iterations)
    assert labels.tolist() == [list(range(num_cells))] * 2
    assert counts.tolist() == [num_cells] * 2 and alone.tolist() == [1, 1]


def test_the_specified_entry_points_still_fail_when_every_cell_stays_alone(leiden):
    graph = graph_from_edges(3, [])
    with pytest.raises(ValueError, match=r"^every cell ended up in a cluster by itself$"):
        leiden.leiden(graph.data, graph.indices, graph.indptr, None, np.empty(3, np.uint32), 1.0, 1, 0, False)


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("change, message", [
    ({"n_iterations": 0}, "n_iterations must be -1 (until the passes settle) or at least 1, got 0"),
    ({"n_iterations": -2}, "n_iterations must be -1 (until the passes settle) or at least 1, got -2"),
    ({"membership": np.zeros(9, np.uint32)}, "initial_membership has 9 entries, but the graph has 10 cells"),
    ({"membership": np.uint32([0] * 9 + [10])},
     "initial_membership[9] = 10 is not below the number of cells (10)"),
    ({"alone": np.full(1, 7, np.uint8)},
     "final_communities has 2 rows, num_final_communities 2 entries and singletons 1, but there are 2 "
     "resolutions"),
])
def test_bad_arguments_are_refused_before_anything_is_written(leiden, change, message):
    graph = two_cliques()
    labels = np.full((2, 10), UINT32_MAX, np.uint32)
    counts = np.full(2, UINT32_MAX, np.uint32)
    alone = change.get("alone", np.full(2, 7, np.uint8))
    with pytest.raises(ValueError) as error:
        leiden.leiden_iterations(graph.data, graph.indices, graph.indptr, None, change.get("membership"), labels,
                                 counts, alone, np.float32([1.0, 2.0]), change.get("n_iterations", 2), 1, 0, 1, False)
    assert str(error.value) == message
    assert (labels == UINT32_MAX).all() and (counts == UINT32_MAX).all() and (alone == 7).all()


# ---------------------------------------------------------------------------
# The symmetry check of the user API


def test_first_asymmetric_entry(leiden, graphs):
    graph, _ = graphs["knn"]
    assert leiden.first_asymmetric_entry(graph.data, graph.indices, graph.indptr, 1) == -1
    for num_threads in (1, 2, 7):
        for position in (0, 5000, len(graph.data) - 1):
            changed = graph.with_index(np.int64)
            changed.data[position] *= np.float32(1.5)
            row = int(np.searchsorted(changed.indptr, position, side="right")) - 1
            column = int(changed.indices[position])
            mirror = changed.indptr[column] + int(np.flatnonzero(
                changed.indices[changed.indptr[column]:changed.indptr[column + 1]] == row)[0])
            # The first of the two entries that no longer match.
            assert leiden.first_asymmetric_entry(changed.data, changed.indices, changed.indptr, num_threads) == \
                min(position, mirror)
    # A diagonal entry is its own mirror; an entry below the diagonal whose mirror is missing is
    # found as well as one above it.
    # Rows: 0 -> 1; 1 -> 0, 1 (itself), 2; 2 -> 1 (then nothing).
    data, indices = np.float32([1, 1, 5, 1, 1]), np.int32([1, 0, 1, 2, 1])
    assert leiden.first_asymmetric_entry(data, indices, np.int32([0, 1, 4, 5]), 1) == -1
    assert leiden.first_asymmetric_entry(data, indices, np.int32([0, 1, 4, 4]), 1) == 3  # (1, 2) lost its mirror
    # An entry without its mirror at all: a cell's last edge pointed elsewhere.
    edges = graph_from_edges(4, [(0, 1), (1, 2), (2, 3)])
    edges.indices[-1] = 1  # row 3 now lists 1 instead of 2
    assert leiden.first_asymmetric_entry(edges.data, edges.indices, edges.indptr, 2) == 4  # (2, 3) lost its mirror
    with pytest.raises(ValueError, match=r"^indices\[5\] = 9 is not a cell index in \[0, 4\)$"):
        edges.indices[5] = 9
        leiden.first_asymmetric_entry(edges.data, edges.indices, edges.indptr, 1)
