"""Clustering grids and HDF5 reads as Dask tasks.

A stability check clusters one graph at many resolutions with many seeds.
Every seed is an independent task: `leiden_grid` checks and converts the
graph as `pelma.leiden` does, ships it to the workers once, runs one task
per seed (each clustering all resolutions with the worker's threads) and
gathers the labels.
`stability_summary` turns the labels into a table: for each resolution the
number of clusters found with each seed and the mean adjusted Rand index
over all pairs of seeds.  `read_many` reads the named datasets of many HDF5
files on the workers, one task per file, and can leave large matrices on the
cluster as Dask arrays whose row blocks are read on the workers.

Dask (``pip install "pelma[distributed]"``) is imported here only: the
compiled modules and the rest of the package never need it.  Any
``distributed.Client`` works, a ``LocalCluster`` on one machine or a
scheduler address of a real cluster; the workers need pelma installed.

    from distributed import Client, LocalCluster
    from pelma.distributed import leiden_grid, stability_summary

    with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster) as client:
        grid = leiden_grid(client, graph, resolutions=[0.5, 1.0, 2.0], seeds=range(8),
                           min_cluster_size=10, neighbors=neighbors)
    print(stability_summary(grid).table())
"""

from __future__ import annotations

import itertools
import operator
import os
import threading
import uuid
from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from pelma import _levels

if TYPE_CHECKING:
    import dask.array
    from distributed import Client

__all__ = ["Grid", "Stability", "adjusted_rand_index", "leiden_grid", "read_many", "stability_summary"]


def _distributed() -> Any:
    try:
        import distributed
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError('pelma.distributed needs Dask: pip install "pelma[distributed]"') from error
    return distributed


# ---------------------------------------------------------------------------
# The clustering grid

@dataclass
class Grid:
    """Labels of a grid of runs: one row of labels per (seed, resolution).

    labels          uint32 (seeds, resolutions, cells)
    counts          uint32 (seeds, resolutions): clusters found by each run
    resolutions     float32 (resolutions,): as the runs used them
    seeds           uint64 (seeds,)
    too_large       bool (seeds,): the seed's runs met a neighbour index >= the number of cells
    self_neighbors  bool (seeds,): the seed's runs met a cell listed as its own neighbour
    singletons      bool (seeds, resolutions): every cell stayed alone in that run (its
                    labels give each cell a cluster of its own); None for a hand-made grid

    A seed with either flag set has incomplete labels in some of its rows
    (the flags of the compiled call are per call, not per row).  Grids made
    by `leiden_grid` never have them set: it checks the table first.
    """

    labels: np.ndarray
    counts: np.ndarray
    resolutions: np.ndarray
    seeds: np.ndarray
    too_large: np.ndarray
    self_neighbors: np.ndarray
    singletons: np.ndarray | None = None


# One grid task at a time per worker process: each task already runs a team
# of as many threads as the worker has, so two at once would oversubscribe
# its cores.
_task_lock = threading.Lock()


def _worker_threads() -> int:
    try:
        return max(1, int(_distributed().get_worker().state.nthreads))
    except ValueError:  # not inside a worker (a task run by a local scheduler)
        return 1


def _cluster_seed(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray, neighbors: np.ndarray | None,
                  membership: np.ndarray | None, resolutions: np.ndarray, n_iterations: int, min_cluster_size: int,
                  seed: int, level: str | None, parallel: bool = True
                  ) -> tuple[np.ndarray, np.ndarray, np.ndarray, bool, bool]:
    """One grid task: all resolutions with one seed, on the worker's threads; labels numbered as
    pelma.leiden numbers them."""
    from pelma._clustering import _cluster, _number_by_size

    module = _levels.module("leiden", level)
    labels = np.empty((len(resolutions), len(indptr) - 1), np.uint32)
    counts = np.zeros(len(resolutions), np.uint32)
    alone = np.zeros(len(resolutions), np.uint8)
    with _task_lock:
        too_large, self_neighbors = _cluster(
            module, parallel, data, indices, indptr, neighbors, membership, labels, counts, alone, resolutions,
            n_iterations, min_cluster_size, seed, _worker_threads())
    _number_by_size(labels)
    return labels, counts, alone.astype(bool), too_large, self_neighbors


