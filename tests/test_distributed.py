"""Clustering grids on a Dask cluster of two worker processes: exact labels, a
killed worker survived, errors raised on the client, no process left behind;
the adjusted Rand index and the stability table."""
import concurrent.futures
import itertools
import logging
import os
import signal
import time
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp

import pelma

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")

from pelma.distributed import Grid, adjusted_rand_index, leiden_grid, read_many, stability_summary  # noqa: E402

from leiden_support import UINT32_MAX, gaussian_mixture_knn  # noqa: E402

# A grid call that has not returned after this long is taken as hung.
DEADLINE = 180


def local_cluster():
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                    silence_logs=logging.CRITICAL)


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def knn():
    return gaussian_mixture_knn(2000, 6, 5, 10, seed=3)


def as_tuple(graph, neighbors):
    return graph.data, graph.indices, graph.indptr, neighbors


def grid_within_deadline(client, *args, **kwargs):
    """leiden_grid on another thread, so that a hang fails the test instead of stalling it."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(leiden_grid, client, *args, **kwargs).result(timeout=DEADLINE)


def local_grid(graph, neighbors, resolutions, seeds, min_cluster_size, **options):
    """The grid as local pelma.leiden calls give it: labels and cluster counts."""
    matrix = sp.csr_matrix((graph.data, graph.indices, graph.indptr), shape=(graph.num_cells,) * 2)
    labels = np.full((len(seeds), len(resolutions), graph.num_cells), UINT32_MAX, np.uint32)
    for s, seed in enumerate(seeds):
        labels[s] = pelma.leiden(matrix, list(resolutions), neighbors=neighbors, min_cluster_size=min_cluster_size,
                                 seed=seed, **options)
    return labels, (labels.max(axis=2) + 1).astype(np.uint32)


def keys_on_scheduler(client, prefix, wait=10):
    """Keys starting with prefix that the scheduler still holds, once they are gone or after
    `wait` seconds (a released future reaches the scheduler a moment later)."""
    deadline = time.monotonic() + wait
    while True:
        keys = client.run_on_scheduler(lambda dask_scheduler: [k for k in dask_scheduler.tasks
                                                               if str(k).startswith(prefix)])
        if not keys or time.monotonic() > deadline:
            return keys
        time.sleep(0.05)


# ---------------------------------------------------------------------------
# The grid on the cluster


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
def test_grid_equals_local_leiden_calls(client, leiden, level, knn, index_dtype):
    graph, neighbors, _ = knn
    graph = graph.with_index(index_dtype)
    resolutions = [0.3, 1.0, 1.7]
    seeds = [0, 5, 2**64 - 1, 5]
    grid = grid_within_deadline(client, as_tuple(graph, neighbors), resolutions, seeds, 8, level=level)
    labels, counts = local_grid(graph, neighbors, resolutions, seeds, 8)
    assert grid.labels.shape == (4, 3, graph.num_cells) and grid.labels.dtype == np.uint32
    assert np.array_equal(grid.labels, labels)
    assert np.array_equal(grid.counts, counts)
    assert grid.resolutions.dtype == np.float32 and np.array_equal(grid.resolutions, np.float32(resolutions))
    assert grid.seeds.tolist() == seeds
    assert not grid.too_large.any() and not grid.self_neighbors.any()
    # Different seeds really give different labelings here, so equality above is not trivial.
    assert not np.array_equal(grid.labels[0], grid.labels[1])
    summary = stability_summary(grid)
    assert np.array_equal(summary.num_clusters, counts.T)
    assert np.all((summary.mean_ari > 0.3) & (summary.mean_ari <= 1.0))


def test_grids_back_to_back_on_one_graph(client, leiden, level, knn):
    # Each grid ships the graph anew while the previous grid's copy is being
    # released: the two must not be mistaken for one another.
    graph, neighbors, _ = knn
    labels, counts = local_grid(graph, neighbors, [1.0], [7], 8)
    for _ in range(12):
        grid = grid_within_deadline(client, as_tuple(graph, neighbors), [1.0], [7], 8, level=level)
        assert np.array_equal(grid.labels, labels) and np.array_equal(grid.counts, counts)


def test_a_table_listing_a_cell_as_its_own_neighbour_is_refused_before_any_task(client, knn):
    graph, neighbors, _ = knn
    selfish = neighbors.copy()
    selfish[7, 2] = 7
    with distributed.get_task_stream(client) as stream:
        with pytest.raises(ValueError, match=r"^neighbors row 7 lists cell 7 as its own neighbour \(column 2\)"):
            leiden_grid(client, as_tuple(graph, selfish), [1.0], [1, 2], 5)
    assert stream.data == []


@pytest.mark.parametrize("options", [{}, {"n_iterations": 1}, {"n_iterations": -1},
                                     {"initial_membership": np.arange(2000) % 7}, {"algorithm": "sequential"},
                                     {"algorithm": "sequential", "n_iterations": -1}])
def test_an_unsorted_csr_gets_the_labels_of_pelma_leiden(client, level, knn, options):
    # Rows of the CSR given in reverse column order: both paths sort them, so both agree,
    # whether the graph comes as a scipy matrix or as the four arrays.
    graph, neighbors, _ = knn
    reversed_indices = graph.indices.copy()
    reversed_data = graph.data.copy()
    for i in range(graph.num_cells):
        b, e = graph.indptr[i], graph.indptr[i + 1]
        reversed_indices[b:e] = graph.indices[b:e][::-1]
        reversed_data[b:e] = graph.data[b:e][::-1]
    unsorted = sp.csr_matrix((reversed_data, reversed_indices, graph.indptr), shape=(graph.num_cells,) * 2)
    assert not unsorted.has_sorted_indices
    expected = pelma.leiden(unsorted, [0.5, 1.0], neighbors=neighbors, min_cluster_size=8, seed=3, **options)
    from_matrix = grid_within_deadline(client, unsorted, [0.5, 1.0], [3], 8, neighbors=neighbors, level=level,
                                       **options)
    from_arrays = grid_within_deadline(client, (reversed_data, reversed_indices, graph.indptr, neighbors),
                                       [0.5, 1.0], [3], 8, level=level, **options)
    assert np.array_equal(from_matrix.labels[0], expected)
    assert np.array_equal(from_arrays.labels[0], expected)


def test_a_resolution_that_leaves_every_cell_alone_warns_and_labels_single_cells(client, knn):
    graph, neighbors, _ = knn
    with pytest.warns(RuntimeWarning, match=r"^every cell ended up in a cluster by itself at resolution 1000000\.0"):
        grid = grid_within_deadline(client, as_tuple(graph, neighbors), [1.0, 1e6], [0, 1], 1)
    assert grid.singletons.tolist() == [[False, True], [False, True]]
    assert np.array_equal(grid.labels[:, 1], np.broadcast_to(np.arange(graph.num_cells), (2, graph.num_cells)))
    assert grid.counts[:, 1].tolist() == [graph.num_cells] * 2
    assert np.array_equal(grid.labels[:, 0], local_grid(graph, neighbors, [1.0], [0, 1], 1)[0][:, 0])


def test_no_seeds_gives_an_empty_grid(client, knn):
    graph, neighbors, _ = knn
    with distributed.get_task_stream(client) as stream:
        grid = leiden_grid(client, as_tuple(graph, neighbors), [0.5, 1.0], [], 5)
    assert grid.labels.shape == (0, 2, graph.num_cells) and grid.counts.shape == (0, 2)
    assert stream.data == []


def break_index(graph, neighbors):
    graph.indices[7] = graph.num_cells
    return as_tuple(graph, neighbors), [1.0]


def break_indptr(graph, neighbors):
    graph.indptr[10] = graph.indptr[12]
    return as_tuple(graph, neighbors), [1.0]


def nothing_moves(graph, neighbors):
    return as_tuple(graph, neighbors), [1.0, 1e6]


def short_neighbors(graph, neighbors):
    return as_tuple(graph, neighbors[:10]), [1.0]


def as_matrix(arrays):
    data, indices, indptr, _ = arrays
    return sp.csr_matrix((data, indices, indptr), shape=(len(indptr) - 1,) * 2)


@pytest.mark.parametrize("spoil", [break_index, break_indptr, nothing_moves, short_neighbors])
def test_a_bad_graph_raises_the_error_of_pelma_leiden_on_the_client(client, level, knn, spoil):
    graph, neighbors, _ = knn
    graph = graph.with_index(np.int32)
    arrays, resolutions = spoil(graph, neighbors)
    min_cluster_size = graph.num_cells  # every cell is reassigned: the neighbour table is read
    with pytest.raises(ValueError) as local:
        pelma.leiden(as_matrix(arrays), resolutions, neighbors=arrays[3], min_cluster_size=min_cluster_size,
                     num_threads=1)
    with pytest.raises(ValueError) as remote:
        grid_within_deadline(client, arrays, resolutions, [0, 1, 2], min_cluster_size, level=level)
    assert str(remote.value) == str(local.value)
    # Nothing of the failed grid stays on the cluster (the exception still
    # refers to it), and the cluster still works.
    assert keys_on_scheduler(client, "pelma-leiden") == []
    good, good_neighbors, _ = knn
    grid = grid_within_deadline(client, as_tuple(good, good_neighbors), [1.0], [0], 1, level=level)
    assert grid.counts[0, 0] > 1


@pytest.fixture(scope="module")
def large_knn():
    # Large enough that one grid task runs for about a second on one thread.
    return gaussian_mixture_knn(60_000, 10, 5, 10, seed=9)


def test_a_worker_killed_during_a_grid_is_survived(leiden, level, large_knn):
    graph, neighbors, _ = large_knn
    resolutions = np.float32([0.2, 0.5, 1.0, 1.5, 2.0, 3.0])
    seeds = [0, 1, 2, 3]
    arrays = as_tuple(graph, neighbors)
    seen = set()
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        seen.update(client.run(os.getpid).values())
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(leiden_grid, client, arrays, resolutions, seeds, 10, level=level)
            # Wait until some worker is inside a grid task, then kill its process.
            victim = None
            deadline = time.monotonic() + 60
            while victim is None and time.monotonic() < deadline and not running.done():
                busy = client.run(lambda dask_worker: [str(ts.key) for ts in dask_worker.state.executing])
                victim = next((address for address, keys in busy.items()
                               if any(k.startswith("pelma-leiden") for k in keys)), None)
                time.sleep(0.01)
            assert victim is not None, "no grid task was seen executing"
            pid = client.run(os.getpid, workers=[victim])[victim]
            os.kill(pid, signal.SIGKILL)
            assert not running.done()
            grid = running.result(timeout=DEADLINE)
        client.wait_for_workers(2, timeout=60)
        restarted = set(client.run(os.getpid).values())
        assert pid not in restarted
        seen |= restarted
    local_labels, local_counts = local_grid(graph, neighbors, resolutions, seeds, 10, num_threads=2)
    for s, seed in enumerate(seeds):
        assert np.array_equal(grid.labels[s], local_labels[s]), f"seed {seed}"
        assert np.array_equal(grid.counts[s], local_counts[s]), f"seed {seed}"
    # Every worker process, the killed one's replacement included, has ended.
    deadline = time.monotonic() + 10
    while any(psutil.pid_exists(p) for p in seen) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [p for p in seen if psutil.pid_exists(p)] == []


# ---------------------------------------------------------------------------
# Adjusted Rand index and the stability table


def reference_ari(a, b):
    """The adjusted Rand index from its contingency-table formula, in exact fractions."""
    n = len(a)
    comb2 = lambda x: x * (x - 1) // 2  # noqa: E731
    table = {}
    for x, y in zip(a, b):
        table[x, y] = table.get((x, y), 0) + 1
    rows, cols = {}, {}
    for (x, y), c in table.items():
        rows[x] = rows.get(x, 0) + c
        cols[y] = cols.get(y, 0) + c
    index = sum(comb2(c) for c in table.values())
    sum_rows = sum(comb2(c) for c in rows.values())
    sum_cols = sum(comb2(c) for c in cols.values())
    expected = Fraction(sum_rows * sum_cols, comb2(n))
    maximum = Fraction(sum_rows + sum_cols, 2)
    return float((index - expected) / (maximum - expected))


@pytest.mark.parametrize("n, ka, kb", [(200, 3, 5), (500, 20, 20), (60, 60, 55), (1000, 2, 1)])
def test_ari_matches_the_contingency_formula(n, ka, kb):
    rng = np.random.default_rng(n + ka)
    a = rng.integers(0, ka, n)
    b = np.where(rng.random(n) < 0.6, a % max(kb, 1), rng.integers(0, kb, n))  # partly agreeing
    expected = reference_ari(a.tolist(), b.tolist())
    assert adjusted_rand_index(a, b) == pytest.approx(expected, rel=1e-12, abs=1e-15)
    assert adjusted_rand_index(b, a) == pytest.approx(expected, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("a, b, expected", [
    ([0, 0, 1, 1], [0, 0, 1, 2], 4 / 7),
    ([0, 0, 1, 1], [7, 7, 3, 3], 1.0),  # same partition, other label values
    ([0, 0, 0, 0], [0, 1, 2, 3], 0.0),
    ([5, 5, 5], [1, 1, 1], 1.0),  # both one cluster
    ([0, 1, 2], [2, 0, 1], 1.0),  # both all singletons
    ([0, 0, 1, 1], [0, 1, 0, 1], -0.5),
])
def test_ari_known_values(a, b, expected):
    assert adjusted_rand_index(np.uint32(a), np.uint32(b)) == pytest.approx(expected, abs=1e-15)


def test_ari_of_different_lengths_is_refused():
    with pytest.raises(ValueError, match="3 and 4 cells"):
        adjusted_rand_index([0, 1, 1], [0, 1, 1, 0])


def hand_grid(labels, counts, seeds):
    labels = np.asarray(labels, np.uint32)
    s, r, _ = labels.shape
    return Grid(labels, np.asarray(counts, np.uint32), np.float32([0.5, 1.25][:r]), np.uint64(seeds),
                np.zeros(s, bool), np.zeros(s, bool))


def test_stability_summary_and_table():
    a = [0, 0, 1, 1, 2, 2]
    b = [0, 0, 1, 1, 1, 1]
    c = [0, 1, 0, 1, 0, 1]
    grid = hand_grid([[a, a], [a, b], [a, c]], [[3, 3], [3, 2], [3, 2]], [4, 9, 11])
    summary = stability_summary(grid)
    assert summary.num_clusters.tolist() == [[3, 3, 3], [3, 2, 2]]
    assert summary.mean_ari[0] == 1.0
    pairs = [adjusted_rand_index(x, y) for x, y in itertools.combinations([a, b, c], 2)]
    assert summary.mean_ari[1] == pytest.approx(np.mean(pairs))
    lines = summary.table().splitlines()
    assert len(lines) == 3
    assert lines[0].split() == ["resolution", "clusters", "per", "seed", "mean", "ARI"]
    assert lines[1].split() == ["0.5", "3", "3", "3", "1.0000"]
    assert lines[2].split() == ["1.25", "3", "2", "2", f"{np.mean(pairs):.4f}"]


def test_stability_of_a_grid_with_incomplete_labels_is_refused():
    grid = hand_grid([[[0, 0, 1]], [[0, 1, 1]]], [[2], [2]], [4, 9])
    grid.self_neighbors[1] = True
    with pytest.raises(ValueError, match="labels of seed 9 are incomplete"):
        stability_summary(grid)


def test_stability_with_one_seed_and_with_many():
    one = stability_summary(hand_grid([[[0, 0, 1]]], [[2]], [0]))
    assert np.isnan(one.mean_ari[0]) and one.table().splitlines()[1].split() == ["0.5", "2", "n/a"]
    labels = [[[s % 3, 0, 1, 1]] for s in range(12)]
    counts = [[len(set(row[0]))] for row in labels]
    many = stability_summary(hand_grid(labels, counts, range(12)))
    assert "min-max, median" in many.table().splitlines()[0]
    assert many.table().splitlines()[1].split()[:3] == ["0.5", "2-3,", "2"]


# ---------------------------------------------------------------------------
# Reading many HDF5 files


@pytest.fixture(scope="module")
def h5files(tmp_path_factory):
    """Three files of different row counts: a dense matrix, a chunked one, a
    compressed one (read by h5py), a 1-D array and variable-length strings."""
    h5py = pytest.importorskip("h5py")
    folder = tmp_path_factory.mktemp("h5")
    rng = np.random.default_rng(0)
    paths, contents = [], []
    for i, rows in enumerate([1000, 1, 2500]):
        content = {
            "X": rng.random((rows, 7), dtype=np.float32),
            "layers/chunked": rng.integers(-1000, 1000, (rows, 3), dtype=np.int32),
            "layers/compressed": rng.random((rows, 2)),
            "obs/total": rng.integers(0, 2**40, rows, dtype=np.int64),
            "obs/names": np.array([f"cell-{i}-{r}" * (r % 3 + 1) for r in range(rows)], dtype=object),
        }
        path = folder / f"sample{i}.h5"
        with h5py.File(path, "w") as f:
            f["X"] = content["X"]
            f.create_dataset("layers/chunked", data=content["layers/chunked"], chunks=(min(64, rows), 3))
            f.create_dataset("layers/compressed", data=content["layers/compressed"], compression="gzip")
            f["obs/total"] = content["obs/total"]
            f.create_dataset("obs/names", data=content["obs/names"], dtype=h5py.string_dtype())
        paths.append(path)
        contents.append(content)
    return paths, contents


def string_list(pair):
    offsets, data = pair
    return [bytes(data[offsets[k]:offsets[k + 1]]).decode() for k in range(len(offsets) - 1)]


NAMES = ["X", "layers/chunked", "layers/compressed", "obs/total", "obs/names"]


def tasks_named(stream, prefix):
    names = [t["key"][0] if isinstance(t["key"], tuple) else t["key"] for t in stream.data]
    return [name for name in names if str(name).startswith(prefix)]


def test_read_many_gives_every_dataset_of_every_file(client, level, h5files):
    paths, contents = h5files
    with distributed.get_task_stream(client) as stream:
        results = read_many(client, paths, NAMES, level=level)
    assert len(tasks_named(stream, "pelma-read-file")) == len(paths)  # one task per file
    assert len(results) == len(paths)
    for result, content in zip(results, contents):
        assert list(result) == NAMES
        for name in NAMES[:-1]:
            assert isinstance(result[name], np.ndarray)
            assert result[name].dtype == content[name].dtype
            assert np.array_equal(result[name], content[name]), name
        assert string_list(result["obs/names"]) == content["obs/names"].tolist()


def test_read_many_leaves_large_matrices_as_row_blocks(client, level, h5files):
    import dask.array

    paths, contents = h5files
    results = read_many(client, paths, NAMES, row_block=300, level=level)
    for result, content in zip(results, contents):
        rows = len(content["X"])
        for name in NAMES[:-1]:
            value = result[name]
            if rows > 300:
                assert isinstance(value, dask.array.Array), name
                assert value.chunks[0] == tuple(min(300, rows - s) for s in range(0, rows, 300))
                assert value.dtype == content[name].dtype and value.shape == content[name].shape
                with distributed.get_task_stream(client) as stream:
                    computed = client.compute(value).result()
                assert len(tasks_named(stream, "pelma-read-rows")) == len(value.chunks[0])
                assert np.array_equal(computed, content[name]), name
            else:
                assert isinstance(value, np.ndarray) and np.array_equal(value, content[name]), name
        assert string_list(result["obs/names"]) == content["obs/names"].tolist()  # strings are always read whole


@pytest.mark.parametrize("spoil", ["missing file", "missing dataset"])
def test_a_failing_read_raises_on_the_client(client, h5files, tmp_path, spoil):
    from pelma import h5read

    paths, _ = h5files
    paths = list(paths)
    names = ["X"]
    if spoil == "missing file":
        paths.insert(1, tmp_path / "absent.h5")
    else:
        names.append("no/such/dataset")
    # With a missing dataset every file fails: whichever task fails first is the one raised.
    failing = paths[1:2] if spoil == "missing file" else paths
    local = []
    for path in failing:
        with pytest.raises(Exception) as caught:
            h5read.read_datasets(path, names)
        local.append(caught.value)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        with pytest.raises(type(local[0])) as remote:
            pool.submit(read_many, client, paths, names).result(timeout=DEADLINE)
    assert str(remote.value) in {str(error) for error in local}
    assert keys_on_scheduler(client, "pelma-read-file") == []
