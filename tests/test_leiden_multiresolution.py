"""leiden_multiresolution: one clustering run per resolution on a team of
threads; every row must equal the single-resolution result."""

import numpy as np
import pytest

from leiden_support import UINT32_MAX, gaussian_mixture_knn, graph_from_edges

pytestmark = pytest.mark.teams


@pytest.fixture(scope="module")
def knn():
    return gaussian_mixture_knn(3000, 8, 5, 10, seed=4)


def run_many(leiden, graph, neighbors, resolutions, min_cluster_size=1, seed=0, num_threads=2):
    resolutions = np.asarray(resolutions, np.float32)
    labels = np.full((len(resolutions), graph.num_cells), UINT32_MAX, np.uint32)
    counts = np.full(len(resolutions), UINT32_MAX, np.uint32)
    flags = leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, labels, counts,
                                          resolutions, min_cluster_size, seed, num_threads)
    return labels, counts, flags


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 8])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_every_row_equals_the_single_resolution_run(leiden, knn, num_threads, index_dtype):
    graph, neighbors, _ = knn
    graph = graph.with_index(index_dtype)
    resolutions = [0.2, 0.5, 1.0, 1.5, 3.0]
    labels, counts, flags = run_many(leiden, graph, neighbors, resolutions, min_cluster_size=5, seed=11,
                                     num_threads=num_threads)
    assert flags == (False, False)
    for r, resolution in enumerate(resolutions):
        single = np.full(graph.num_cells, UINT32_MAX, np.uint32)
        found = leiden.leiden(graph.data, graph.indices, graph.indptr, neighbors, single, float(np.float32(resolution)),
                              5, 11, False)
        assert found == (counts[r], False, False)
        assert np.array_equal(labels[r], single), f"row {r}"


def test_a_failing_resolution_names_itself(leiden):
    # One edge: at resolution 1.0 the pair merges; at 2.0 joining ties with
    # staying, and staying wins, so nothing moves.
    graph = graph_from_edges(2, [(0, 1)])
    with pytest.raises(ValueError) as info:
        run_many(leiden, graph, None, [1.0, 2.0, 1.0])
    assert str(info.value) == ("every cell ended up in a cluster by itself; consider decreasing resolution"
                               " (resolution = 2.0)")


@pytest.mark.parametrize("resolution, shown", [(1.2, "1.2000000476837158"), (1.0, "1.0")])
def test_the_resolution_is_shown_as_python_writes_the_float(leiden, resolution, shown):
    # Cells of the pair cannot borrow: their only neighbour is in the same small cluster.
    graph = graph_from_edges(4, [(0, 1), (2, 3)])
    neighbors = np.array([[1], [0], [3], [2]], np.uint32)
    with pytest.raises(ValueError) as info:
        run_many(leiden, graph, neighbors, [resolution], min_cluster_size=3)
    hint = " and/or resolution" if resolution > 1.0 else ""
    assert str(info.value) == (
        "cell 0 and all of its 1 nearest neighbors are in clusters smaller than min_cluster_size (3), so it "
        f"cannot be assigned a cluster label; consider decreasing min_cluster_size{hint} (resolution = {shown})")


def test_a_flag_of_one_run_does_not_stop_the_others(leiden, knn):
    graph, neighbors, _ = knn
    # min_cluster_size = the smallest cluster at the low resolution: no cell of
    # that run needs a neighbour's label, while the high resolution has smaller
    # clusters whose cells do.
    raw, _, _ = run_many(leiden, graph, None, [0.3, 4.0], min_cluster_size=0)
    min_size = int(np.bincount(raw[0])[np.bincount(raw[0]) > 0].min())
    assert np.bincount(raw[1])[np.bincount(raw[1]) > 0].min() < min_size
    self_first = neighbors.copy()
    self_first[:, 0] = np.arange(graph.num_cells)  # every cell lists itself first
    labels, counts, flags = run_many(leiden, graph, self_first, [0.3, 4.0], min_cluster_size=min_size)
    assert flags == (False, True)
    expected, expected_counts, _ = run_many(leiden, graph, None, [0.3], min_cluster_size=min_size)
    assert counts[0] == expected_counts[0]
    assert np.array_equal(labels[0], expected[0])


@pytest.mark.parametrize("rows, entries", [(2, 3), (3, 2)])
def test_outputs_too_small_for_the_resolutions_are_refused(leiden, knn, rows, entries):
    graph, neighbors, _ = knn
    labels = np.zeros((rows, graph.num_cells), np.uint32)
    counts = np.zeros(entries, np.uint32)
    with pytest.raises(ValueError, match="resolutions"):
        leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, labels, counts,
                                      np.ones(3, np.float32), 1, 0, 2)
    assert not labels.any() and not counts.any()
