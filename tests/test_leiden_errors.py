"""leiden: runs that cannot label every cell, inputs that break the graph's shape."""

import numpy as np
import pytest

from leiden_support import UINT32_MAX, cluster, clique_edges, graph_from_edges, small_clusters_graph, star_edges

pytestmark = pytest.mark.sanitize


ALONE = "every cell ended up in a cluster by itself"
HINT = "; consider decreasing resolution"


def no_edges(num_cells, index_dtype=np.int32):
    return graph_from_edges(num_cells, np.zeros((0, 2), np.int64), 1.0, index_dtype)


# ---------------------------------------------------------------------------
# Level 0 moves nothing


@pytest.mark.parametrize("graph, resolution, min_cluster_size, message", [
    (lambda: no_edges(4), 1.0, 1, ALONE),
    (lambda: no_edges(4), 1.5, 1, ALONE + HINT),
    (lambda: no_edges(4), 0.5, 1, ALONE),
    (lambda: no_edges(4), 2, 1, ALONE + HINT),
    (lambda: no_edges(4), 1.0, 0, ALONE),
    (lambda: no_edges(4), 1.5, 0, ALONE + HINT),
    (lambda: no_edges(4), 1.0, 7, ALONE),
    (lambda: no_edges(4, np.int64), 1.5, 1, ALONE + HINT),
    (lambda: no_edges(1), 1.0, 1, ALONE),
    (lambda: no_edges(1, np.int64), 1.0, 0, ALONE),
    # One edge: joining gains 1 - resolution / 2, so nothing moves from resolution 2 on
    # (at exactly 2 the gain is 0 and staying wins the tie).
    (lambda: graph_from_edges(2, [(0, 1)]), 2.0, 1, ALONE + HINT),
    (lambda: graph_from_edges(2, [(0, 1)]), 100.0, 1, ALONE + HINT),
    # Two triangles: each cell gains 1 - resolution * 2 * 2 / 12 by joining a neighbour.
    (lambda: graph_from_edges(6, clique_edges(0, 3) + clique_edges(3, 3)), 3.0, 1, ALONE + HINT),
], ids=["no-edges", "no-edges-hint", "no-edges-low-resolution", "no-edges-int-resolution",
        "no-edges-min-size-0", "no-edges-min-size-0-hint", "no-edges-min-size-7", "no-edges-int64",
        "one-cell", "one-cell-int64", "edge-resolution-2", "edge-resolution-100", "triangles-resolution-3"])
def test_every_cell_alone(leiden, graph, resolution, min_cluster_size, message):
    with pytest.raises(ValueError) as error:
        cluster(leiden, graph(), resolution=resolution, min_cluster_size=min_cluster_size)
    assert str(error.value) == message


def test_every_cell_alone_after_the_first_progress_line(leiden, capsys):
    with pytest.raises(ValueError, match="^" + ALONE + "$"):
        cluster(leiden, no_edges(1200), verbose=True)
    assert capsys.readouterr().out == "Leiden iteration 0, move phase: 1,200 nodes\n"


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_graph_without_cells(leiden, index_dtype):
    graph = no_edges(0, index_dtype)
    assert graph.indptr.tolist() == [0]
    with pytest.raises(ValueError):
        cluster(leiden, graph)


@pytest.mark.parametrize("change", [dict(), dict(seed=-1), dict(indptr=np.zeros(5, np.int64))],
                         ids=["run-failure", "scalar-conversion", "array-conversion"])
def test_exceptions_name_the_function_in_their_traceback(leiden, level, change):
    graph = no_edges(4)
    args = dict(data=graph.data, indices=graph.indices, indptr=graph.indptr, neighbors=None,
                final_communities=np.zeros(4, np.uint32), resolution=1.0, min_cluster_size=1, seed=0,
                verbose=False)
    args.update(change)
    with pytest.raises((ValueError, OverflowError)) as error:
        leiden.leiden(**args)
    assert error.traceback[-1].frame.code.name == f"pelma.{level}.leiden.leiden"


# ---------------------------------------------------------------------------
# Cells of small clusters that cannot borrow a label.
# Clusters: A = 0..4, {5}, B = 6..10, {11}, {12, 13}.


