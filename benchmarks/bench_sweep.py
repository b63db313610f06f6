"""Multi-resolution sweep: Leiden at 8 resolutions on one kNN graph.

Three ways of getting the same 8 clusterings, timed in one process:

- ``leiden_multiresolution`` with the 8 resolutions, at each team size;
- 8 sequential ``leiden`` calls (one resolution each, calling thread);
- ``pelma.leiden`` with the 8 resolutions (n_iterations 2) at each team size,
  by either algorithm: ``algorithm="sequential"`` (a resolution per thread,
  as earlier releases) and the default parallel one (the resolutions side
  by side, every thread of one standing team serving any of them);
- igraph's ``community_leiden`` (modularity, ``n_iterations=2``), one
  resolution after another (graph construction not timed), when installed.

pelma's ways are measured ``--repeat`` times each, alternating, and the median
is reported; igraph once (it takes longest).  The graph is the cached
synthetic kNN graph of ``knn_graph.py`` (k = 15, 30 Gaussian clusters).

``--pin T ...`` adds a scaling table of the two ``pelma.leiden`` algorithms
alone, each team size T in a process of its own pinned to the machine's last
T cores (``taskset -c``; other benchmarks pin from core 0 up), the algorithms
alternating within it.  ``--phases`` prints, per
resolution and team size, where one parallel run spends its time (from the
progress lines' timestamps: setup before the first local moving, level-0
local moving, refinement and aggregation of both passes, the levels above,
the last moving and the final labels).  ``--memory`` measures the peak
resident memory each algorithm's sweep adds at the largest team size, each in
a fresh process.  ``--memory-single T ...`` measures the same for one call
at resolution 1.0 (the sequential algorithm once, the parallel one at each
team size T; ``--repeat`` fresh processes each, medians) and stops there.

    python benchmarks/bench_sweep.py --cells 200000 --threads 1 2
    python benchmarks/bench_sweep.py --threads 15 --pin 1 2 8 15 --memory --no-igraph
    python benchmarks/bench_sweep.py --cells 1000000 --memory-single 1 15 64
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import re
import statistics
import subprocess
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


def api_matrix(cells: int):
    import scipy.sparse as sp

    g = knn_graph.load_graph(cells)
    n = g["indptr"].size - 1
    return sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(n, n))


def pinned_child(args: argparse.Namespace) -> None:
    """One team size on the cores this process is pinned to: both algorithms alternating; JSON medians."""
    matrix = api_matrix(args.cells)
    resolutions = np.asarray(args.resolutions, np.float32)
    threads = args.threads[0]
    times: dict[str, list[float]] = {"parallel": [], "sequential": []}
    pelma.leiden(matrix, resolutions, num_threads=threads, seed=args.seed)  # warm: pages, the team's threads
    for _ in range(args.repeat):
        for algorithm in times:
            times[algorithm].append(timed(lambda a=algorithm: pelma.leiden(matrix, resolutions, num_threads=threads,
                                                                           seed=args.seed, algorithm=a)))
    print(json.dumps({key: statistics.median(values) for key, values in times.items()}))


def memory_child(args: argparse.Namespace) -> None:
    """Peak resident memory one sweep adds (MiB), after a small call has loaded everything."""
    matrix = api_matrix(args.cells)
    resolutions = np.asarray(args.resolutions, np.float32)
    # On the same team size: its threads (their stacks and malloc arenas) are not the call's own growth.
    pelma.leiden(matrix[:1000][:, :1000], 1.0, num_threads=args.threads[0], algorithm=args.algorithm)
    # Loading the graph peaked higher than the sweep may: the peak is reset first.
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status_kib("VmRSS")
    pelma.leiden(matrix, resolutions, num_threads=args.threads[0], seed=args.seed, algorithm=args.algorithm)
    print(json.dumps((status_kib("VmHWM") - before) / 1024))


def print_single_memory(args: argparse.Namespace) -> None:
    """Peak memory growth of one call at resolution 1.0: sequential, then parallel at each team size."""
    one = argparse.Namespace(**{**vars(args), "resolutions": [1.0]})

    def median_growth(threads: int, algorithm: str) -> float:
        return statistics.median(child(one, "memory", threads, pin=False, algorithm=algorithm)
                                 for _ in range(args.repeat))

    sequential = median_growth(1, "sequential")
    print(f"Peak resident memory one call adds ({args.cells} cells, resolution 1.0, n_iterations 2; fresh process "
          f"each, median of {args.repeat})")
    print()
    print("| algorithm | threads | MiB | vs sequential |")
    print("|---|---:|---:|---:|")
    print(f"| sequential | 1 | {sequential:.1f} | 1.00x |")
    for t in args.memory_single:
        grown = median_growth(t, "parallel")
        print(f"| parallel | {t} | {grown:.1f} | {grown / max(sequential, 1.0):.2f}x |")


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child(args: argparse.Namespace, mode: str, threads: int, pin: bool, algorithm: str = "parallel"):
    command = [sys.executable, os.path.abspath(__file__), "--child", mode, "--cells", str(args.cells), "--threads",
               str(threads), "--repeat", str(args.repeat), "--seed", str(args.seed), "--algorithm", algorithm,
               "--resolutions", *map(str, args.resolutions)]
    if pin:
        # The machine's last T cores: other benchmarks pin from core 0 up.
        last = (os.cpu_count() or threads) - 1
        command = ["taskset", "-c", f"{max(0, last - threads + 1)}-{last}", *command]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


class Stamped:
    """sys.stdout stand-in that keeps each progress line with the time it came."""

    def __init__(self) -> None:
        self.lines: list[tuple[float, str]] = []

    def write(self, text: str) -> None:
        if text.strip():
            self.lines.append((time.perf_counter(), text.strip()))

    def flush(self) -> None:
        pass


PHASES = ["setup", "level-0 moving", "refinement", "aggregation", "higher levels", "last moving, labels"]
LINE = re.compile(r"pass \d+, Leiden iteration (\d+), (move phase|refinement|aggregation)")


def phases(leiden, data, indices, indptr, resolution: float, threads: int, seed: int) -> tuple[float, list[float]]:
    """One parallel run with progress lines: its time and the time between lines, by phase."""
    n = indptr.size - 1
    labels = np.empty((1, n), np.uint32)
    stamped, stdout = Stamped(), sys.stdout
    sys.stdout = stamped
    try:
        started = time.perf_counter()
        leiden.leiden_parallel(data, indices, indptr, None, None, labels, np.empty(1, np.uint32), np.zeros(1, np.uint8),
                               np.asarray([resolution], np.float32), 2, 1, seed, threads, True)
        ended = time.perf_counter()
    finally:
        sys.stdout = stdout
    spent = [0.0] * len(PHASES)
    since, phase = started, 0
    for at, line in stamped.lines:
        match = LINE.search(line)
        assert match, line
        spent[phase] += at - since
        level, kind = int(match.group(1)), match.group(2)
        phase = {"move phase": 1, "refinement": 2, "aggregation": 3}[kind] if level == 0 else 4
        since = at
    spent[5] += ended - since
    return ended - started, spent


def print_phases(args: argparse.Namespace, leiden, data, indices, indptr) -> None:
    print()
    print(f"One parallel run per resolution (n_iterations 2), median of {args.repeat}: seconds by phase")
    print()
    print("| resolution | threads | total | " + " | ".join(PHASES) + " |")
    print("|---:|---:|---:|" + "---:|" * len(PHASES))
    for resolution in args.resolutions:
        for t in args.threads:
            runs = sorted((phases(leiden, data, indices, indptr, resolution, t, args.seed)
                           for _ in range(args.repeat)), key=lambda run: run[0])
            total, spent = runs[len(runs) // 2]
            print(f"| {resolution:g} | {t} | {total:.3f} | " + " | ".join(f"{x:.3f}" for x in spent) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--resolutions", type=float, nargs="+", default=[0.2, 0.4, 0.6, 0.8, 1.0, 1.25, 1.5, 2.0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-igraph", action="store_true")
    parser.add_argument("--pin", type=int, nargs="*", default=[], metavar="T",
                        help="add the pinned scaling table for these team sizes")
    parser.add_argument("--phases", action="store_true", help="add the time of one run by phase")
    parser.add_argument("--memory", action="store_true", help="add each algorithm's peak memory growth")
    parser.add_argument("--memory-single", type=int, nargs="+", default=[], metavar="T",
                        help="only the peak memory growth of one call (resolution 1.0) at these team sizes")
    parser.add_argument("--child", choices=["pinned", "memory"], help=argparse.SUPPRESS)
    parser.add_argument("--algorithm", default="parallel", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child == "pinned":
        return pinned_child(args)
    if args.child == "memory":
        return memory_child(args)
    if args.memory_single:
        return print_single_memory(args)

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

    if args.pin:
        print()
        print(f"pelma.leiden, {R} resolutions, each team size in a process pinned to the last T cores, "
              f"algorithms alternating, median of {args.repeat}")
        print()
        print("| threads | parallel (s) | sequential (s) | parallel vs sequential |")
        print("|---:|---:|---:|---:|")
        for t in args.pin:
            pinned = child(args, "pinned", t, pin=True)
            print(f"| {t} | {pinned['parallel']:.3f} | {pinned['sequential']:.3f} | "
                  f"{pinned['sequential'] / pinned['parallel']:.2f}x |")
    if args.memory:
        t = max(args.threads)
        grown = {algorithm: child(args, "memory", t, pin=False, algorithm=algorithm)
                 for algorithm in ("sequential", "parallel")}
        print()
        print(f"Peak resident memory the sweep adds at {t} threads (fresh process each): sequential "
              f"{grown['sequential']:.0f} MiB, parallel {grown['parallel']:.0f} MiB "
              f"({grown['parallel'] / max(grown['sequential'], 1.0):.2f}x)")
    if args.phases:
        print_phases(args, leiden, data, indices, indptr)


if __name__ == "__main__":
    main()
