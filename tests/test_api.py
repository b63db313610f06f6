"""The user-facing functions (pelma.bincount, pelma.leiden, levels and threads),
through the public names only, against numpy, scipy and igraph."""

import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import pelma
import pelma._clustering

from support import raises_exactly as raises


@pytest.fixture
def on_level(level):
    """Makes the user-facing functions run on `level` for one test."""
    pelma.set_level(level)
    yield level
    pelma.set_level(None)


# --------------------------------------------------------------------------
# Levels, threads, import


def test_import_is_light_and_versioned():
    code = "import sys, pelma; print(pelma.__version__, 'numpy' in sys.modules, 'scipy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/")
    version, numpy_loaded, scipy_loaded = out.stdout.split()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version) and version == pelma.__version__
    assert (numpy_loaded, scipy_loaded) == ("False", "False")


def test_levels_and_default_threads():
    import os

    assert pelma.level() == pelma.best_level()
    assert pelma.default_threads() == len(os.sched_getaffinity(0))
    with raises(ValueError, "level must be one of 'x86_64_v4', 'x86_64_v2' or None, got 'x86_64_v3'"):
        pelma.set_level("x86_64_v3")
    pelma.set_level("x86_64_v2")
    try:
        assert pelma.level() == "x86_64_v2"
    finally:
        pelma.set_level(None)
    assert pelma.level() == pelma.best_level()


@pytest.mark.parametrize(
    "num_threads, exception, message",
    [
        (0, ValueError, "num_threads must be at least 1 (or None for every core this process may use), got 0"),
        (-2, ValueError, "num_threads must be at least 1 (or None for every core this process may use), got -2"),
        (2**32, ValueError, "num_threads must be below 2**32, got 4294967296"),
        (1.5, TypeError, "num_threads must be an integer, got float"),
        (True, TypeError, "num_threads must be an integer, got bool"),
    ],
)
def test_num_threads_errors(num_threads, exception, message):
    with raises(exception, message):
        pelma.bincount([0, 1], num_threads=num_threads)
    with raises(exception, message):
        pelma.leiden(two_triangles(), [1.0], num_threads=num_threads)


# --------------------------------------------------------------------------
# bincount


LABEL_DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"]


@pytest.mark.parametrize("dtype", LABEL_DTYPES)
@pytest.mark.parametrize("num_threads", [1, 3, None])
def test_bincount_matches_numpy(on_level, dtype, num_threads):
    rng = np.random.default_rng(7)
    high = 2 if dtype == "bool" else 100
    labels = rng.integers(0, high, 10_001).astype(dtype)
    for minlength in (0, 5, 300):
        ours = pelma.bincount(labels, minlength, num_threads=num_threads)
        expected = np.bincount(labels, minlength=minlength)
        assert ours.dtype == np.int64
        np.testing.assert_array_equal(ours, expected)


def test_bincount_accepts_sequences_views_and_empty_labels(on_level):
    assert pelma.bincount([0, 2, 2, 5]).tolist() == [1, 0, 2, 0, 0, 1]
    strided = np.arange(20, dtype=np.int64)[::3]
    np.testing.assert_array_equal(pelma.bincount(strided), np.bincount(strided))
    assert pelma.bincount([]).tolist() == []
    assert pelma.bincount(np.array([], np.float64), 3).tolist() == [0, 0, 0]


@pytest.mark.parametrize(
    "weights_dtype, result_dtype",
    [("float64", "float64"), ("float32", "float32"), ("float16", "float32"), ("int16", "int64"),
     ("int64", "int64"), ("uint32", "int64"), ("uint64", "uint64"), ("bool", "int64")],
)
def test_bincount_weights(on_level, weights_dtype, result_dtype):
    rng = np.random.default_rng(3)
    labels = rng.integers(0, 50, 20_000)
    weights = (rng.random(20_000) * 10).astype(weights_dtype)
    ours = pelma.bincount(labels, 60, weights, num_threads=2)
    expected = np.bincount(labels, weights.astype(np.float64), minlength=60)
    assert ours.dtype == np.dtype(result_dtype)
    if ours.dtype.kind == "f":
        np.testing.assert_allclose(ours, expected, rtol=1e-5 if result_dtype == "float32" else 1e-12)
    else:
        np.testing.assert_array_equal(ours, expected.astype(ours.dtype))