def cannot_assign(cell, k, min_cluster_size, resolution_hint=False):
    return (f"cell {cell} and all of its {k} nearest neighbors are in clusters smaller than min_cluster_size "
            f"({min_cluster_size}), so it cannot be assigned a cluster label; consider decreasing "
            "min_cluster_size" + (" and/or resolution" if resolution_hint else ""))


def table(rows, k, num_cells=14, fill=0):
    t = np.full((num_cells, k), fill, dtype=np.uint32)
    for cell, row in rows.items():
        t[cell] = row
    return t


@pytest.mark.parametrize("neighbors, min_cluster_size, resolution, message", [
    (table({}, 0), 3, 1.0, cannot_assign(5, 0, 3)),
    (table({5: [11, 12, 13]}, 3), 3, 1.0, cannot_assign(5, 3, 3)),
    (table({5: [11, 12, 13]}, 3), 3, 1.5, cannot_assign(5, 3, 3, resolution_hint=True)),
    (table({5: [7], 11: [13]}, 1), 3, 1.0, cannot_assign(11, 1, 3)),
    (table({5: [7], 11: [5], 12: [13]}, 1), 3, 1.0, cannot_assign(12, 1, 3)),
    (table({}, 2, fill=13), 50, 1.0, cannot_assign(0, 2, 50)),
    (table({}, 2, fill=13), 50, 1.5, cannot_assign(0, 2, 50, resolution_hint=True)),
], ids=["k-0", "all-small", "all-small-hint", "later-small-only", "only-later-small-at-12",
        "nothing-kept", "nothing-kept-hint"])
def test_cell_that_cannot_borrow(leiden, neighbors, min_cluster_size, resolution, message):
    with pytest.raises(ValueError) as error:
        cluster(leiden, small_clusters_graph(), neighbors=neighbors, min_cluster_size=min_cluster_size,
                resolution=resolution)
    assert str(error.value) == message


def test_cannot_borrow_message_separates_thousands_in_counts_only(leiden):
    """A star of 1,234 cells (0 and its leaves 1..1233) is the only cluster of at least 1,000;
    cell 1234, alone, lists 1,200 neighbours, all of them the lone cells 1235 and 1236."""
    num_cells = 1237
    graph = graph_from_edges(num_cells, star_edges(0, range(1, 1234)))
    neighbors = np.zeros((num_cells, 1200), dtype=np.uint32)
    neighbors[1234] = np.tile([1235, 1236], 600)
    with pytest.raises(ValueError) as error:
        cluster(leiden, graph, neighbors=neighbors, min_cluster_size=1000)
    assert str(error.value) == (
        "cell 1234 and all of its 1,200 nearest neighbors are in clusters smaller than min_cluster_size "
        "(1,000), so it cannot be assigned a cluster label; consider decreasing min_cluster_size")


def test_missing_neighbors_when_a_cell_must_borrow(leiden):
    with pytest.raises(TypeError) as error:
        cluster(leiden, small_clusters_graph(), neighbors=None, min_cluster_size=3)
    assert str(error.value) == "'NoneType' is not iterable"


@pytest.mark.parametrize("rows", [0, 5, 11])
def test_neighbors_with_too_few_rows(leiden, rows):
    """Cells 5, 11, 12 and 13 must borrow; rows beyond the table must never be read."""
    neighbors = np.full((rows, 2), 7, dtype=np.uint32)
    with pytest.raises(ValueError, match="neighbors"):
        cluster(leiden, small_clusters_graph(), neighbors=neighbors, min_cluster_size=3)


# ---------------------------------------------------------------------------
# Inputs that break the CSR shape: refused before anything is written.


def two_cliques(index_dtype):
    return graph_from_edges(10, clique_edges(0, 5) + clique_edges(5, 5) + [(4, 5)], [1.0] * 20 + [0.001],
                            index_dtype)


def changed(array, position, value):
    array = array.copy()
    array[position] = value
    return array


def cells_message(n):
    return f"final_communities has {n} entries, but the graph has 10 cells"


