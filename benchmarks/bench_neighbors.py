"""Neighbour graphs: pelma.pp.neighbors (exact search on every core) beside
scanpy.pp.neighbors (scikit-learn's exact search below 8,192 cells,
pynndescent's approximate one above).

Data: the demo's generator (examples/demo_data.py: counts, normalised and
logged, 500 variable genes, their first 50 principal components as the demo
computes them), cached under the demo's cache directory; the 1,000,000-cell
row uses the Gaussian mixture of knn_graph.py (50 dimensions), as the demo's
counts at that size do not fit a shared machine's memory.

Parts (medians of --repeat runs, tools alternated within a run):
  exact     2,000 and 5,000 cells: scanpy's neighbours per cell (sets), rows
            that differ and whether only by near-ties (distances within 1e-6
            relative), largest relative difference of the distances, and of
            the connectivities computed by scanpy and by pelma from the same
            neighbour table
  speed     --cells (default 100,000): pelma at each --threads; scanpy's first
            call in a fresh process with an empty NUMBA_CACHE_DIR, and its
            warm calls in that process; recall of scanpy's neighbours against
            pelma's exact ones; Leiden (pelma.tl.leiden, resolution 1) on both
            graphs: ARI between them beside the median ARI between five seeds
            on scanpy's graph
  blocks    the distance blocks (partial_distances through the C-level table,
            the search's block shapes) beside sgemm alone on the same shapes,
            one BLAS thread per worker, at each --threads team size
  sizes     --sizes: pelma (all cores) beside scanpy's warm call, to find
            where the exact search stops beating it
  large     --large cells (default 1,000,000): pelma exact at all cores
  interrupt Ctrl-C: time from SIGINT to the KeyboardInterrupt out of a search

Usage:
  python benchmarks/bench_neighbors.py                  # every part
  python benchmarks/bench_neighbors.py --parts speed blocks --threads 1 2 15
Run it the same way as its peers (the scanpy runs are child processes of this
one, so `chrt -f 10 python benchmarks/bench_neighbors.py` covers both).
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))

ALL = os.cpu_count() or 1


def demo_components(cells: int, components: int = 50) -> np.ndarray:
    """The demo's principal components of `cells` generated cells (cached)."""
    import demo_data

    path = demo_data.cache_dir() / f"neighbors-pcs-v{demo_data.VERSION}-{cells}cells-{components}.npy"
    if path.exists():
        return np.load(path)
    import scipy.sparse as sp

    X, _ = demo_data.generate(cells)
    totals = np.asarray(X.sum(axis=1)).ravel()
    scale = (1e4 / np.maximum(totals, 1e-12)).astype(np.float32)
    Xn = sp.csr_matrix(sp.diags(scale) @ X)
    Xn.data = np.log1p(Xn.data)
    mean = np.asarray(Xn.mean(axis=0)).ravel()
    variance = np.asarray(Xn.multiply(Xn).mean(axis=0)).ravel() - mean * mean
    top = np.sort(np.argsort(variance / np.maximum(mean, 1e-12))[-500:])
    dense = Xn[:, top].toarray()
    centred = dense - dense.mean(axis=0, dtype=np.float64).astype(np.float32)
    _, vectors = np.linalg.eigh((centred.T @ centred).astype(np.float64))
    pcs = np.ascontiguousarray(centred @ vectors[:, ::-1][:, :components].astype(np.float32))
    path.parent.mkdir(parents=True, exist_ok=True)
    np.save(path, pcs)
    return pcs


def adata_of(points: np.ndarray):
    import anndata

    adata = anndata.AnnData(np.zeros((points.shape[0], 1), np.float32))
    adata.obsm["X_pca"] = points
    return adata


def pelma_run(points: np.ndarray, threads: int):
    import pelma

    adata = adata_of(points)
    start = time.perf_counter()
    pelma.pp.neighbors(adata, use_rep="X_pca", num_threads=threads)
    return time.perf_counter() - start, adata


