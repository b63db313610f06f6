"""A single-cell clustering pipeline whose heavy steps run on pelma.

    ./dev demo                      # the default data set: 100,000 cells x 2,000 genes, 20 known groups
    ./dev demo --cells 20000        # a smaller (or larger) default data set
    ./dev demo --file my.h5ad       # your own .h5ad (X sparse or dense)

Steps: read the matrix and the names; count genes and counts per cell and
cells per gene, and filter; subset; normalise and log; pick variable genes;
principal components; the k-nearest-neighbour graph; Leiden clustering at
several resolutions on every core.  Each pelma step is timed beside the usual
way of doing it (anndata, numpy, scipy, igraph); the clusters are compared
with the known groups (adjusted Rand index), and a picture of the cells on
the first two components, coloured by cluster and by known group, is written
next to the data.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_data  # noqa: E402

import pelma  # noqa: E402
from pelma import api  # noqa: E402

RESOLUTIONS = (0.05, 0.1, 0.2, 0.3, 0.5, 0.8, 1.2, 2.0)


# --------------------------------------------------------------------------
# Timing and the step table


def heat(num_bytes: int) -> None:
    """Touches and frees `num_bytes`, so that the next call's new arrays get
    pages used a moment ago.  On a virtual machine whose host takes freed
    memory back, the first touch of a page can cost far more than the work
    done with it (a read of 250 MB into new arrays took 0.05 s after such a
    touch and 0.3 to 0.55 s without, whichever reader it was); without the
    touch the comparison would time the host instead of the two readers."""
    if num_bytes:
        block = np.empty(num_bytes, np.uint8)
        block[::4096] = 1
        del block


def cache_file(path: Path) -> None:
    """Reads `path` through once when it fits in half the free memory, so that
    both readers of the first step find it in the page cache: otherwise the
    first to run fetches it from disk and the second reads what that left in
    memory (250 MB: 0.16 s against 0.05 s for the same read)."""
    free = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if path.stat().st_size > free // 2:
        return
    buffer = bytearray(16 << 20)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


class Steps:
    """Runs the pipeline's steps, one progress line each, and keeps their times."""

    def __init__(self, peers: bool, total: int) -> None:
        self.peers = peers
        self.total = total
        self.rows: list[tuple[str, str, float, str, float | None]] = []

    def run(
        self,
        title: str,
        ours: Callable[[], Any],
        how: str,
        peer: tuple[str, Callable[[], Any]] | None = None,
        check: Callable[[Any, Any], None] | None = None,
        heat_bytes: int = 0,
    ) -> Any:
        """`heat_bytes`: about what each side allocates; touched and freed
        right before each side's timed call (heat), both sides alike."""
        number = len(self.rows) + 1
        print(f"[{number}/{self.total}] {title} ...", end="", flush=True)
        heat(heat_bytes)
        started = time.perf_counter()
        result = ours()
        elapsed = time.perf_counter() - started
        peer_name, peer_time = "", None
        if peer is not None and self.peers:
            peer_name, peer_fn = peer
            heat(heat_bytes)
            started = time.perf_counter()
            expected = peer_fn()
            peer_time = time.perf_counter() - started
            if check is not None:
                check(result, expected)
        line = f" {elapsed:.2f} s ({how})"
        if peer_time is not None:
            line += f"; {peer_name}: {peer_time:.2f} s"
        print(line, flush=True)
        self.rows.append((title, how, elapsed, peer_name, peer_time))
        return result

    def table(self) -> str:
        width = max(len(row[0]) for row in self.rows)
        how_width = max(len(row[1]) for row in self.rows)
        lines = [
            f"{'step':<{width}}  {'time':>7}  {'how':<{how_width}}  {'its time':>9}  {'ratio':>6}  the usual way",
            "-" * (width + how_width + 45),
        ]
        total = total_peer = 0.0
        for title, how, elapsed, peer_name, peer_time in self.rows:
            total += elapsed
            if peer_time is None:
                lines.append(f"{title:<{width}}  {elapsed:6.2f}s  {how:<{how_width}}")
                total_peer += elapsed
            else:
                total_peer += peer_time
                ratio = peer_time / elapsed if elapsed > 0 else float("inf")
                lines.append(
                    f"{title:<{width}}  {elapsed:6.2f}s  {how:<{how_width}}  {peer_time:8.2f}s  {ratio:5.1f}x  {peer_name}"
                )
        lines.append("-" * (width + how_width + 45))
        if self.peers:
            lines.append(
                f"{'total':<{width}}  {total:6.2f}s  {'':<{how_width}}  {total_peer:8.2f}s  "
                f"{total_peer / total:5.1f}x  (steps without a peer counted on both sides)"
            )
        else:
            lines.append(f"{'total':<{width}}  {total:6.2f}s")
        return "\n".join(lines)