def test_bincount_minlength_too_small_grows_like_numpy(on_level):
    labels = np.array([0, 9, 3], np.uint32)
    np.testing.assert_array_equal(pelma.bincount(labels, 4), np.bincount(labels, minlength=4))
    np.testing.assert_array_equal(pelma.bincount(labels, 4, weights=[1.0, 2.0, 3.0]),
                                  np.bincount(labels, [1.0, 2.0, 3.0], minlength=4))


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda: pelma.bincount([0.0, 1.0]), TypeError, "labels must be integers, got float64"),
        (lambda: pelma.bincount(["a"]), TypeError, "labels must be integers, got <U1"),
        (lambda: pelma.bincount([[0, 1]]), ValueError, "labels must be one-dimensional, got shape (1, 2)"),
        (lambda: pelma.bincount([0, 4, -3]), ValueError, "labels must be non-negative, got labels[2] = -3"),
        (lambda: pelma.bincount([0, 4, -3], 10), ValueError, "labels must be non-negative, got labels[2] = -3"),
        (lambda: pelma.bincount([0, 1], -1), ValueError, "minlength must be non-negative, got -1"),
        (lambda: pelma.bincount([0, 1], 2.0), TypeError, "minlength must be an integer, got float"),
        (lambda: pelma.bincount([0, 1], weights=[1.0]), ValueError,
         "weights must have one value per label: got 1 weights for 2 labels"),
        (lambda: pelma.bincount([0, 1], weights=[1j, 2j]), TypeError, "weights must be real numbers, got complex128"),
        (lambda: pelma.bincount([0, 1], weights=[[1.0, 2.0]]), ValueError,
         "weights must be one-dimensional, got shape (1, 2)"),
    ],
)
def test_bincount_errors(call, exception, message):
    with raises(exception, message):
        call()


# --------------------------------------------------------------------------
# leiden


def two_triangles():
    triangle = sp.csr_array(np.ones((3, 3)) - np.eye(3))
    return sp.block_diag([triangle, triangle], format="csr")


def planted(groups=(60, 40, 80, 50), p_in=0.3, p_out=0.01, seed=0):
    """Symmetric weighted graph with planted groups; returns (csr float64, truth)."""
    rng = np.random.default_rng(seed)
    truth = np.repeat(np.arange(len(groups)), groups)
    n = truth.size
    same = truth[:, None] == truth[None, :]
    edges = np.triu(rng.random((n, n)) < np.where(same, p_in, p_out), k=1)
    weights = np.where(edges, rng.uniform(0.5, 1.5, (n, n)), 0.0)
    dense = weights + weights.T
    return sp.csr_matrix(dense), truth


def same_partition(a, b):
    """True when two labellings group the cells identically (up to renaming)."""
    pairs = np.unique(np.stack([a, b]), axis=1)
    return pairs.shape[1] == np.unique(a).size == np.unique(b).size


def modularity(graph, labels, resolution=1.0):
    degrees = np.asarray(graph.sum(axis=1)).ravel()
    two_m = degrees.sum()
    coo = graph.tocoo()
    inside = coo.data[labels[coo.row] == labels[coo.col]].sum()
    totals = np.bincount(labels, degrees)
    return inside / two_m - resolution * np.sum(totals**2) / two_m**2


def test_leiden_recovers_planted_groups_like_igraph(on_level):
    igraph = pytest.importorskip("igraph")
    graph, truth = planted()
    labels = pelma.leiden(graph, seed=1)
    assert labels.dtype == np.uint32 and labels.shape == truth.shape
    assert same_partition(labels, truth)
    assert sorted(np.unique(labels)) == list(range(4))  # consecutive from 0

    upper = sp.triu(graph, k=1).tocoo()
    g = igraph.Graph(n=graph.shape[0], edges=list(zip(upper.row.tolist(), upper.col.tolist())))
    theirs = np.array(g.community_leiden("modularity", weights=upper.data, n_iterations=-1).membership)
    assert same_partition(theirs, truth)
    assert modularity(graph, labels.astype(np.int64)) == pytest.approx(g.modularity(theirs, weights=upper.data))


@pytest.mark.parametrize("fmt", ["csr_matrix", "csc_matrix", "coo_matrix", "lil_matrix", "dok_matrix",
                                 "csr_array", "coo_array", "bsr_array"])