SCANPY_CHILD = r"""
import json, sys, time, warnings
import numpy as np
warnings.simplefilter("ignore")
start = time.perf_counter()
import anndata, scanpy as sc
imported = time.perf_counter() - start
points = np.load(sys.argv[1])
warm = int(sys.argv[3])
adata = anndata.AnnData(np.zeros((points.shape[0], 1), np.float32))
adata.obsm["X_pca"] = points
times = []
for i in range(1 + warm):
    start = time.perf_counter()
    sc.pp.neighbors(adata, use_rep="X_pca")
    times.append(time.perf_counter() - start)
d = adata.obsp["distances"].tocsr()
np.save(sys.argv[2] + ".indices.npy", d.indices.reshape(points.shape[0], -1))
import scipy.sparse as sp
sp.save_npz(sys.argv[2] + ".connectivities.npz", adata.obsp["connectivities"].tocsr())
print(json.dumps({"import": imported, "times": times}))
"""


def scanpy_process(points: np.ndarray, warm: int, workdir: Path, numba_cache: str | None = None) -> dict:
    """scanpy.pp.neighbors in a fresh process with an empty numba cache (or
    `numba_cache`, kept between calls): its first call, then `warm` more;
    also its neighbours and connectivities."""
    data = workdir / "points.npy"
    np.save(data, points)
    out = workdir / "scanpy"
    with tempfile.TemporaryDirectory() as empty:
        env = dict(os.environ, NUMBA_CACHE_DIR=numba_cache or empty)
        done = subprocess.run([sys.executable, "-c", SCANPY_CHILD, str(data), str(out), str(warm)], env=env,
                              capture_output=True, text=True, check=True)
    import scipy.sparse as sp

    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["indices"] = np.load(str(out) + ".indices.npy")
    result["connectivities"] = sp.load_npz(str(out) + ".connectivities.npz")
    return result


def ari(a: np.ndarray, b: np.ndarray) -> float:
    from sklearn.metrics import adjusted_rand_score

    return float(adjusted_rand_score(a, b))


def leiden_labels(graph, seed: int) -> np.ndarray:
    import pelma

    return np.asarray(pelma.leiden(graph, 1.0, seed=seed))


def part_exact(args) -> None:
    import warnings

    import scanpy as sc
    from scanpy.neighbors._connectivity import umap as scanpy_umap

    print("\n### Exactness beside scanpy (scikit-learn's exact search)\n")
    print("| cells | rows with other neighbours | of them near-ties only | distances: largest relative difference "
          "| connectivities (same neighbours): largest relative difference | entries beyond 1e-5 |")
    print("|---:|---:|---:|---:|---:|---:|")
    for cells in (2000, 5000):
        points = demo_components(args.cells)[:cells].copy()
        ours, theirs = adata_of(points), adata_of(points)
        import pelma

        pelma.pp.neighbors(ours, use_rep="X_pca")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            sc.pp.neighbors(theirs, use_rep="X_pca")
        a, b = ours.obsp["distances"], theirs.obsp["distances"].tocsr()
        ia, ib = a.indices.reshape(cells, -1), b.indices.reshape(cells, -1)
        other = np.flatnonzero((np.sort(ia, 1) != np.sort(ib, 1)).any(1))
        ties = 0
        x = points.astype(np.float64)
        for row in other:
            mine = np.sqrt(((x[ia[row]] - x[row]) ** 2).sum(1))
            yours = np.sqrt(((x[ib[row]] - x[row]) ** 2).sum(1))
            ties += bool(abs(mine.max() - yours.max()) <= 1e-6 * mine.max())
        common = (a.toarray(), b.toarray())
        both = (common[0] != 0) & (common[1] != 0)
        rel = float(np.max(np.abs(common[0][both] - common[1][both]) / common[1][both]))
        ki = np.hstack([np.arange(cells)[:, None], ia])
        kd = np.hstack([np.zeros((cells, 1), np.float32), a.data.reshape(cells, -1)])
        reference = scanpy_umap(ki, kd, n_obs=cells, n_neighbors=15).toarray()
        mine = ours.obsp["connectivities"].toarray()
        nz = reference != 0
        conn = np.abs(mine[nz] - reference[nz]) / reference[nz]
        print(f"| {cells:,} | {other.size} | {ties} | {rel:.1e} | {conn.max():.1e} | {(conn > 1e-5).sum()} of "
              f"{nz.sum():,} |")