def check_equal(name: str) -> Callable[[Any, Any], None]:
    def check(ours: Any, theirs: Any) -> None:
        if isinstance(ours, tuple):
            for a, b in zip(ours, theirs, strict=True):
                check(a, b)
            return
        if sp.issparse(ours):
            same = ours.shape == theirs.shape and (ours != theirs).nnz == 0
        else:
            same = np.array_equal(np.asarray(ours), np.asarray(theirs))
        if not same:
            raise AssertionError(f"{name}: pelma and the usual way disagree")

    return check


def check_close(name: str, rtol: float = 1e-4) -> Callable[[Any, Any], None]:
    def check(ours: Any, theirs: Any) -> None:
        for a, b in zip(ours, theirs, strict=True):
            if not np.allclose(a, b, rtol=rtol, atol=1e-6):
                raise AssertionError(f"{name}: pelma and the usual way disagree")

    return check


# --------------------------------------------------------------------------
# Reading


MIN_CELLS = 50  # fewer cells left after the filters: the demo stops


def known_groups(adata: Any, key: str) -> np.ndarray | None:
    """The obs column `key` as integer group codes (-1 for missing), or None."""
    if key not in adata.obs:
        return None
    column = adata.obs[key]
    if hasattr(column, "cat"):
        return column.cat.codes.to_numpy().astype(np.int64)
    return np.unique(column.astype(str).to_numpy(), return_inverse=True)[1].astype(np.int64)


def read_anndata(path: Path) -> Any:
    import anndata

    return anndata.read_h5ad(path)


# --------------------------------------------------------------------------
# Steps done with numpy and scipy on both sides


def normalise_log(X: sp.csr_matrix, target: float = 1e4) -> sp.csr_matrix:
    """Counts per cell scaled to `target`, then log(1 + x)."""
    totals = np.add.reduceat(X.data, X.indptr[:-1], dtype=np.float64) if X.nnz else np.zeros(X.shape[0])
    totals[np.diff(X.indptr) == 0] = 0
    scale = (target / np.maximum(totals, 1e-12)).astype(np.float32)
    data = X.data * np.repeat(scale, np.diff(X.indptr))
    np.log1p(data, out=data)
    return sp.csr_matrix((data, X.indices, X.indptr), shape=X.shape)


def principal_components(dense: np.ndarray, count: int) -> np.ndarray:
    """The first `count` principal components of the rows of `dense`: the
    eigenvectors of the genes' covariance matrix (one matrix product, then a
    small symmetric eigenproblem)."""
    centred = dense - dense.mean(axis=0, dtype=np.float64).astype(np.float32)
    covariance = (centred.T @ centred).astype(np.float64)
    _, vectors = np.linalg.eigh(covariance)
    axes = vectors[:, ::-1][:, :count].astype(np.float32)
    return centred @ axes