BROKEN = {
    "indptr-starts-at-1": (lambda g, i: dict(indptr=changed(g.indptr, 0, 1)),
                           lambda i: "indptr must start at 0, but indptr[0] is 1"),
    "indptr-starts-below-0": (lambda g, i: dict(indptr=changed(g.indptr, 0, -1)),
                              lambda i: "indptr must start at 0, but indptr[0] is -1"),
    "indptr-decreases": (lambda g, i: dict(indptr=changed(g.indptr, 3, 17)),
                         lambda i: "indptr must be non-decreasing, but indptr[3] = 17 > indptr[4] = 16"),
    "indptr-negative-inside": (lambda g, i: dict(indptr=changed(g.indptr, 5, -3)),
                               lambda i: "indptr must be non-decreasing, but indptr[4] = 16 > indptr[5] = -3"),
    "indptr-end-beyond-both": (lambda g, i: dict(indptr=changed(g.indptr, -1, 43)),
                               lambda i: "indptr[-1] = 43 exceeds len(indices) = 42"),
    "indptr-end-at-type-max": (lambda g, i: dict(indptr=changed(g.indptr, -1, i.max)),
                               lambda i: f"indptr[-1] = {i.max} exceeds len(indices) = 42"),
    "data-shorter": (lambda g, i: dict(data=g.data[:-1].copy()),
                     lambda i: "indptr[-1] = 42 exceeds len(data) = 41"),
    "indices-shorter": (lambda g, i: dict(indices=g.indices[:-1].copy()),
                        lambda i: "indptr[-1] = 42 exceeds len(indices) = 41"),
    "index-negative": (lambda g, i: dict(indices=changed(g.indices, 7, -1)),
                       lambda i: "indices[7] = -1 is not a cell index in [0, 10)"),
    "index-type-min": (lambda g, i: dict(indices=changed(g.indices, 7, i.min)),
                       lambda i: f"indices[7] = {i.min} is not a cell index in [0, 10)"),
    "index-num-cells": (lambda g, i: dict(indices=changed(g.indices, 7, 10)),
                        lambda i: "indices[7] = 10 is not a cell index in [0, 10)"),
    "index-type-max": (lambda g, i: dict(indices=changed(g.indices, -1, i.max)),
                       lambda i: f"indices[41] = {i.max} is not a cell index in [0, 10)"),
    "final-communities-short": (lambda g, i: dict(cells=9), lambda i: cells_message(9)),
    "final-communities-long": (lambda g, i: dict(cells=11), lambda i: cells_message(11)),
    "final-communities-empty": (lambda g, i: dict(cells=0), lambda i: cells_message(0)),
    "indptr-empty": (lambda g, i: dict(indptr=g.indptr[:0].copy()),
                     lambda i: "indptr must have at least one entry"),
    "indptr-one-entry": (lambda g, i: dict(indptr=g.indptr[:1].copy()),
                         lambda i: "the graph has no cells (indptr has a single entry)"),
}


@pytest.mark.parametrize("entry", ["leiden", "leiden_multiresolution"])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("case", BROKEN, ids=list(BROKEN))
def test_broken_graph_is_refused_with_its_message(leiden, case, index_dtype, entry):
    graph = two_cliques(index_dtype)
    info = np.iinfo(index_dtype)
    change, message = BROKEN[case]
    arrays = dict(data=graph.data, indices=graph.indices, indptr=graph.indptr, cells=10)
    arrays.update(change(graph, info))
    if entry == "leiden":
        out = np.full(arrays["cells"], UINT32_MAX, np.uint32)
        call = lambda: leiden.leiden(arrays["data"], arrays["indices"], arrays["indptr"], None, out, 1.0, 1, 0,
                                     False)
    else:
        out = np.full((2, arrays["cells"]), UINT32_MAX, np.uint32)
        call = lambda: leiden.leiden_multiresolution(arrays["data"], arrays["indices"], arrays["indptr"], None,
                                                     out, np.zeros(2, np.uint32), np.ones(2, np.float32), 1, 0, 2)
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message(info)
    assert (out == UINT32_MAX).all(), "written before the check"


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_entries_past_the_last_row_are_not_part_of_the_graph(leiden, index_dtype):
    graph = two_cliques(index_dtype)
    graph.indices = np.append(graph.indices, [-5, 10**6]).astype(index_dtype)
    graph.data = np.append(graph.data, [np.nan, -1.0]).astype(np.float32)
    labels, result = cluster(leiden, graph)
    assert result == (2, False, False)
    assert labels.tolist() == [0] * 5 + [1] * 5


