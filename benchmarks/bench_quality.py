"""Clustering quality and time: pelma's repeated passes beside igraph and networkit.

Graphs (construction untimed):
  planted   the planted partition of planted.py (200,000 cells, 50 groups of
            4,000, mean degree 20 or --degree, 30 % noise edges, unit weights,
            graph seed 0); ARI against the planted groups is reported too
  powerlaw  planted.py's power_law_partition (200,000 cells, 100 groups of
            Zipf sizes, otherwise as planted)
  knn       the cached kNN graphs of knn_graph.py (--sizes)

Tools, all at resolution 1 on one thread unless said, seeds --seeds:
  pelma2, pelma-1   the compiled leiden_iterations with n_iterations 2 / -1
                    (one resolution, num_threads 1)
  api1, api2        pelma.leiden (user API, n_iterations 1 / 2) on a float32
                    CSR matrix; api1-f64 the same on float64 input
  compiled1         the compiled leiden_iterations with n_iterations 1, the
                    call api1 makes (for the API overhead)
  igraph2, igraph-1 igraph community_leiden(objective_function="modularity",
                    n_iterations=2 / -1), graph built untimed
  nk1, nk2          networkit ParallelLeiden(iterations=3) on 1 / 2 threads,
                    graph built untimed; nk-T on T threads
  par2-T, par-1-T   the compiled leiden_parallel (pelma.leiden's default
                    algorithm) with n_iterations 2 / -1 on a team of T

Every (seed, repeat) runs each tool once in turn, in one process, so a change
in the machine's load hits all alike.  With --heat-mib N, N MiB are touched
and freed (untimed) right before every timed call: on a virtual machine whose
host takes freed pages back within a second, touching pages again costs up
to 20 ms per MiB (500 MiB took 0.1 s just after a free and 1.8 to 9.8 s a
few seconds later), which otherwise lands on whichever call comes next; with
the heat each call finds recently used pages, as on a machine without such
a host, and every tool alike.  Modularity is recomputed for every
tool with knn_graph.modularity; time is the median over seeds and repeats;
memory is the call's own growth of resident memory (the peak during the
call, reset before it, minus the resident memory before it), the largest
over seeds and repeats.
Run under ``chrt -f 10`` to keep other work from preempting the runs.

    python benchmarks/bench_quality.py planted --seeds 0 1 2 3 4
    python benchmarks/bench_quality.py knn --sizes 200000 --tools pelma2 igraph2 nk1 nk2
"""

from __future__ import annotations

import argparse
import importlib
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))
from knn_graph import load_graph, modularity  # noqa: E402
from planted import planted_partition, power_law_partition  # noqa: E402

import pelma  # noqa: E402
from pelma.distributed import adjusted_rand_index  # noqa: E402


def compiled_runner(function, n_iterations, threads):
    """One pass set of the compiled `function` (leiden_iterations or leiden_parallel) at one resolution."""
    run_function = getattr(importlib.import_module(f"pelma.{pelma.best_level()}.leiden"), function)

    def prepare(csr):
        return csr

    def run(csr, seed):
        labels = np.empty((1, csr.shape[0]), np.uint32)
        run_function(csr.data, csr.indices, csr.indptr, None, None, labels, np.empty(1, np.uint32),
                     np.zeros(1, np.uint8), np.ones(1, np.float32), n_iterations, 1, seed, threads, False)
        return labels[0]

    return prepare, run


def pelma_runner(n_iterations):
    return compiled_runner("leiden_iterations", n_iterations, 1)


def parallel_runner(n_iterations, threads):
    return compiled_runner("leiden_parallel", n_iterations, threads)


def api_runner(n_iterations, dtype):
    def prepare(csr):
        return csr.astype(dtype)

    def run(graph, seed):
        return pelma.leiden(graph, 1.0, seed=seed, n_iterations=n_iterations)

    return prepare, run


def igraph_runner(n_iterations):
    import igraph

    def prepare(csr):
        upper = sp.triu(csr, k=1).tocoo()
        graph = igraph.Graph(n=csr.shape[0], edges=np.column_stack([upper.row, upper.col]))
        graph.es["weight"] = upper.data.astype(np.float64)
        return graph

    def run(graph, seed):
        import random

        igraph.set_random_number_generator(random.Random(seed))
        partition = graph.community_leiden(objective_function="modularity", weights="weight", resolution=1.0,
                                           n_iterations=n_iterations)
        return np.asarray(partition.membership)

    return prepare, run


def networkit_runner(threads):
    import networkit

    def prepare(csr):
        upper = sp.triu(csr, k=1).tocoo()
        graph = networkit.Graph(csr.shape[0], weighted=True)
        graph.addEdges((upper.data.astype(np.float64), (upper.row.astype(np.uint64), upper.col.astype(np.uint64))))
        return graph

    def run(graph, seed):
        networkit.setNumberOfThreads(threads)
        networkit.setSeed(seed, True)
        algorithm = networkit.community.ParallelLeiden(graph, iterations=3)
        algorithm.run()
        return np.asarray(algorithm.getPartition().getVector())

    return prepare, run