def nearest_neighbors(points: np.ndarray, k: int, threads: int) -> tuple[np.ndarray, np.ndarray]:
    """(distances, indices) of the k nearest neighbours of every point, itself first.

    faiss's inverted-file index: exact distances inside the probed lists, a
    few hundred milliseconds for 100,000 cells in 20 dimensions."""
    import faiss

    faiss.omp_set_num_threads(threads)
    points = np.ascontiguousarray(points, dtype=np.float32)
    n, dims = points.shape
    lists = max(1, min(1024, int(np.sqrt(n))))
    quantizer = faiss.IndexFlatL2(dims)
    index = faiss.IndexIVFFlat(quantizer, dims, lists)
    rng = np.random.default_rng(0)
    index.train(points[rng.choice(n, min(n, 40 * lists), replace=False)])
    index.add(points)
    index.nprobe = min(lists, 12)
    distances, indices = index.search(points, k + 1)
    return np.sqrt(np.maximum(distances, 0)), indices


def knn_graph(distances: np.ndarray, indices: np.ndarray) -> sp.csr_matrix:
    """Symmetric weighted graph of a kNN table (self in column 0): Gaussian
    kernel with each cell's distance to its k-th neighbour as bandwidth, an
    edge wherever either cell lists the other, the larger weight both ways."""
    n, k1 = indices.shape
    distances, indices = distances[:, 1:], indices[:, 1:]
    sigma = np.maximum(distances[:, -1], 1e-6)
    found = indices >= 0
    columns = np.where(found, indices, 0)
    weights = np.exp(-(distances**2) / (sigma[:, None] * sigma[columns]))
    weights = np.where(found & (columns != np.arange(n)[:, None]), weights, 0).astype(np.float32)
    rows = np.repeat(np.arange(n), k1 - 1)
    graph = sp.csr_matrix((weights.ravel(), (rows, columns.ravel())), shape=(n, n))
    graph.eliminate_zeros()
    return graph.maximum(graph.T).tocsr()


def adjusted_rand_index(labels: np.ndarray, truth: np.ndarray) -> float:
    """Adjusted Rand index of two labellings (contingency table counted by pelma.bincount)."""
    labels = np.asarray(labels, np.int64)
    truth = np.asarray(truth, np.int64)
    width = int(truth.max()) + 1
    table = pelma.bincount(labels * width + truth).astype(np.float64)

    def pairs(x: np.ndarray) -> float:
        return float(np.sum(x * (x - 1)) / 2)

    n = labels.size
    sum_cells = pairs(table)
    sum_rows = pairs(pelma.bincount(labels).astype(np.float64))
    sum_cols = pairs(pelma.bincount(truth).astype(np.float64))
    expected = sum_rows * sum_cols / (n * (n - 1) / 2)
    maximum = (sum_rows + sum_cols) / 2
    return 1.0 if maximum == expected else (sum_cells - expected) / (maximum - expected)


def igraph_leiden(graph: sp.csr_matrix, resolution: float, seed: int) -> np.ndarray:
    import igraph

    upper = sp.triu(graph, k=1).tocoo()
    g = igraph.Graph(n=graph.shape[0], edges=np.column_stack([upper.row, upper.col]), directed=False)
    random = __import__("random")
    random.seed(seed)
    igraph.set_random_number_generator(random)
    partition = g.community_leiden(
        objective_function="modularity", weights=upper.data, resolution=resolution, n_iterations=2
    )
    return np.asarray(partition.membership)


def palette(count: int) -> np.ndarray:
    """`count` distinct RGBA colours: tab20's dark shades, then its light ones,
    then tab20b and tab20c, then evenly spaced hues."""
    import matplotlib

    tab20 = matplotlib.colormaps["tab20"].colors
    colours = [tab20[i] for i in range(0, 20, 2)] + [tab20[i] for i in range(1, 20, 2)]
    colours += list(matplotlib.colormaps["tab20b"].colors) + list(matplotlib.colormaps["tab20c"].colors)
    if count > len(colours):
        colours += list(matplotlib.colormaps["hsv"](np.linspace(0, 1, count - len(colours), endpoint=False)))
    return np.asarray([matplotlib.colors.to_rgba(c) for c in colours[:count]])


