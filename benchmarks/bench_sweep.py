"""Multi-resolution sweep: Leiden at 8 resolutions on one kNN graph.

Three ways of getting the same 8 clusterings, timed in one process:

- ``leiden_multiresolution`` with the 8 resolutions, at each team size;
- 8 sequential ``leiden`` calls (one resolution each, calling thread);
- ``pelma.leiden`` with the 8 resolutions (n_iterations 2) at each team size,
  by either algorithm: ``algorithm="sequential"`` (a resolution per thread,
  as earlier releases) and the default parallel one (the resolutions on
  groups of one standing team, each group taking the next);
- igraph's ``community_leiden`` (modularity, ``n_iterations=2``), one
  resolution after another (graph construction not timed), when installed.

pelma's ways are measured ``--repeat`` times each, alternating, and the median
is reported; igraph once (it takes longest).  The graph is the cached
synthetic kNN graph of ``knn_graph.py`` (k = 15, 30 Gaussian clusters).

    python benchmarks/bench_sweep.py --cells 200000 --threads 1 2
"""

from __future__ import annotations

import argparse
import importlib
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import knn_graph  # noqa: E402

import pelma  # noqa: E402


def timed(fn) -> float:
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def igraph_seconds(data: np.ndarray, indices: np.ndarray, indptr: np.ndarray,
                   resolutions: np.ndarray) -> tuple[float | None, str]:
    """igraph's time for the resolutions one after the other (graph built untimed), and what ran."""
    try:
        import igraph
    except ImportError:
        return None, "not installed"
    n = indptr.size - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    upper = rows < indices
    graph = igraph.Graph(n=n, edges=np.column_stack([rows[upper], indices[upper]]).tolist(), directed=False)
    weights = data[upper].astype(np.float64).tolist()
    started = time.perf_counter()
    for resolution in resolutions:
        graph.community_leiden(objective_function="modularity", weights=weights, resolution=float(resolution),
                               n_iterations=2)
    return time.perf_counter() - started, f"igraph {igraph.__version__}, n_iterations=2, once"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--resolutions", type=float, nargs="+", default=[0.2, 0.4, 0.6, 0.8, 1.0, 1.25, 1.5, 2.0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-igraph", action="store_true")
    args = parser.parse_args()

    level = pelma.best_level()
    leiden = importlib.import_module(f"pelma.{level}.leiden")
    g = knn_graph.load_graph(args.cells)
    data, indices, indptr, neighbors = g["data"], g["indices"], g["indptr"], g["neighbors"]
    n = indptr.size - 1
    resolutions = np.asarray(args.resolutions, np.float32)
    R = resolutions.size

    table = np.empty((R, n), np.uint32)
    found = np.empty(R, np.uint32)
    single = np.empty(n, np.uint32)

    def sweep(threads: int) -> None:
        leiden.leiden_multiresolution(data, indices, indptr, neighbors, table, found, resolutions, 1, args.seed,
                                      threads)

    def sequential() -> None:
        for r in range(R):
            leiden.leiden(data, indices, indptr, neighbors, single, float(resolutions[r]), 1, args.seed, False)

    import scipy.sparse as sp

    matrix = sp.csr_matrix((data, indices, indptr), shape=(n, n))

    def api(threads: int, algorithm: str) -> None:
        pelma.leiden(matrix, resolutions, num_threads=threads, algorithm=algorithm)

    # The rows of the sweep are the sequential results: check once.
    sweep(max(args.threads))
    for r in range(R):
        leiden.leiden(data, indices, indptr, neighbors, single, float(resolutions[r]), 1, args.seed, False)
        assert np.array_equal(single, table[r]), f"row {r} differs from leiden at {resolutions[r]}"
    clusters = found.tolist()

    times: dict[str, list[float]] = {f"sweep{t}": [] for t in args.threads}
    times["sequential"] = []
    for t in args.threads:
        times[f"api-sequential{t}"] = []
        times[f"api-parallel{t}"] = []
    for _ in range(args.repeat):
        for t in args.threads:
            times[f"sweep{t}"].append(timed(lambda t=t: sweep(t)))
            times[f"api-sequential{t}"].append(timed(lambda t=t: api(t, "sequential")))
            times[f"api-parallel{t}"].append(timed(lambda t=t: api(t, "parallel")))
        times["sequential"].append(timed(sequential))
    median = {key: statistics.median(values) for key, values in times.items()}

    igraph_time, igraph_note = (None, "not run") if args.no_igraph else igraph_seconds(data, indices, indptr,
                                                                                        resolutions)

    edges = int(indptr[-1]) // 2
    print(f"{n:,} cells, {edges:,} undirected edges, k = {neighbors.shape[1]}, resolutions "
          f"{', '.join(f'{r:g}' for r in resolutions)}; clusters per resolution {clusters}; pelma.{level}, "
          f"median of {args.repeat}")
    print()
    print("| way | threads | time (s) | per resolution (s) | vs 8 sequential leiden | vs igraph |")
    print("|---|---:|---:|---:|---:|---:|")

    def row(name: str, threads: int | str, seconds: float) -> None:
        vs_seq = median["sequential"] / seconds
        vs_igraph = f"{igraph_time / seconds:.1f}x" if igraph_time else "—"
        print(f"| {name} | {threads} | {seconds:.2f} | {seconds / R:.2f} | {vs_seq:.2f}x | {vs_igraph} |")

    for t in args.threads:
        row(f"pelma leiden_multiresolution, {R} resolutions", t, median[f"sweep{t}"])
    row(f"pelma leiden, {R} sequential calls", 1, median["sequential"])
    for t in args.threads:
        row(f"pelma.leiden, {R} resolutions, n_iterations 2, algorithm='sequential'", t, median[f"api-sequential{t}"])
    for t in args.threads:
        row(f"pelma.leiden, {R} resolutions, n_iterations 2, algorithm='parallel'", t, median[f"api-parallel{t}"])
    if igraph_time is not None:
        row(f"igraph community_leiden, {R} sequential calls", 1, igraph_time)
    else:
        print(f"| igraph community_leiden | — | — | — | — | {igraph_note} |")


if __name__ == "__main__":
    main()
