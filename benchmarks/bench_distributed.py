"""A clustering grid on a local Dask cluster against plain loops in one process.

The grid is 8 resolutions x 4 seeds on the cached kNN graph of 200,000 cells
(knn_graph.py).  Four ways of computing the same labels, timed in alternating
order, medians reported:

  dask           pelma.distributed.leiden_grid on a LocalCluster of 2 worker
                 processes with 1 thread each: one task per seed, each task one
                 leiden_multiresolution call over the 8 resolutions; the time
                 includes shipping the graph to the workers (scatter) and
                 gathering the labels.  Starting the cluster is timed apart.
  dask-1x2       the same on a LocalCluster of 1 worker process with 2
                 threads: one task at a time, each on a team of 2 threads.
  loop-leiden    for seed: for resolution: pelma.leiden(...), one thread.
  loop-multires  for seed: pelma.leiden(..., all 8 resolutions, num_threads=2).

The grid's row (seed, resolution) is defined as what pelma.leiden returns for
them (n_iterations 2, labels numbered by decreasing cluster size), so the
loops call pelma.leiden, each call checking and converting the graph as the
grid does once on the client.  "2" above is --workers: every parallel mode
uses that many cores.  All must give identical labels; the script checks it.
Beside the wall time it reports the CPU time used (this process, plus the
worker processes for the clusters), which shows the cost of the distribution
even on a busy machine.

    python benchmarks/bench_distributed.py [--cells 200000] [--repeat 3] [--workers 2]
"""
import argparse
import logging
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import knn_graph  # noqa: E402

import pelma  # noqa: E402
from pelma.distributed import leiden_grid, stability_summary  # noqa: E402

RESOLUTIONS = np.float32([0.1, 0.2, 0.4, 0.7, 1.0, 1.5, 2.0, 3.0])
SEEDS = [0, 1, 2, 3]
MIN_CLUSTER_SIZE = 10


def loop_leiden(matrix, neighbors, resolutions, seeds):
    labels = np.empty((len(seeds), len(resolutions), matrix.shape[0]), np.uint32)
    for s, seed in enumerate(seeds):
        for r, resolution in enumerate(resolutions):
            labels[s, r] = pelma.leiden(matrix, resolution, neighbors=neighbors, min_cluster_size=MIN_CLUSTER_SIZE,
                                        seed=seed, num_threads=1)
    return labels


def loop_multires(matrix, neighbors, resolutions, seeds, threads):
    labels = np.empty((len(seeds), len(resolutions), matrix.shape[0]), np.uint32)
    for s, seed in enumerate(seeds):
        labels[s] = pelma.leiden(matrix, resolutions, neighbors=neighbors, min_cluster_size=MIN_CLUSTER_SIZE,
                                 seed=seed, num_threads=threads)
    return labels


def main():
    # One piece: argument parsing, the clusters, the alternating runs and the table, in the order they are printed.
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()

    import scipy.sparse as sp
    from distributed import Client, LocalCluster

    logging.getLogger("distributed").setLevel(logging.WARNING)

    level = pelma.best_level()
    pelma.set_level(level)
    g = knn_graph.load_graph(args.cells)
    graph = (g["data"], g["indices"], g["indptr"], g["neighbors"])
    matrix = sp.csr_array((g["data"], g["indices"], g["indptr"]), shape=(args.cells, args.cells))
    threads = args.workers
    print(f"{args.cells:,} cells, {g['n_edges']:,} edges; {len(RESOLUTIONS)} resolutions x {len(SEEDS)} seeds; "
          f"level {level}; {os.cpu_count()} cores, {threads} used; load average {os.getloadavg()[0]:.2f}",
          flush=True)

    clients = {}
    for mode, workers, threads_per_worker in [("dask", args.workers, 1), ("dask-1x2", 1, threads)]:
        t0 = time.perf_counter()
        cluster = LocalCluster(n_workers=workers, threads_per_worker=threads_per_worker, dashboard_address=":0",
                               silence_logs=logging.ERROR)
        clients[mode] = Client(cluster)
        print(f"{mode}: LocalCluster of {workers} workers x {threads_per_worker} threads started in "
              f"{time.perf_counter() - t0:.2f} s", flush=True)

    grids = []

    def on(mode):
        def run():
            grids.append(leiden_grid(clients[mode], graph, RESOLUTIONS, SEEDS, MIN_CLUSTER_SIZE, level=level))
            return grids[-1].labels
        return run

    modes = {
        "dask": on("dask"),
        "dask-1x2": on("dask-1x2"),
        "loop-leiden": lambda: loop_leiden(matrix, g["neighbors"], RESOLUTIONS, SEEDS),
        "loop-multires": lambda: loop_multires(matrix, g["neighbors"], RESOLUTIONS, SEEDS, threads),
    }
    def cpu_seconds(name):
        """CPU time of this process plus, for a cluster, of its worker processes."""
        total = time.process_time()
        if name in clients:
            total += sum(clients[name].run(time.process_time).values())
        return total

    times = {name: [] for name in modes}
    cpu = {name: [] for name in modes}
    reference = None
    try:
        for i in range(args.repeat):
            order = list(modes) if i % 2 == 0 else list(reversed(modes))
            for name in order:
                c0 = cpu_seconds(name)
                t0 = time.perf_counter()
                labels = modes[name]()
                elapsed = time.perf_counter() - t0
                used = cpu_seconds(name) - c0
                times[name].append(elapsed)
                cpu[name].append(used)
                if reference is None:
                    reference = labels
                elif not np.array_equal(labels, reference):
                    raise SystemExit(f"{name}: labels differ from the other modes")
                print(f"  repeat {i}: {name:<14} {elapsed:7.2f} s, CPU {used:7.2f} s  "
                      f"(load {os.getloadavg()[0]:.2f})", flush=True)
    finally:
        for client in clients.values():
            cluster = client.cluster
            client.close()
            cluster.close()

    runs = len(RESOLUTIONS) * len(SEEDS)
    base = statistics.median(times["loop-leiden"])
    print()
    print("| mode | median (s) | all runs (s) | clusterings/s | vs loop-leiden | CPU median (s) |")
    print("|---|---:|---|---:|---:|---:|")
    for name, ts in times.items():
        med = statistics.median(ts)
        print(f"| {name} | {med:.2f} | {', '.join(f'{t:.2f}' for t in ts)} | {runs / med:.2f} | {base / med:.2f}x "
              f"| {statistics.median(cpu[name]):.2f} |")
    print()
    print(stability_summary(grids[-1]).table())


if __name__ == "__main__":
    main()