def _graph_arrays(graph: Any, neighbors: Any) -> tuple[Any, Any]:
    """(scipy.sparse graph, neighbour table) from a sparse graph or the four-array tuple."""
    import scipy.sparse

    if scipy.sparse.issparse(graph):
        return graph, neighbors
    try:
        data, indices, indptr, table = graph
    except (TypeError, ValueError):
        raise TypeError("graph must be a scipy.sparse matrix or array, or the four arrays "
                        "(data, indices, indptr, neighbors)") from None
    if neighbors is not None:
        raise ValueError("neighbors is given twice: as the fourth array of graph and as neighbors")
    cells = len(indptr) - 1
    return scipy.sparse.csr_matrix((data, indices, indptr), shape=(cells, cells)), table


def leiden_grid(client: Client, graph: Any, resolutions: npt.ArrayLike, seeds: Iterable[int],
                min_cluster_size: int, *, neighbors: npt.ArrayLike | None = None, n_iterations: int = 2,
                initial_membership: npt.ArrayLike | None = None, level: str | None = None,
                algorithm: str = "parallel") -> Grid:
    """Clusters `graph` at every resolution with every seed on the workers of `client`.

    graph is a square scipy.sparse matrix or array of any format (with the
    table of nearest neighbours as ``neighbors``), or the tuple (data,
    indices, indptr, neighbors) of a CSR graph and its table.  Either is
    converted and checked exactly as `pelma.leiden` does it (canonical CSR,
    float32 weights, symmetric, self-loops first in their rows; the table's
    own cells dropped), so row (s, r) of the result equals
    ``pelma.leiden(graph, resolutions[r], neighbors=..., min_cluster_size=...,
    seed=seeds[s], n_iterations=..., initial_membership=...,
    algorithm=...)``, labels
    numbered by decreasing cluster size.  resolutions are converted to
    float32, the precision the clustering runs at; seeds are integers in [0,
    2**64).  level names the compiled level to run ("x86_64_v2",
    "x86_64_v4"); by default each worker takes the best its processor
    supports (the labels are the same on every level).

    The converted arrays are scattered to every worker once; each seed is one
    task.  A resolution at which every cell stays alone gives single-cell
    labels and a RuntimeWarning naming it (``grid.singletons``).  A task
    whose worker dies is run again by Dask on another worker.  The first
    task that fails cancels the others and its exception is raised here;
    arguments that cannot be used raise here before any task starts.
    """
    from pelma import _clustering as api
    from pelma._convert import _bounded_integer

    distributed = _distributed()
    dask_client: Any = client  # parts of the client's interface are not annotated
    adjacency, table = _graph_arrays(graph, neighbors)
    parallel = api._algorithm(algorithm)
    data, indices, indptr, num_cells = api._graph(adjacency, False)
    resolutions = api._resolutions(resolutions)
    min_size = max(1, _bounded_integer(min_cluster_size, "min_cluster_size", 0, 2**32 - 1))
    iterations = api._iterations(n_iterations)
    membership = api._membership(initial_membership, num_cells)
    table = api._neighbor_table(table, num_cells)
    if table is None and min_size > 1:
        raise ValueError(
            f"min_cluster_size = {min_size} needs neighbors (one row per cell listing its nearest neighbours) "
            "to move the cells of smaller clusters")
    seeds = [_bounded_integer(s, "seed", 0, 2**64 - 1) for s in seeds]
    labels = np.empty((len(seeds), len(resolutions), num_cells), np.uint32)
    counts = np.empty((len(seeds), len(resolutions)), np.uint32)
    singletons = np.zeros((len(seeds), len(resolutions)), bool)
    too_large = np.zeros(len(seeds), bool)
    self_neighbors = np.zeros(len(seeds), bool)
    futures = []
    if seeds and num_cells:
        # Keys of their own (hash=False): content-hashed keys would collide with
        # those of an earlier grid on the same graph whose release is still on
        # its way to the scheduler, which then drops the data under this grid.
        shipped = dask_client.scatter([data, indices, indptr, table, membership], broadcast=True, hash=False)
        grid_id = uuid.uuid4().hex
        futures = [dask_client.submit(_cluster_seed, *shipped, resolutions, iterations, min_size, seed, level,
                                      parallel, key=f"pelma-leiden-seed-{seed}-{grid_id}-{s}")
                   for s, seed in enumerate(seeds)]
    index = {future.key: s for s, future in enumerate(futures)}
    try:
        for future in distributed.as_completed(futures):
            s = index[future.key]
            labels[s], counts[s], singletons[s], too_large[s], self_neighbors[s] = future.result()
    except BaseException:
        # A failed task (or Ctrl-C here): the tasks not yet started never run
        # and the cluster forgets the grid, although the exception's traceback
        # still refers to its futures.
        dask_client.cancel(futures)
        raise
    api._warn_alone(singletons.any(axis=0), resolutions, indptr[-1] > 0)
    return Grid(labels, counts, resolutions, np.array(seeds, np.uint64).reshape(-1), too_large, self_neighbors,
                singletons)