def test_leiden_takes_every_sparse_format_and_dtype(on_level, fmt):
    graph, _ = planted(seed=2)
    expected = pelma.leiden(graph.astype(np.float32), 1.0, seed=5)
    converted = getattr(sp, fmt)(graph)
    np.testing.assert_array_equal(pelma.leiden(converted, 1.0, seed=5), expected)
    wide = sp.csr_matrix(graph)
    wide.indices = wide.indices.astype(np.int64)
    wide.indptr = wide.indptr.astype(np.int64)
    np.testing.assert_array_equal(pelma.leiden(wide, seed=5), expected)


def test_leiden_integer_weights_and_duplicates_are_summed(on_level):
    # The same graph given as unit integer weights split into duplicate entries.
    graph, _ = planted(seed=3)
    graph.data[:] = 2
    coo = graph.tocoo()
    doubled = sp.coo_matrix(
        (np.ones(2 * coo.nnz, np.int16), (np.r_[coo.row, coo.row], np.r_[coo.col, coo.col])), shape=graph.shape
    )
    before = (doubled.row.copy(), doubled.col.copy(), doubled.data.copy())
    np.testing.assert_array_equal(pelma.leiden(doubled, seed=0), pelma.leiden(graph, seed=0))
    for a, b in zip(before, (doubled.row, doubled.col, doubled.data)):
        np.testing.assert_array_equal(a, b)  # the caller's matrix is left as it was


def test_leiden_explicit_zeros_are_no_edge(on_level):
    graph, _ = planted(seed=4)
    csr = graph.copy()
    for i, j in ((0, 1), (5, 70), (100, 3)):
        csr = _weight(csr, i, j, 0.0)  # stored zeros, both directions
    pruned = csr.copy()
    pruned.eliminate_zeros()
    assert pruned.nnz == csr.nnz - 6
    np.testing.assert_array_equal(pelma.leiden(csr, seed=0), pelma.leiden(pruned, seed=0))
    assert np.count_nonzero(csr.data == 0) == 6  # the caller's matrix is left as it was


def test_leiden_resolutions_rows_equal_single_runs(on_level):
    graph, _ = planted(groups=(30,) * 8, p_in=0.4, p_out=0.03, seed=6)
    resolutions = [0.2, 1.0, 3.0]
    table = pelma.leiden(graph, resolutions, seed=9, num_threads=2)
    assert table.shape == (3, graph.shape[0]) and table.dtype == np.uint32
    for row, resolution in zip(table, resolutions):
        np.testing.assert_array_equal(row, pelma.leiden(graph, resolution, seed=9))
    assert len(np.unique(table[0])) <= len(np.unique(table[2]))
    np.testing.assert_array_equal(pelma.leiden(graph, np.array(resolutions), seed=9, num_threads=None), table)
    assert pelma.leiden(graph, [], seed=9).shape == (0, graph.shape[0])


def test_leiden_same_labels_on_every_level():
    graph, _ = planted(seed=8)
    results = []
    for level in pelma.supported_levels():
        pelma.set_level(level)
        try:
            results.append(pelma.leiden(graph, [0.5, 1.5], seed=4))
        finally:
            pelma.set_level(None)
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])


def test_leiden_symmetrize(on_level):
    graph, _ = planted(seed=10)
    directed = sp.triu(graph, k=1).tocsr()
    directed = directed + 0.5 * sp.tril(graph, k=-1).tocsr()
    with pytest.raises(ValueError, match=r"^adjacency must be symmetric \(an undirected graph\), but A\[\d+, \d+\] = "
                                         r".* and A\[\d+, \d+\] = .*; symmetrize=True uses the larger weight for "
                                         r"both directions$"):
        pelma.leiden(directed)
    np.testing.assert_array_equal(pelma.leiden(directed, symmetrize=True, seed=2),
                                  pelma.leiden(directed.maximum(directed.T), seed=2))


def knn_table(graph, k):
    """Each cell first, then its k heaviest neighbours (as a kNN search returns them)."""
    dense = graph.toarray()
    order = np.argsort(-dense, axis=1, kind="stable")[:, :k]
    return np.column_stack([np.arange(graph.shape[0]), order]).astype(np.int64)


def test_leiden_neighbors_self_column_dropped_and_min_cluster_size(on_level):
    # Planted groups plus a few tiny ones: min_cluster_size dissolves those.
    graph, _ = planted(groups=(60, 50, 3, 2, 70), p_in=0.5, p_out=0.002, seed=11)
    table = knn_table(graph, 5)
    labels = pelma.leiden(graph, neighbors=table, min_cluster_size=10, seed=0)
    sizes = np.bincount(labels)
    assert sizes.min() >= 10
    np.testing.assert_array_equal(labels, pelma.leiden(graph, neighbors=table[:, 1:].astype(np.uint32),
                                                       min_cluster_size=10, seed=0))
    rows = pelma.leiden(graph, [0.5, 1.0], neighbors=table, min_cluster_size=10, seed=0)
    assert all(np.bincount(row).min() >= 10 for row in rows)