TOOLS = {
    "pelma2": lambda: pelma_runner(2),
    "pelma-1": lambda: pelma_runner(-1),
    "compiled1": lambda: pelma_runner(1),
    "api1": lambda: api_runner(1, np.float32),
    "api1-f64": lambda: api_runner(1, np.float64),
    "api2": lambda: api_runner(2, np.float32),
    "igraph2": lambda: igraph_runner(2),
    "igraph-1": lambda: igraph_runner(-1),
    "nk1": lambda: networkit_runner(1),
    "nk2": lambda: networkit_runner(2),
}
for _threads in (1, 2, 4, 8, 15, 64):
    TOOLS[f"par2-{_threads}"] = lambda t=_threads: parallel_runner(2, t)
    TOOLS[f"par-1-{_threads}"] = lambda t=_threads: parallel_runner(-1, t)
    TOOLS[f"nk-{_threads}"] = lambda t=_threads: networkit_runner(t)


def _status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) << 10
    return 0


def reset_peak():
    """Resident memory now, after resetting the peak (Linux: clear_refs 5)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return _status("VmRSS")


def heat(mib):
    """Touches and frees `mib` MiB, so that the pages of the next call's
    allocations were used a moment ago (see --heat-mib)."""
    if mib:
        block = np.empty(mib << 20, np.uint8)
        block[::4096] = 1
        del block


def graphs(args):
    if args.graph == "planted":
        csr, truth = planted_partition(degree=args.degree)
        yield f"planted {csr.shape[0]:,} cells, degree {args.degree:g}", csr, truth
    elif args.graph == "powerlaw":
        csr, truth = power_law_partition(degree=args.degree)
        yield f"planted, power-law group sizes, {csr.shape[0]:,} cells, degree {args.degree:g}", csr, truth
    else:
        for n in args.sizes:
            g = load_graph(n, verbose=False)
            csr = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(n, n))
            yield f"kNN {n:,} cells", csr, None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("graph", choices=["planted", "powerlaw", "knn"])
    parser.add_argument("--sizes", type=int, nargs="+", default=[200_000])
    parser.add_argument("--degree", type=float, default=20.0)
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2, 3, 4])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--heat-mib", type=int, default=0,
                        help="MiB touched and freed right before every timed call (default 0: none)")
    parser.add_argument("--tools", nargs="+", default=["pelma2", "pelma-1", "igraph2", "igraph-1"],
                        choices=list(TOOLS))
    args = parser.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    for name, csr, truth in graphs(args):
        runners = {tool: TOOLS[tool]() for tool in args.tools}
        prepared = {tool: prepare(csr) for tool, (prepare, _) in runners.items()}
        times = {tool: [] for tool in args.tools}
        quality = {tool: [] for tool in args.tools}
        agreement = {tool: [] for tool in args.tools}
        clusters = {tool: [] for tool in args.tools}
        growth = {tool: [] for tool in args.tools}
        for seed in args.seeds:
            for _ in range(args.repeat):
                for tool, (_, run) in runners.items():
                    heat(args.heat_mib)
                    base = reset_peak()
                    start = time.perf_counter()
                    labels = run(prepared[tool], seed)
                    times[tool].append(time.perf_counter() - start)
                    growth[tool].append(_status("VmHWM") - base)
                    quality[tool].append(modularity(csr.data, csr.indices, csr.indptr, labels))
                    clusters[tool].append(len(np.unique(labels)))
                    if truth is not None:
                        agreement[tool].append(adjusted_rand_index(labels, truth))
                    print(f"  {tool} seed {seed}: {times[tool][-1]:.2f} s, Q {quality[tool][-1]:.4f}"
                          + (f", ARI {agreement[tool][-1]:.3f}" if truth is not None else ""), file=sys.stderr,
                          flush=True)
        print(f"\n{name}, seeds {args.seeds}, {args.repeat} repeat(s), {args.heat_mib} MiB heated before each call\n")
        print("| tool | time (median) | modularity (mean; min-max) | clusters (mean) | peak memory growth (max) |"
              + (" ARI (mean; min-max) |" if truth is not None else ""))
        print("|---|---|---|---|---|" + ("---|" if truth is not None else ""))
        for tool in args.tools:
            q = quality[tool]
            line = (f"| {tool} | {statistics.median(times[tool]):.2f} s | {np.mean(q):.4f}; {min(q):.4f}-{max(q):.4f} "
                    f"| {np.mean(clusters[tool]):.1f} | {max(growth[tool]) / 2**20:.0f} MiB |")
            if truth is not None:
                a = agreement[tool]
                line += f" {np.mean(a):.3f}; {min(a):.3f}-{max(a):.3f} |"
            print(line)
        print(flush=True)


if __name__ == "__main__":
    main()