def matched_colours(clusters: np.ndarray, groups: np.ndarray | None) -> tuple[np.ndarray, np.ndarray | None]:
    """Colour tables for clusters and groups: group g gets colour g, and each
    cluster, largest first, the colour of the group most of its cells belong to
    unless a larger cluster took it already (then a colour of its own)."""
    num_clusters = int(clusters.max()) + 1
    if groups is None:
        return palette(num_clusters), None
    num_groups = int(groups.max()) + 1
    colours = palette(num_groups + num_clusters)
    table = pelma.bincount(clusters.astype(np.int64) * num_groups + groups, num_clusters * num_groups)
    table = table.reshape(num_clusters, num_groups)
    taken: set[int] = set()
    spare = num_groups
    cluster_colours = np.empty((num_clusters, 4))
    for cluster in np.argsort(-table.sum(axis=1), kind="stable"):
        group = int(np.argmax(table[cluster]))
        if group in taken:
            group, spare = spare, spare + 1
        taken.add(group)
        cluster_colours[cluster] = colours[group]
    return cluster_colours, colours[:num_groups]


EMBEDDED_CELLS = 20_000  # the 2-D embedding is of a random subsample this large at most


def embedding(components: np.ndarray, seed: int = 0) -> tuple[np.ndarray, np.ndarray, str]:
    """(cells embedded, their 2-D coordinates, axis name): UMAP (umap-learn)
    of the principal components of a random subsample, or the first two
    components when umap-learn is missing."""
    rng = np.random.default_rng(seed)
    cells = np.sort(rng.permutation(components.shape[0])[:EMBEDDED_CELLS])
    if not _has("umap"):
        return cells, components[cells, :2], "PC"
    import umap

    import warnings

    reducer = umap.UMAP(n_neighbors=15, min_dist=0.3, random_state=seed, n_jobs=1)
    with warnings.catch_warnings():  # umap-learn's notes on its future defaults and on disconnected graphs
        warnings.simplefilter("ignore", FutureWarning)
        warnings.simplefilter("ignore", UserWarning)
        return cells, np.asarray(reducer.fit_transform(components[cells])), "UMAP"