@pytest.mark.parametrize(
    "edit, exception, message",
    [
        (lambda t: t[:-1], ValueError, "neighbors must have one row per cell: got 229 rows for 230 cells"),
        (lambda t: t[:, 0], ValueError, "neighbors must be a 2-D array (cells, k), got shape (230,)"),
        (lambda t: t.astype(np.float64), TypeError, "neighbors must be integers, got float64"),
        (lambda t: _set(t, (7, 2), 230), ValueError, "neighbors[7, 2] = 230 is not a cell index in [0, 230)"),
        (lambda t: _set(t, (7, 2), -1), ValueError, "neighbors[7, 2] = -1 is not a cell index in [0, 230)"),
        # A self-including table (own cell first in at least half the rows) listing a cell twice.
        (lambda t: _set(t, (9, 3), 9), ValueError,
         "neighbors row 9 lists cell 9 as its own neighbour (column 3); a table may list each cell itself once, "
         "as the first entry of at least half the rows (then it is dropped)"),
        # Fewer than half the rows start with their own cell: no column is dropped, and the first
        # row listing itself is reported.
        (lambda t: _rotate_first_rows(t, 116), ValueError,
         "neighbors row 0 lists cell 0 as its own neighbour (column 4); a table may list each cell itself "
         "once, as the first entry of at least half the rows (then it is dropped)"),
    ],
)
def test_leiden_neighbor_errors(edit, exception, message):
    graph, _ = planted(seed=12)
    table = edit(knn_table(graph, 4))
    with raises(exception, message):
        pelma.leiden(graph, neighbors=table, min_cluster_size=5)


def _rotate_first_rows(table, rows):
    """The table with its own cell moved from the first to the last column in its first `rows` rows."""
    table = table.copy()
    table[:rows] = np.roll(table[:rows], -1, axis=1)
    return table


def _set(table, where, value):
    table = table.copy()
    table[where] = value
    return table


def test_leiden_needs_neighbors_for_min_cluster_size():
    with raises(ValueError, "min_cluster_size = 3 needs neighbors (one row per cell listing its nearest "
                            "neighbours) to move the cells of smaller clusters"):
        pelma.leiden(two_triangles(), min_cluster_size=3)
    # 0 keeps every cluster like 1, and the labels stay consecutive
    assert pelma.leiden(two_triangles(), min_cluster_size=0).tolist() == [0, 0, 0, 1, 1, 1]
    assert pelma.leiden(two_triangles(), [1.0, 0.5], min_cluster_size=0).tolist() == [[0, 0, 0, 1, 1, 1]] * 2


def test_leiden_labels_by_decreasing_cluster_size_ties_by_first_cell(on_level):
    # Groups of 30, 50, 30, 70 cells on scrambled cells: labels 0 = the 70, 1 = the 50, then the
    # two groups of 30 in the order of their first cell.
    graph, truth = planted(groups=(30, 50, 30, 70), p_in=0.5, p_out=0.002, seed=21)
    order = np.random.default_rng(0).permutation(truth.size)
    scrambled = graph[order][:, order].tocsr()
    truth = truth[order]
    for labels in [pelma.leiden(scrambled, seed=2, n_iterations=n) for n in (1, 2, -1)] + \
            list(pelma.leiden(scrambled, [1.0, 0.9], seed=2)):
        assert same_partition(labels, truth)
        first_30 = truth[np.flatnonzero(truth % 2 == 0)[0]]  # groups 0 and 2 hold 30 cells each
        expected = {3: 0, 1: 1, first_30: 2, 2 - first_30: 3}
        assert labels.tolist() == [expected[t] for t in truth.tolist()]


