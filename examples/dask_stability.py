"""How stable are the clusters? A grid of resolutions x seeds on a Dask cluster.

Builds a k-nearest-neighbour graph of synthetic cells, clusters it at every
resolution with every seed (one Dask task per seed, each clustering all
resolutions on its worker's threads) and prints, per resolution, the number of
clusters each seed found and the mean adjusted Rand index between the seeds'
labelings.  Without --scheduler it starts a local cluster of two worker
processes; with --scheduler ADDRESS the same code runs on that cluster (its
workers need pelma installed).  With matplotlib installed it also draws the
table as a figure.

    python examples/dask_stability.py [--cells N] [--scheduler ADDRESS]
"""
import argparse
import os
import tempfile
import time

import numpy as np
import scipy.sparse as sp
from scipy.spatial import cKDTree

from pelma.distributed import leiden_grid, stability_summary

RESOLUTIONS = [0.1, 0.2, 0.4, 0.7, 1.0, 1.5, 2.0, 3.0]


def knn_graph(num_cells, k=15, clusters=20, dims=10, seed=0):
    """Symmetric kNN graph of cells drawn from a Gaussian mixture, Gaussian-kernel weights;
    returns (data, indices, indptr, neighbors) as leiden takes them."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=1.6, size=(clusters, dims))
    points = centres[rng.integers(0, clusters, num_cells)] + rng.normal(size=(num_cells, dims))
    distances, neighbors = cKDTree(points).query(points, k + 1, workers=-1)
    distances, neighbors = distances[:, 1:], neighbors[:, 1:]
    sigma = np.median(distances[:, -1])
    weights = np.exp(-((distances / sigma) ** 2)).astype(np.float32)
    rows = np.repeat(np.arange(num_cells), k)
    graph = sp.csr_matrix((weights.ravel(), (rows, neighbors.ravel())), shape=(num_cells, num_cells))
    graph = graph.maximum(graph.T).tocsr()
    graph.sort_indices()
    return (graph.data.astype(np.float32), graph.indices.astype(np.int32), graph.indptr.astype(np.int32),
            np.ascontiguousarray(neighbors, dtype=np.uint32))


def plot(summary, path):
    """Clusters per seed and mean ARI against resolution, saved to path; False without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    resolutions = summary.resolutions.astype(float)
    fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.5), constrained_layout=True)
    for s in range(len(summary.seeds)):
        left.plot(resolutions, summary.num_clusters[:, s], "o", color="tab:blue", alpha=0.5)
    left.set(xscale="log", xlabel="resolution", ylabel="clusters", title="clusters found by each seed")
    right.plot(resolutions, summary.mean_ari, "o-", color="tab:orange")
    right.set(xscale="log", xlabel="resolution", ylabel="mean pairwise ARI", ylim=(0, 1.02),
              title="agreement between seeds")
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=50_000, help="number of cells (default 50,000)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786 "
                             "(default: a local cluster of --workers processes)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster (default 2)")
    parser.add_argument("--seeds", type=int, default=6, help="number of seeds, 0 to N-1 (default 6)")
    parser.add_argument("--resolutions", type=float, nargs="+", default=RESOLUTIONS)
    parser.add_argument("--min-cluster-size", type=int, default=10)
    parser.add_argument("--plot", default=os.path.join(tempfile.gettempdir(), "pelma_dask_stability.png"),
                        help="where to save the figure when matplotlib is installed ('' for none)")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    t0 = time.perf_counter()
    graph = knn_graph(args.cells)
    print(f"kNN graph of {args.cells:,} cells, {len(graph[0]):,} stored edges, "
          f"built in {time.perf_counter() - t0:.1f} s")

    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        threads = max(1, (os.cpu_count() or 1) // args.workers)
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=threads, dashboard_address=":0")
        client = Client(cluster)
    try:
        workers = client.scheduler_info()["workers"]
        print(f"cluster: {client.scheduler.address}, {len(workers)} workers, "
              f"{sum(w['nthreads'] for w in workers.values())} threads")
        t0 = time.perf_counter()
        grid = leiden_grid(client, graph, args.resolutions, range(args.seeds), args.min_cluster_size)
        elapsed = time.perf_counter() - t0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    runs = len(args.resolutions) * args.seeds
    print(f"{runs} clusterings ({len(args.resolutions)} resolutions x {args.seeds} seeds) in {elapsed:.1f} s\n")
    summary = stability_summary(grid)
    print(summary.table())
    if args.plot and plot(summary, args.plot):
        print(f"\nfigure saved to {args.plot}")


if __name__ == "__main__":
    main()