def part_speed(args) -> None:
    import pelma

    points = demo_components(args.cells)
    print(f"\n### {args.cells:,} cells x 50 principal components of the demo's generator\n")
    times: dict[int, list[float]] = {t: [] for t in args.threads}
    first, warm, imports = [], [], []
    scanpy_result = None
    with tempfile.TemporaryDirectory() as work:
        for _ in range(args.repeat):
            for t in args.threads:
                seconds, ours = pelma_run(points, t)
                times[t].append(seconds)
            result = scanpy_process(points, 2, Path(work))
            first.append(result["times"][0])
            warm.extend(result["times"][1:])
            imports.append(result["import"])
            scanpy_result = result
    best = max(args.threads)
    print("| tool | threads | time (s) | beside scanpy's first call | beside scanpy's warm call |")
    print("|---|---:|---:|---:|---:|")
    f, w = statistics.median(first), statistics.median(warm)
    print(f"| scanpy.pp.neighbors, first call, fresh process, empty numba cache | all | {f:.2f} | | |")
    print(f"| scanpy.pp.neighbors, warm | all | {w:.2f} | | |")
    for t in args.threads:
        m = statistics.median(times[t])
        print(f"| pelma.pp.neighbors (exact) | {t} | {m:.2f} | {f / m:.2f}x | {w / m:.2f}x |")
    print(f"\n(scanpy's import: {statistics.median(imports):.1f} s, not counted.)")

    _, ours = pelma_run(points, best)
    mine = ours.obsp["distances"].indices.reshape(args.cells, -1)
    theirs = scanpy_result["indices"]
    hits = sum(np.intersect1d(mine[i], theirs[i], assume_unique=True).size for i in range(args.cells))
    print(f"\nRecall of scanpy's default (pynndescent) neighbours against pelma's exact ones: "
          f"{hits / mine.size:.4f} ({hits:,} of {mine.size:,}).")

    our_labels = leiden_labels(ours.obsp["connectivities"], 0)
    their_graph = scanpy_result["connectivities"]
    seeds = [leiden_labels(their_graph, s) for s in range(5)]
    between = [ari(seeds[i], seeds[j]) for i in range(5) for j in range(i + 1, 5)]
    print(f"\nLeiden (pelma.leiden, resolution 1): ARI between pelma's graph and scanpy's graph (seed 0) "
          f"{ari(our_labels, seeds[0]):.4f}; median ARI between five seeds on scanpy's graph "
          f"{statistics.median(between):.4f}; clusters {our_labels.max() + 1} and {seeds[0].max() + 1}.")


BLOCK_CHILD = r"""
import ctypes, sys, time
import numpy as np
from threadpoolctl import threadpool_limits
import pelma
from pelma import _levels

parops = _levels.module("parops")
use_pd, calls, start_at = sys.argv[1] == "pd", int(sys.argv[2]), float(sys.argv[3])
P, Q, D = 512, 256, 50
f32p = ctypes.POINTER(ctypes.c_float)


def capi(name, restype, *argtypes):
    capsule = parops.__pyx_capi__[name]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    return ctypes.CFUNCTYPE(restype, *argtypes)(get(capsule, get_name(capsule)))


c, i, fl, u = ctypes.c_char, ctypes.c_int, ctypes.c_float, ctypes.c_uint
rng = np.random.default_rng(0)
q, p = rng.normal(size=(Q, D)).astype(np.float32), rng.normal(size=(P, D)).astype(np.float32)
norms, out = rng.random(P).astype(np.float32), np.empty((Q, P), np.float32)
ptr = lambda a: a.ctypes.data_as(f32p)
if use_pd:
    f = capi("partial_distances", None, f32p, f32p, f32p, f32p, u, u, u, u)
    call_args = (ptr(q), ptr(p), ptr(norms), ptr(out), Q, P, P, D)
else:
    f = capi("sgemm", None, c, c, i, i, i, fl, f32p, i, f32p, i, fl, f32p, i)
    call_args = (b"T", b"N", P, Q, D, -2.0, ptr(p), D, ptr(q), D, 1.0, ptr(out), P)
with threadpool_limits(1, user_api="blas"):
    f(*call_args)
    while time.time() < start_at:
        pass
    begin = time.perf_counter()
    for _ in range(calls):
        f(*call_args)
    print(time.perf_counter() - begin)
"""