def test_leiden_iterations_and_initial_membership(on_level):
    graph, truth = planted(groups=(60, 40, 80, 50), p_in=0.12, p_out=0.03, seed=5)
    once = [modularity(graph, pelma.leiden(graph, seed=s, n_iterations=1).astype(np.int64)) for s in range(4)]
    twice = [modularity(graph, pelma.leiden(graph, seed=s).astype(np.int64)) for s in range(4)]
    stable = [pelma.leiden(graph, seed=s, n_iterations=-1, algorithm="sequential") for s in range(4)]
    assert all(b >= a for a, b in zip(once, twice)) and sum(twice) > sum(once)
    for labels in stable:
        # A run of the sequential algorithm from a stable partition keeps it, whatever values name its clusters.
        renamed = np.array([1000, 3, 77, 5, 9, 11, 13, 15, 17, 19, 21, 23])[labels] if labels.max() < 12 else labels
        again = pelma.leiden(graph, seed=9, initial_membership=renamed.astype(np.int64), n_iterations=-1,
                             algorithm="sequential")
        assert np.array_equal(again, labels)
    # The same calls on a sequence of resolutions give the same rows.
    rows = pelma.leiden(graph, [1.0, 1.0], seed=1, n_iterations=-1, initial_membership=truth)
    assert np.array_equal(rows[0], rows[1])
    assert np.array_equal(rows[0], pelma.leiden(graph, seed=1, n_iterations=-1, initial_membership=truth))


@pytest.mark.parametrize(
    "options, exception, message",
    [
        ({"n_iterations": 0}, ValueError, "n_iterations must be -1 (until the passes settle) or at least 1, "
                                          "got 0"),
        ({"n_iterations": -3}, ValueError, "n_iterations must be -1 (until the passes settle) or at least 1, "
                                           "got -3"),
        ({"n_iterations": 2.0}, TypeError, "n_iterations must be an integer, got float"),
        ({"n_iterations": True}, TypeError, "n_iterations must be an integer, got bool"),
        ({"initial_membership": np.zeros(5, int)}, ValueError,
         "initial_membership must hold one label per cell (6), got shape (5,)"),
        ({"initial_membership": np.zeros((6, 1), int)}, ValueError,
         "initial_membership must hold one label per cell (6), got shape (6, 1)"),
        ({"initial_membership": [0, 0, 0, -1, 1, 1]}, ValueError,
         "initial_membership must be non-negative, got -1 for cell 3"),
        ({"initial_membership": np.zeros(6)}, TypeError, "initial_membership must be integers, got float64"),
        ({"initial_membership": ["a"] * 6}, TypeError, "initial_membership must be integers, got <U1"),
    ],
)
def test_leiden_iteration_argument_errors(options, exception, message):
    with raises(exception, message):
        pelma.leiden(two_triangles(), **options)