# ---------------------------------------------------------------------------
# Stability summary

def _pair_total(counts: np.ndarray) -> int:
    """Sum of n * (n - 1) / 2 over an integer array, as a Python int."""
    counts = counts.astype(np.int64, copy=False)
    return int((counts * (counts - 1) // 2).sum())


def adjusted_rand_index(a: npt.ArrayLike, b: npt.ArrayLike) -> float:
    """Adjusted Rand index of two labelings of the same cells (any integer labels).

    1.0 for identical partitions whatever the label values; about 0 for
    independent ones.  Two labelings that both put every cell in one cluster,
    or both every cell in a cluster of its own, count as identical (1.0).
    """
    a = np.asarray(a).reshape(-1)
    b = np.asarray(b).reshape(-1)
    if a.shape != b.shape:
        raise ValueError(f"the labelings have {a.size} and {b.size} cells")
    n = a.size
    _, a = np.unique(a, return_inverse=True)
    _, b = np.unique(b, return_inverse=True)
    a = a.reshape(-1).astype(np.int64)
    b = b.reshape(-1).astype(np.int64)
    ka = int(a.max(initial=-1)) + 1
    kb = int(b.max(initial=-1)) + 1
    pair = a * kb + b
    if ka * kb <= 4 * n + 1024:
        table = np.bincount(pair, minlength=ka * kb)
    else:  # many clusters on both sides: count only the pairs that occur
        _, table = np.unique(pair, return_counts=True)
    same_both = _pair_total(table)
    same_a = _pair_total(np.bincount(a, minlength=ka))
    same_b = _pair_total(np.bincount(b, minlength=kb))
    total = n * (n - 1) // 2
    # Pair counts: together in both, in a only, in b only, apart in both.
    together = same_both
    only_a = same_a - same_both
    only_b = same_b - same_both
    apart = total - same_a - same_b + same_both
    if only_a == 0 and only_b == 0:
        return 1.0
    numerator = 2 * (together * apart - only_a * only_b)
    denominator = (together + only_b) * (only_b + apart) + (together + only_a) * (only_a + apart)
    return numerator / denominator


@dataclass
class Stability:
    """How much the clusters of a grid depend on the seed, per resolution.

    resolutions   float32 (resolutions,)
    seeds         uint64 (seeds,)
    num_clusters  uint32 (resolutions, seeds): clusters found with each seed
    mean_ari      float64 (resolutions,): mean adjusted Rand index over all
                  pairs of seeds (NaN with fewer than two seeds)
    """

    resolutions: np.ndarray
    seeds: np.ndarray
    num_clusters: np.ndarray
    mean_ari: np.ndarray

    def table(self, max_seeds_shown: int = 10) -> str:
        """The summary as a text table, one line per resolution.

        With more than max_seeds_shown seeds the clusters per seed are shown as
        their range (min-max) and median."""
        many = len(self.seeds) > max_seeds_shown
        header = "clusters (min-max, median)" if many else "clusters per seed"
        cells = []
        for r in range(len(self.resolutions)):
            found = self.num_clusters[r]
            if many:
                text = f"{found.min()}-{found.max()}, {np.median(found):g}"
            else:
                text = " ".join(str(c) for c in found.tolist())
            cells.append(text)
        width = max([len(header)] + [len(c) for c in cells])
        lines = [f"{'resolution':>10}  {header:<{width}}  {'mean ARI':>8}"]
        for r, resolution in enumerate(self.resolutions):
            ari = self.mean_ari[r]
            ari_text = "n/a" if np.isnan(ari) else f"{ari:.4f}"
            resolution = np.format_float_positional(np.float32(resolution), trim="0")
            lines.append(f"{resolution:>10}  {cells[r]:<{width}}  {ari_text:>8}")
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table()


def stability_summary(grid: Grid) -> Stability:
    """The stability table of a `Grid`: clusters per seed and mean pairwise ARI per resolution.

    Raises ValueError when a seed's runs met a bad neighbour entry (its labels
    are incomplete and would make the comparison meaningless)."""
    bad = np.flatnonzero(np.asarray(grid.too_large) | np.asarray(grid.self_neighbors))
    if bad.size:
        raise ValueError(f"the labels of seed {int(grid.seeds[bad[0]])} are incomplete: its runs met a bad "
                         "entry of the neighbour table (an index not below the number of cells, or a cell "
                         "listed as its own neighbour)")
    num_seeds, num_resolutions = grid.counts.shape
    mean_ari = np.full(num_resolutions, np.nan)
    for r in range(num_resolutions):
        pairs = [adjusted_rand_index(grid.labels[s, r], grid.labels[t, r])
                 for s, t in itertools.combinations(range(num_seeds), 2)]
        if pairs:
            mean_ari[r] = float(np.mean(pairs))
    return Stability(np.asarray(grid.resolutions, np.float32), np.asarray(grid.seeds, np.uint64),
                     np.ascontiguousarray(np.asarray(grid.counts, np.uint32).T), mean_ari)


# ---------------------------------------------------------------------------
# Reading many HDF5 files

def _row_blockable(dataset: Any, row_block: int | None) -> bool:
    """True for a dataset of fixed-size elements with more than row_block rows."""
    dtype = dataset.dtype
    return (row_block is not None and dataset.ndim >= 1 and dataset.shape[0] > row_block
            and dtype.kind in "biufcS" and dtype.fields is None and dtype.subdtype is None)


def _read_file(path: str, names: list[str], row_block: int | None, num_threads: int | None, strings: Literal["pairs", "str"],
               level: str | None) -> tuple[dict[str, Any], dict[str, tuple[tuple[int, ...], np.dtype]], tuple[int, ...]]:
    """One file task: the datasets read whole with the read plan, and the
    (shape, dtype) of those left to row blocks, with the file's identity."""
    from pelma import h5read

    threads = num_threads or _worker_threads()
    blocked = {}
    if row_block is not None:
        h5py = h5read._h5py()
        with h5py.File(path, "r") as f:
            for name in names:
                dataset = f[name]
                if isinstance(dataset, h5py.Dataset) and _row_blockable(dataset, row_block):
                    blocked[name] = (dataset.shape, dataset.dtype)
    whole = [name for name in names if name not in blocked]
    results = h5read.read_datasets(path, whole, threads, strings=strings, level=level) if whole else {}
    stat = os.stat(path)
    return results, blocked, (stat.st_size, stat.st_mtime_ns, stat.st_ino)


def _read_row_block(path: str, name: str, start: int, stop: int, dtype: np.dtype, num_threads: int | None,
                    level: str | None) -> np.ndarray:
    """One row block of a dataset, read on a worker with the read plan."""
    from pelma import h5read

    block = h5read.read_rows(path, name, start, stop, num_threads or _worker_threads(), level=level)
    return np.asarray(block).astype(dtype, copy=False)


def _row_block_array(path: str, name: str, shape: tuple[int, ...], dtype: np.dtype, row_block: int,
                     identity: tuple[int, ...], num_threads: int | None, level: str | None) -> dask.array.Array:
    """A Dask array of `name` whose blocks of row_block rows are each one read task."""
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    key = f"pelma-read-rows-{tokenize(path, name, row_block, identity, level)}"
    starts = range(0, shape[0], row_block)
    rest = (0,) * (len(shape) - 1)
    tasks: dict[Any, Any] = {
        (key, i) + rest: (_read_row_block, path, name, start, min(shape[0], start + row_block), dtype, num_threads,
                          level)
        for i, start in enumerate(starts)}
    chunks = (tuple(min(row_block, shape[0] - start) for start in starts),) + tuple((n,) for n in shape[1:])
    make_array: Any = da.Array  # not annotated
    array: dask.array.Array = make_array(HighLevelGraph.from_collections(key, tasks, dependencies=()), key, chunks,
                                         dtype=dtype)
    return array


def read_many(client: Client, paths: Iterable[str | os.PathLike[str]], names: Iterable[str], *,
              row_block: int | None = None, num_threads: int | None = None,
              strings: Literal["pairs", "str"] = "pairs",
              level: str | None = None) -> list[dict[str, Any]]:
    """Reads the datasets `names` of every file in `paths` on the workers of `client`.

    Returns one dict per path, in the order of `paths`, mapping each name to
    what `pelma.h5read.read_datasets` gives for it: a NumPy array, or for a
    variable-length string dataset an (offsets, bytes) pair ("pairs") or an
    array of Python strings ("str").  Each file is one task, run where the
    workers can open the path.

    With row_block set, a dataset of fixed-size elements with more than
    row_block rows is not gathered: it comes back as a Dask array of blocks
    of row_block rows, each block read on a worker (with
    `pelma.h5read.read_rows`) when the array is computed; the file's other
    datasets are read by its task.  num_threads is the team size of every
    read (default: the threads of the worker that runs it).  The first task
    that fails (a missing file or dataset, an unreadable file) cancels the
    others and its exception is raised here.
    """
    distributed = _distributed()
    dask_client: Any = client
    files = [os.fspath(p) for p in paths]
    wanted = list(names)
    if row_block is not None:
        row_block = operator.index(row_block)
        if row_block < 1:
            raise ValueError(f"row_block must be at least 1, not {row_block}")
    batch = uuid.uuid4().hex
    futures = [dask_client.submit(_read_file, path, wanted, row_block, num_threads, strings, level,
                                  key=f"pelma-read-file-{batch}-{i}")
               for i, path in enumerate(files)]
    results: list[dict[str, Any]] = [{} for _ in files]
    index = {future.key: i for i, future in enumerate(futures)}
    try:
        for future in distributed.as_completed(futures):
            i = index[future.key]
            whole, blocked, identity = future.result()
            for name, (shape, dtype) in blocked.items():
                assert row_block is not None  # only then are datasets left to row blocks
                whole[name] = _row_block_array(files[i], name, shape, dtype, row_block, identity, num_threads,
                                               level)
            results[i] = {name: whole[name] for name in wanted}
    except BaseException:
        dask_client.cancel(futures)
        raise
    return results