def _label_centres(ax: Any, coords: np.ndarray, labels: np.ndarray, names: list[str]) -> None:
    """Each label's name at the median of its cells."""
    for label in np.unique(labels):
        if label < 0:
            continue
        where = np.median(coords[labels == label], axis=0)
        ax.text(where[0], where[1], names[label], fontsize=8, weight="bold", ha="center", va="center",
                bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none", "alpha": 0.75})


def plot(path: Path, coords: np.ndarray, axis: str, clusters: np.ndarray, groups: np.ndarray | None, title: str,
         resolutions: np.ndarray, counts: list[int], scores: list[float], total: int) -> None:
    """The embedded cells coloured by cluster, beside the known groups, each
    labelled at its centre; and the sweep: clusters and ARI per resolution."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    cluster_colours, group_colours = matched_colours(clusters, groups)
    panels = [(cluster_colours[clusters], clusters, f"{title}: {int(clusters.max()) + 1} clusters")]
    if groups is not None and group_colours is not None:
        panels.append((group_colours[np.maximum(groups, 0)], groups, f"known groups ({int(groups.max()) + 1})"))
    fig, axes = plt.subplots(1, len(panels) + 1, figsize=(6.2 * len(panels) + 5.5, 6),
                             gridspec_kw={"width_ratios": [1.0] * len(panels) + [0.85]})
    order = np.random.default_rng(0).permutation(coords.shape[0])
    size = float(np.clip(40_000 / coords.shape[0], 0.5, 8))
    for ax, (colours, labels, name) in zip(axes[:-1], panels, strict=True):
        ax.scatter(coords[order, 0], coords[order, 1], c=colours[order], s=size, linewidths=0, rasterized=True)
        _label_centres(ax, coords, labels, [str(i) for i in range(int(labels.max()) + 1)])
        ax.set_title(name, fontsize=10)
        ax.set_xlabel(f"{axis} 1")
        ax.set_ylabel(f"{axis} 2")
        ax.set_xticks([])
        ax.set_yticks([])
    sweep = axes[-1]
    sweep.plot(resolutions, counts, "o-", color="tab:blue")
    sweep.set_xlabel("resolution")
    sweep.set_ylabel("clusters", color="tab:blue")
    sweep.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    sweep.set_title("the resolution sweep", fontsize=10)
    if scores:
        ari = sweep.twinx()
        ari.plot(resolutions, scores, "s--", color="tab:red")
        ari.set_ylabel("adjusted Rand index vs known groups", color="tab:red")
        ari.set_ylim(0, 1.02)
    shown = f"{len(clusters):,} cells" + (f" (a random subsample of {total:,})" if len(clusters) < total else "")
    fig.suptitle(f"{shown} on a 2-D {axis} embedding of the principal components"
                 + ("; a cluster takes the colour of the group most of its cells come from" if groups is not None
                    else ""), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --------------------------------------------------------------------------


def main() -> None:
    # One piece: the pipeline's steps in the order the demo prints them, each a few lines around a call that
    # lives elsewhere; split, the reader would have to jump between functions to follow one run.
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=100_000, help="cells of the default data set (default 100,000)")
    parser.add_argument("--genes", type=int, default=2_000, help="genes of the default data set (default 2,000)")
    parser.add_argument("--groups", type=int, default=20, help="known groups of the default data set (default 20)")
    parser.add_argument("--file", type=Path, help="an .h5ad file (X sparse or dense), instead of the default")
    parser.add_argument("--group-key", default="group", help="obs column with known groups (default 'group')")
    parser.add_argument("--threads", type=int, default=None, help="team size (default: every core this process may use)")
    parser.add_argument("--resolutions", type=float, nargs="+", default=list(RESOLUTIONS))
    parser.add_argument("--min-genes", type=int, default=100, help="keep cells with at least this many genes")
    parser.add_argument("--min-counts", type=int, default=300, help="keep cells with at least this many counts")
    parser.add_argument("--min-cells", type=int, default=20, help="keep genes seen in at least this many cells")
    parser.add_argument("--variable-genes", type=int, default=500)
    parser.add_argument("--components", type=int, default=20)
    parser.add_argument("--neighbors", type=int, default=15)
    parser.add_argument("--no-peers", action="store_true", help="time pelma only, not the usual way beside it")
    parser.add_argument("--out", type=Path, help="where to write the picture (default: next to the data)")
    args = parser.parse_args()

    threads = args.threads or pelma.default_threads()
    pelma.set_level(None)
    print(f"pelma {pelma.__version__}, level {pelma.level()}, {threads} threads, numpy {np.__version__}")
    if args.file is None:
        path = demo_data.ensure(args.cells, args.genes, args.groups)
        default_picture = path.with_suffix(".png")
    else:
        path = args.file
        default_picture = Path(str(path.with_suffix("")) + ".pelma.png")
    picture = args.out or default_picture
    print(f"data: {path}")
    peers = not args.no_peers
    steps = Steps(peers, total=9)

    # 1. Read.  Both readers build the AnnData object with anndata and h5py:
    # imported here, untimed (about 0.5 s), instead of inside the first read;
    # and both read the file from the page cache.
    import anndata  # noqa: F401
    import h5py  # type: ignore[import-untyped]  # noqa: F401

    cache_file(path)

    def read_pelma() -> dict[str, Any]:
        adata = pelma.read_h5ad(path, num_threads=threads)  # an anndata.AnnData, like anndata.read_h5ad's
        return {"X": adata.X, "adata": adata, "groups": known_groups(adata, args.group_key)}

    def check_read(ours: dict[str, Any], adata: Any) -> None:
        mine = ours["adata"]
        if sp.issparse(adata.X):
            same = type(mine.X) is type(adata.X) and mine.X.shape == adata.X.shape and (mine.X != adata.X).nnz == 0
        else:
            same = np.array_equal(mine.X, adata.X)
        if not (same and mine.obs.equals(adata.obs) and mine.var.equals(adata.var)
                and list(mine.obs_names) == list(adata.obs_names)):
            raise AssertionError("read: pelma and anndata disagree")

    raw = steps.run(
        "read matrix and names", read_pelma, "pelma.read_h5ad",
        ("anndata.read_h5ad", lambda: read_anndata(path)), check_read, heat_bytes=path.stat().st_size,
    )
    if raw["X"] is None:
        sys.exit(f"demo: {path} holds no X matrix to cluster")
    X: sp.csr_matrix = sp.csr_matrix(raw["X"])  # dense and CSC matrices too
    groups = raw["groups"]
    print(f"      {X.shape[0]:,} cells x {X.shape[1]:,} genes, {X.nnz:,} stored counts"
          + (f", {int(groups.max()) + 1} known groups" if groups is not None else ""))
    # 2. Quality counts and filters
    def qc_pelma() -> tuple[np.ndarray, np.ndarray]:
        if kernels("getnnz_at_least_threshold_csr", "get_count_at_least_threshold_csr", "greater_than_or_equal"):
            keep_cells = pelma.rows_with_nnz_at_least(X, args.min_genes, num_threads=threads)
            keep_cells &= pelma.rows_with_sum_at_least(X, args.min_counts, num_threads=threads)
            cells_per_gene = pelma.bincount(X.indices, minlength=X.shape[1], num_threads=threads)
            return keep_cells, pelma.greater_equal(cells_per_gene, args.min_cells, num_threads=threads)
        genes_per_cell = np.diff(X.indptr)
        counts = np.add.reduceat(X.data, X.indptr[:-1])
        keep_cells = (genes_per_cell >= args.min_genes) & (counts >= args.min_counts)
        cells_per_gene = pelma.bincount(X.indices, minlength=X.shape[1], num_threads=threads)
        return keep_cells, cells_per_gene >= args.min_cells

    def qc_usual() -> tuple[np.ndarray, np.ndarray]:
        genes_per_cell = X.getnnz(axis=1)
        counts = np.asarray(X.sum(axis=1)).ravel()
        keep_cells = (genes_per_cell >= args.min_genes) & (counts >= args.min_counts)
        keep_genes = np.bincount(X.indices, minlength=X.shape[1]) >= args.min_cells
        return keep_cells, keep_genes

    qc_how = ("pelma row thresholds, bincount" if kernels("get_count_at_least_threshold_csr")
              else "pelma.bincount, numpy")
    keep_cells, keep_genes = steps.run(
        "count genes and counts per cell, cells per gene; filters", qc_pelma, qc_how,
        ("numpy/scipy", qc_usual), check_equal("filters"),
    )
    print(f"      keeping {int(keep_cells.sum()):,} of {X.shape[0]:,} cells and "
          f"{int(keep_genes.sum()):,} of {X.shape[1]:,} genes")
    if keep_cells.sum() < MIN_CELLS or keep_genes.sum() < 2:
        sys.exit(f"demo: the filters keep {int(keep_cells.sum()):,} cells and {int(keep_genes.sum()):,} genes, "
                 f"too few to cluster (at least {MIN_CELLS} cells and 2 genes); "
                 "lower --min-genes, --min-counts or --min-cells")

    # 3. Subset
    cell_index = np.flatnonzero(keep_cells)
    gene_index = np.flatnonzero(keep_genes)
    if kernels("concatenate_dense", "concatenate_indptrs_int32", "parallel_subset_1d_native"):
        Xf = steps.run(
            "subset cells and genes", lambda: pelma.subset_csr(X, cell_index, gene_index, num_threads=threads),
            "pelma.subset_csr", ("scipy indexing", lambda: X[cell_index][:, gene_index]), check_equal("subset"),
        )
    else:
        Xf = steps.run("subset cells and genes", lambda: X[cell_index][:, gene_index], "scipy")
    truth = groups[cell_index] if groups is not None else None

    # 4. Normalise and log
    Xn = steps.run("normalise to 10,000 counts per cell and log", lambda: normalise_log(Xf), "numpy")

    # 5. Variable genes
    n = Xn.shape[0]

    def variance_pelma() -> tuple[np.ndarray, np.ndarray]:
        sums = pelma.bincount(Xn.indices, Xn.shape[1], weights=Xn.data, num_threads=threads)
        squares = pelma.bincount(Xn.indices, Xn.shape[1], weights=Xn.data * Xn.data, num_threads=threads)
        mean = sums.astype(np.float64) / n
        return mean, squares / n - mean * mean

    def variance_usual() -> tuple[np.ndarray, np.ndarray]:
        mean = np.asarray(Xn.mean(axis=0, dtype=np.float64)).ravel()
        return mean, np.asarray(Xn.multiply(Xn).mean(axis=0, dtype=np.float64)).ravel() - mean * mean

    mean, variance = steps.run(
        "mean and variance of every gene", variance_pelma, "pelma.bincount (weighted)",
        ("scipy.sparse mean", variance_usual), check_close("gene variance", rtol=1e-3),
    )
    top = np.sort(np.argsort(variance / np.maximum(mean, 1e-12))[-args.variable_genes:])

    # 6. Principal components
    components = steps.run(
        f"{args.components} principal components of {top.size} variable genes",
        lambda: principal_components(Xn[:, top].toarray(), args.components), "numpy",
    )

    # 7. Nearest neighbours and graph
    def neighbours() -> tuple[np.ndarray, np.ndarray, sp.csr_matrix]:
        distances, indices = nearest_neighbors(components, args.neighbors, threads)
        return distances, indices, knn_graph(distances, indices)

    distances, knn, graph = steps.run(f"{args.neighbors} nearest neighbours, weighted graph", neighbours,
                                      "faiss, scipy")

    # 8. Leiden, one resolution beside igraph
    one = steps.run(
        "Leiden at resolution 1.0", lambda: pelma.leiden(graph, 1.0, seed=0), "pelma.leiden",
        ("igraph (graph built, then Leiden)", lambda: igraph_leiden(graph, 1.0, 0)) if _has("igraph") else None,
    )

    # 9. Leiden, every resolution in parallel
    resolutions = np.asarray(args.resolutions, np.float32)
    sweep = steps.run(
        f"Leiden at {resolutions.size} resolutions, {threads} threads",
        lambda: pelma.leiden(graph, resolutions, neighbors=knn, min_cluster_size=10, seed=0, num_threads=threads),
        "pelma.leiden",
    )

    print()
    print(steps.table())
    print()
    print("resolution  clusters" + ("  adjusted Rand index vs known groups" if truth is not None else ""))
    best = 0
    scores = []
    for r, labels in enumerate(sweep):
        count = int(labels.max()) + 1
        line = f"{resolutions[r]:10.2f}  {count:8d}"
        if truth is not None:
            scores.append(adjusted_rand_index(labels, truth))
            line += f"  {scores[-1]:.3f}"
        print(line)
    if truth is not None:
        # The best agreement; among equals, the resolution nearest 1.
        best = max(range(len(scores)), key=lambda r: (round(scores[r], 3), -abs(float(resolutions[r]) - 1.0)))
        print(f"resolution 1.0 alone: {int(one.max()) + 1} clusters, ARI {adjusted_rand_index(one, truth):.3f}")
        if peers and _has("igraph"):
            theirs = igraph_leiden(graph, 1.0, 0)
            print(f"igraph at resolution 1.0: {int(theirs.max()) + 1} clusters, ARI "
                  f"{adjusted_rand_index(theirs, truth):.3f}")
    else:
        best = int(np.argmin(np.abs(resolutions - 1.0)))
    cells, coords, axis = embedding(components)
    counts = [int(labels.max()) + 1 for labels in sweep]
    plot(picture, coords, axis, sweep[best][cells], None if truth is None else truth[cells],
         f"pelma Leiden, resolution {resolutions[best]:g}", np.asarray(resolutions), counts, scores,
         components.shape[0])
    print(f"\npicture: {picture}")


def kernels(*names: str) -> bool:
    """Whether this build of parops has the kernels `names` (the demo uses numpy where it has not)."""
    import importlib

    parops = importlib.import_module(f"pelma.{pelma.level()}.parops")
    return all(hasattr(parops, name) for name in names)


def _has(module: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(module) is not None


if __name__ == "__main__":
    main()