def test_leiden_single_cell_resolutions_warn_and_label_every_cell_alone(on_level):
    graph, _ = planted(seed=3)
    with pytest.warns(RuntimeWarning) as caught:
        rows = pelma.leiden(graph, [1.0, 1e7, 0.5], seed=0)
    assert [str(w.message) for w in caught] == [
        "every cell ended up in a cluster by itself at resolution 10000000.0: each cell is labelled as its own "
        "cluster; consider decreasing resolution"]
    assert rows[1].tolist() == list(range(graph.shape[0]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(rows[[0, 2]], pelma.leiden(graph, [1.0, 0.5], seed=0))
    # Then min_cluster_size applies as always: no cluster is large enough to lend a label.
    with pytest.raises(ValueError, match=r"^cell 0 and all of its 4 nearest neighbors are in clusters smaller than"):
        pelma.leiden(graph, 1e7, neighbors=knn_table(graph, 4), min_cluster_size=2)


def test_leiden_neighbor_table_with_duplicate_cells(on_level):
    # Cells 10 and 11 identical: a kNN search may list 11 first in row 10 (and 10 first in row
    # 11), the row's own entry second.  Such rows drop their own entry; a row that lists its
    # duplicate but not itself drops its last column.
    graph, _ = planted(groups=(60, 50, 3, 2, 70), p_in=0.5, p_out=0.002, seed=11)
    table = knn_table(graph, 5)
    swapped = table.copy()
    swapped[10, :2] = [11, 10]
    swapped[11, :2] = [10, 11]
    lost = table.copy()
    lost[12] = [13, *table[12, 1:5], 99]  # own entry missing: its last column goes
    for changed in (swapped, lost):
        labels = pelma.leiden(graph, neighbors=changed, min_cluster_size=10, seed=0)
        assert np.bincount(labels).min() >= 10
    dropped = pelma._clustering._neighbor_table(swapped, graph.shape[0])
    assert dropped[10].tolist() == [11, *table[10, 2:]] and dropped[11].tolist() == [10, *table[11, 2:]]
    assert pelma._clustering._neighbor_table(lost, graph.shape[0])[12].tolist() == [13, *table[12, 1:5]]


def test_leiden_unsorted_and_float64_input_give_the_labels_of_the_sorted_float32_graph(on_level):
    graph, _ = planted(seed=8)
    expected = pelma.leiden(graph.astype(np.float32), seed=4)
    reverse = graph.copy()
    for i in range(reverse.shape[0]):
        b, e = reverse.indptr[i], reverse.indptr[i + 1]
        reverse.indices[b:e] = reverse.indices[b:e][::-1].copy()
        reverse.data[b:e] = reverse.data[b:e][::-1].copy()
    reverse.has_sorted_indices = False
    np.testing.assert_array_equal(pelma.leiden(reverse, seed=4), expected)
    np.testing.assert_array_equal(pelma.leiden(graph, seed=4), expected)
    np.testing.assert_array_equal(graph.toarray(), planted(seed=8)[0].toarray())  # input untouched


def test_leiden_empty_graph_and_one_cluster_each():
    assert pelma.leiden(sp.csr_matrix((0, 0))).shape == (0,)
    assert pelma.leiden(sp.csr_matrix((0, 0)), [1.0, 2.0]).shape == (2, 0)
    # Nothing to cluster: every cell a cluster of its own, as igraph returns it, and no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert pelma.leiden(sp.csr_matrix((4, 4))).tolist() == [0, 1, 2, 3]
        assert pelma.leiden(sp.csr_matrix((4, 4)), [1.0, 0.5]).tolist() == [[0, 1, 2, 3]] * 2
        assert pelma.leiden(sp.csr_matrix((1, 1)), n_iterations=-1).tolist() == [0]


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda g: pelma.leiden(g.toarray()), TypeError,
         "adjacency must be a scipy.sparse matrix or array (any format), got numpy.ndarray; a dense array can be "
         "converted with scipy.sparse.csr_array(a)"),
        (lambda g: pelma.leiden(g[:, :5]), ValueError, "adjacency must be square (cells by cells), got shape (6, 5)"),
        (lambda g: pelma.leiden(g.astype(np.complex64)), TypeError, "adjacency must hold real weights, got complex64"),
        (lambda g: pelma.leiden(_weight(g, 0, 1, -1.0)), ValueError,
         "adjacency weights must be positive and finite, got A[0, 1] = -1.0"),
        (lambda g: pelma.leiden(_weight(g, 1, 2, np.nan)), ValueError,
         "adjacency weights must be positive and finite, got A[1, 2] = nan"),
        (lambda g: pelma.leiden(_weight(g, 4, 5, np.inf)), ValueError,
         "adjacency weights must be positive and finite, got A[4, 5] = inf"),
        (lambda g: pelma.leiden(_weight(g, 0, 1, 1e-60)), ValueError,
         "adjacency weight A[0, 1] = 1e-60 is too small for float32, the precision the clustering computes in"),
        (lambda g: pelma.leiden(g, -0.5), ValueError, "resolution must be finite and non-negative, got -0.5"),
        (lambda g: pelma.leiden(g, [1.0, float("nan")]), ValueError,
         "resolution must be finite and non-negative, got nan"),
        (lambda g: pelma.leiden(g, "high"), TypeError, "resolution must be a number or a sequence of numbers, got <U4"),
        (lambda g: pelma.leiden(g, [[1.0]]), ValueError,
         "resolution must be a number or a sequence of numbers, got shape (1, 1)"),
        (lambda g: pelma.leiden(g, seed=-1), ValueError, "seed must be in [0, 18446744073709551615], got -1"),
        (lambda g: pelma.leiden(g, seed=1.0), TypeError, "seed must be an integer, got float"),
        (lambda g: pelma.leiden(g, min_cluster_size=2**32), ValueError,
         "min_cluster_size must be in [0, 4294967295], got 4294967296"),
    ],
)
def test_leiden_errors(call, exception, message):
    with raises(exception, message):
        call(two_triangles())


def _weight(graph, i, j, value):
    """A copy of `graph` with A[i, j] and A[j, i] stored as `value` (even zero or odd values)."""
    import warnings

    csr = sp.csr_matrix(graph, copy=True)
    for a, b in {(i, j), (j, i)}:
        if not np.any(csr.indices[csr.indptr[a] : csr.indptr[a + 1]] == b):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", sp.SparseEfficiencyWarning)
                csr[a, b] = 1.0
        start = csr.indptr[a]
        csr.data[start + np.flatnonzero(csr.indices[start : csr.indptr[a + 1]] == b)[0]] = value
    return csr