def block_rate(T: int, use_pd: bool, calls: int) -> float:
    """Multiply-adds per second of T processes each running `calls` blocks
    (one BLAS thread each), started together: the machine's rate on these
    shapes at a team of T, free of any lock between the calls."""
    start_at = time.time() + 1.5
    children = [subprocess.Popen([sys.executable, "-c", BLOCK_CHILD, "pd" if use_pd else "gemm", str(calls),
                                  repr(start_at)], stdout=subprocess.PIPE, text=True) for _ in range(T)]
    seconds = max(float(child.communicate()[0]) for child in children)
    return T * calls * 512 * 256 * 50 / seconds / 1e9


def part_blocks(args) -> None:
    """The search's block shapes (512 points x 256 queries x 50 dimensions):
    partial_distances (norms written, then one sgemm accumulating onto them)
    beside sgemm alone, both through parops' C-level table, T processes at
    once, one BLAS thread each; beside them the whole search's rate of
    products at a team of T."""
    print("\n### Distance blocks beside sgemm alone (512 x 256 x 50, one BLAS thread per worker)\n")
    print("| threads | sgemm (G multiply-adds/s) | partial_distances (G/s) | ratio | whole search (G/s of its "
          "products) | beside sgemm |")
    print("|---:|---:|---:|---:|---:|---:|")
    points = demo_components(args.cells)
    n = points.shape[0]
    for T in args.threads:
        g, p, search = [], [], []
        for _ in range(args.repeat):
            g.append(block_rate(T, False, args.block_calls))
            p.append(block_rate(T, True, args.block_calls))
            search.append(n * n * 50 / pelma_run(points, T)[0] / 1e9)
        gm, pm, sm = statistics.median(g), statistics.median(p), statistics.median(search)
        print(f"| {T} | {gm:.1f} | {pm:.1f} | {pm / gm:.2f} | {sm:.1f} | {sm / gm:.2f} |")


def part_sizes(args) -> None:
    print("\n### Where the exact search stops beating scanpy's warm call (all cores)\n")
    print("| cells | pelma exact (s) | scanpy warm (s) | pelma beside scanpy warm |")
    print("|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as cache:
        for cells in args.sizes:
            points = demo_components(cells)
            mine = statistics.median(pelma_run(points, ALL)[0] for _ in range(args.repeat))
            theirs = statistics.median(scanpy_process(points, 2, Path(work), cache)["times"][1:])
            print(f"| {cells:,} | {mine:.2f} | {theirs:.2f} | {theirs / mine:.2f}x |")


def part_large(args) -> None:
    import knn_graph

    points, _ = knn_graph.make_points(args.large, dict(knn_graph.PARAMS, n_dims=50))
    points = np.ascontiguousarray(points, dtype=np.float32)
    seconds, _ = pelma_run(points, ALL)
    print(f"\n### {args.large:,} cells x {points.shape[1]} dimensions (Gaussian mixture), exact, all cores: "
          f"{seconds:.1f} s\n")


def part_interrupt(args) -> None:
    from threadpoolctl import threadpool_limits

    from pelma import _levels

    parops = _levels.module("parops")
    x = demo_components(args.cells)
    indices = np.empty((x.shape[0], 14), np.int32)
    distances = np.empty((x.shape[0], 14), np.float32)
    delays = []
    for _ in range(5):
        sent = [0.0]

        def send():
            time.sleep(0.2)
            sent[0] = time.perf_counter()
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        threading.Thread(target=send).start()
        try:
            with threadpool_limits(1, user_api="blas"):
                parops.knn_search(x, indices, distances, False, 2)
        except KeyboardInterrupt:
            delays.append(time.perf_counter() - sent[0])
    print(f"\nCtrl-C during a search on 2 threads: KeyboardInterrupt {statistics.median(delays) * 1e3:.1f} ms after "
          f"SIGINT (median of {len(delays)}, largest {max(delays) * 1e3:.1f} ms).")


PARTS = {"exact": part_exact, "speed": part_speed, "blocks": part_blocks, "sizes": part_sizes, "large": part_large,
         "interrupt": part_interrupt}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--parts", nargs="+", choices=list(PARTS), default=list(PARTS))
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--threads", type=int, nargs="+", default=sorted({1, 2, ALL}))
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 200_000, 400_000])
    parser.add_argument("--large", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--block-calls", type=int, default=2000)
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print(f"Neighbour graphs, {ALL} cores; pelma level {__import__('pelma').best_level()}.")
    for part in args.parts:
        PARTS[part](args)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
