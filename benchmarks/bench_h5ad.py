"""pelma.read_h5ad beside anndata.read_h5ad, on the demo's data sets.

    python benchmarks/bench_h5ad.py [--cells 100000 ...] [--threads 2] [--repeat 5]

For each size the demo's generator writes (or finds in its cache) an
uncompressed .h5ad file, which is read once to bring it into the page cache.
Then, alternating pelma and anndata after one warm-up call each, medians of
`--repeat` runs of:

- the whole object: pelma.read_h5ad (num_threads=--threads) and
  anndata.read_h5ad;
- X: pelma's read plan of X's three datasets end to end (open, plan, read),
  the compiled read of the same datasets alone (plan built before the
  timing), and anndata's read of the X element;
- string columns (the obs and var indexes and string columns): pelma's plan
  giving Python strings and the pandas Index built from them, the same
  pandas objects built from the (offsets, bytes) pairs already in memory, and
  anndata's read of those elements;
- the rest (every other dataset and the assembly): the whole minus X and the
  strings, for each tool.

Peak memory: tracemalloc's peak (NumPy registers its arrays there) over one
call of each whole read, after the timings.
"""
import argparse
import importlib.metadata
import gc
import os
import statistics
import sys
import time
import tracemalloc
from pathlib import Path

# The checkout's pelma/ holds no compiled modules: use the installed package.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != CHECKOUT]
sys.path.append(os.path.join(CHECKOUT, "examples"))
import anndata  # noqa: E402
import h5py  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import pelma  # noqa: E402
from pelma import h5read  # noqa: E402

X_NAMES = ["X/data", "X/indices", "X/indptr"]


def string_datasets(path):
    """The variable-length string datasets of the file (indexes, string
    columns, categories)."""
    names = []
    with h5py.File(path, "r") as f:
        def visit(name, node):
            if isinstance(node, h5py.Dataset) and h5py.check_string_dtype(node.dtype) is not None:
                names.append(name)
        f.visititems(visit)
    return names


def strings_from_pairs(pairs):
    """The pandas Index anndata builds, from (offsets, bytes) already in memory."""
    offsets, data = pairs
    raw = data.tobytes()
    bounds = offsets.tolist()
    values = np.empty(len(bounds) - 1, dtype=object)
    values[:] = [raw[a:b].decode() for a, b in zip(bounds[:-1], bounds[1:])]
    return pd.Index(values)


def anndata_elements(path, names):
    with h5py.File(path, "r") as f:
        return [anndata.io.read_elem(f[name]) for name in names]


def time_alternating(calls, repeat):
    """{name: median seconds}: each call once as warm-up, then `repeat`
    rounds calling each in turn."""
    for call in calls.values():
        call()
    times = {name: [] for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            gc.collect()
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def peak_memory(call):
    gc.collect()
    tracemalloc.start()
    result = call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak


def bench(path, threads, repeat):
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 24):
            pass
    strings = string_datasets(path)
    x_plan = h5read.build_plan(path, X_NAMES, threads)
    string_pairs = h5read.read_datasets(path, strings, threads)
    index_names = [n for n in strings if n.endswith("/_index")]

    def pelma_strings():
        values = h5read.read_datasets(path, strings, threads, strings="str")
        return [pd.Index(values[n]) for n in index_names]

    calls = {
        "pelma whole": lambda: pelma.read_h5ad(path, num_threads=threads),
        "anndata whole": lambda: anndata.read_h5ad(path),
        "pelma X (plan end to end)": lambda: h5read.read_datasets(path, X_NAMES, threads),
        "compiled X read alone": x_plan.run,
        "anndata X": lambda: anndata_elements(path, ["X"]),
        "pelma strings": pelma_strings,
        "strings from bytes in memory": lambda: [strings_from_pairs(string_pairs[n]) for n in index_names],
        "anndata strings": lambda: [pd.Index(v) if n.endswith("/_index") else v
                                    for n, v in zip(strings, anndata_elements(path, strings))],
    }
    medians = time_alternating(calls, repeat)
    x_plan.close()
    memory = {
        "pelma whole": peak_memory(calls["pelma whole"]),
        "anndata whole": peak_memory(calls["anndata whole"]),
    }
    return medians, memory, len(strings)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, nargs="+", default=[100_000])
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    import demo_data

    print(f"threads {args.threads}, medians of {args.repeat} alternating runs, warm page cache; "
          f"pelma {pelma.__version__} (level {pelma.level()}), anndata {importlib.metadata.version("anndata")}, h5py {h5py.__version__}, "
          f"pandas {pd.__version__}, numpy {np.__version__}\n")
    for cells in args.cells:
        path = Path(demo_data.ensure(cells, args.genes, 20, log=lambda *a: print(*a, file=sys.stderr)))
        medians, memory, count = bench(path, args.threads, args.repeat)
        size = os.path.getsize(path) / 2**20
        print(f"### {cells:,} cells x {args.genes:,} genes ({size:,.0f} MiB, {count} string datasets)\n")
        print("| part | pelma | peer | peer / pelma |")
        print("| --- | ---: | ---: | ---: |")
        whole_p, whole_a = medians["pelma whole"], medians["anndata whole"]
        x_p, x_a = medians["pelma X (plan end to end)"], medians["anndata X"]
        s_p, s_a = medians["pelma strings"], medians["anndata strings"]
        rows = [
            ("whole object (vs anndata.read_h5ad)", whole_p, whole_a),
            ("X (vs anndata's X element)", x_p, x_a),
            ("X (vs the compiled read alone)", x_p, medians["compiled X read alone"]),
            ("string datasets to pandas indexes (vs anndata's elements)", s_p, s_a),
            ("string indexes (vs built from bytes in memory)", s_p, medians["strings from bytes in memory"]),
            ("the rest: whole - X - strings", whole_p - x_p - s_p, whole_a - x_a - s_a),
        ]
        for name, ours, peer in rows:
            print(f"| {name} | {ours * 1e3:,.1f} ms | {peer * 1e3:,.1f} ms | {peer / ours:.2f} |")
        print(f"| peak memory, whole object (tracemalloc) | {memory['pelma whole'] / 2**20:,.0f} MiB | "
              f"{memory['anndata whole'] / 2**20:,.0f} MiB | {memory['anndata whole'] / memory['pelma whole']:.2f} |")
        print()


if __name__ == "__main__":
    main()