# ---------------------------------------------------------------------------
# Weights the run reads must be finite and not negative: refused before anything is written.


def weight_refused(position, text):
    return f"data[{position}] = {text}: edge weights must be finite and not negative"


BAD_WEIGHTS = [
    # (changes {position: value}, expected message)
    ({17: -0.5}, weight_refused(17, "-0.5")),
    ({0: np.nan}, weight_refused(0, "nan")),
    ({41: np.inf}, weight_refused(41, "inf")),
    ({5: -np.inf}, weight_refused(5, "-inf")),
    # The value is shown as Python writes the float32 widened to a double.
    ({3: -1e-45}, weight_refused(3, "-1.401298464324817e-45")),
    ({9: -0.1}, weight_refused(9, "-0.10000000149011612")),
    # The first bad position is named.
    ({30: np.nan, 7: -1.0, 12: np.inf}, weight_refused(7, "-1.0")),
]


def outputs_of(entry, num_cells):
    """Fresh outputs of one entry point, filled with a value no run writes."""
    if entry == "leiden":
        return [np.full(num_cells, UINT32_MAX, np.uint32)]
    return [np.full((2, num_cells), UINT32_MAX, np.uint32), np.full(2, UINT32_MAX, np.uint32)]


def call_entry_point(leiden, entry, graph, outputs, data=None, indices=None):
    """Calls one entry point on the graph (resolution 1.0, and 0.5 for the second row)."""
    data = graph.data if data is None else data
    indices = graph.indices if indices is None else indices
    if entry == "leiden":
        leiden.leiden(data, indices, graph.indptr, None, outputs[0], 1.0, 1, 0, False)
    else:
        leiden.leiden_multiresolution(data, indices, graph.indptr, None, outputs[0], outputs[1],
                                      np.array([1.0, 0.5], np.float32), 1, 0, 2)


@pytest.mark.parametrize("entry", ["leiden", "leiden_multiresolution"])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("changes, message", BAD_WEIGHTS, ids=[
    "negative", "nan", "inf-last", "minus-inf", "negative-subnormal", "negative-tenth", "first-of-three"])
def test_unusable_weights_are_refused(leiden, entry, index_dtype, changes, message):
    graph = two_cliques(index_dtype)
    assert len(graph.data) == 42
    data = graph.data.copy()
    for position, value in changes.items():
        data[position] = value
    outputs = outputs_of(entry, graph.num_cells)
    with pytest.raises(ValueError) as error:
        call_entry_point(leiden, entry, graph, outputs, data=data)
    assert str(error.value) == message
    assert all((out == UINT32_MAX).all() for out in outputs), "written before the check"


@pytest.mark.parametrize("entry", ["leiden", "leiden_multiresolution"])
def test_a_bad_index_is_named_before_a_bad_weight(leiden, entry):
    graph = two_cliques(np.int32)
    data = changed(graph.data, 3, -1.0)
    indices = changed(graph.indices, 20, 10)
    with pytest.raises(ValueError, match=r"^indices\[20\] = 10 is not a cell index"):
        call_entry_point(leiden, entry, graph, outputs_of(entry, graph.num_cells), data=data, indices=indices)


@pytest.mark.parametrize("entry", ["leiden", "leiden_multiresolution"])
@pytest.mark.parametrize("zero", [0.0, -0.0], ids=["zero", "minus-zero"])
def test_zero_weights_are_accepted(leiden, entry, zero):
    # The bridge between the cliques weighs nothing: the two cliques are found all the same.
    graph = two_cliques(np.int32)
    bridge = np.flatnonzero(graph.data == np.float32(0.001))
    assert len(bridge) == 2
    data = graph.data.copy()
    data[bridge] = zero
    outputs = outputs_of(entry, graph.num_cells)
    call_entry_point(leiden, entry, graph, outputs, data=data)
    for labels in np.atleast_2d(outputs[0]):
        assert labels.tolist() == [0] * 5 + [1] * 5
