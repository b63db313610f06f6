"""A single-cell clustering pipeline whose heavy steps run on pelma.

    ./dev demo                      # the default data set: 100,000 cells x 2,000 genes, 20 known groups
    ./dev demo --cells 20000        # a smaller (or larger) default data set
    ./dev demo --file my.h5ad       # your own .h5ad (X sparse or dense, holding counts)
    ./dev demo --file my.h5ad --layer counts   # the counts in layers["counts"] (--raw: in raw.X)

Steps: read the matrix and the names; count genes and counts per cell and
cells per gene, and filter; subset; normalise and log; pick variable genes;
principal components; the k-nearest-neighbour graph (pelma.pp.neighbors:
exact, UMAP's connectivities); Leiden clustering at
resolution 1.0, then at several resolutions at once on every core.  Each pelma
step is timed beside the usual way of doing it (anndata, numpy, scipy,
scanpy or faiss, igraph); the clusters are compared with the known groups (adjusted Rand
index).  The picture, written next to the data, shows a UMAP (umap-learn) of
the principal components of up to 20,000 cells (the first two components when
umap-learn is missing), coloured by the clusters at resolution 1.0 and, beside
them, by the known groups with their names in a legend; and the resolution
sweep (clusters and adjusted Rand index per resolution).

The matrix must hold counts (non-negative whole numbers): a file whose X is
scaled or log-transformed stops with one line naming the layer or raw matrix
that holds counts, if any.  A path that is no readable .h5ad file stops with
one line too.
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


class InputError(Exception):
    """A file or option the demo cannot use; main prints it as one line."""


def known_groups(adata: Any, key: str) -> tuple[np.ndarray, list[str]] | None:
    """The obs column `key` as integer group codes (-1 for missing) and the
    groups' names, or None."""
    if key not in adata.obs:
        return None
    column = adata.obs[key]
    if hasattr(column, "cat"):
        return column.cat.codes.to_numpy().astype(np.int64), [str(c) for c in column.cat.categories]
    names, codes = np.unique(column.astype(str).to_numpy(), return_inverse=True)
    return codes.astype(np.int64), [str(n) for n in names]


def group_columns(adata: Any) -> list[str]:
    """The categorical obs columns: candidates for --group-key."""
    return [name for name in adata.obs.columns if hasattr(adata.obs[name], "cat")]


def matrix_name(layer: str | None, raw: bool) -> str:
    return f'layers["{layer}"]' if layer is not None else "raw.X" if raw else "X"


def check_input(path: Path, layer: str | None, raw: bool) -> None:
    """Raises InputError, with the line to print, when `path` is no .h5ad
    file holding the matrix asked for."""
    import h5py  # type: ignore[import-untyped]

    if not path.exists():
        raise InputError(f"{path}: no such file")
    if path.is_dir():
        raise InputError(f"{path} is a directory, not an .h5ad file")
    try:
        is_hdf5 = h5py.is_hdf5(path)
    except OSError as e:
        raise InputError(f"{path}: cannot be read ({e.strerror or e})") from None
    if not is_hdf5:
        raise InputError(f"{path} is not an HDF5 file (an .h5ad file is one)")
    try:
        with h5py.File(path, "r") as f:
            if not ("obs" in f and "var" in f):
                raise InputError(f"{path} is not an .h5ad file: it has no obs and var")
            layers = sorted(f["layers"]) if isinstance(f.get("layers"), h5py.Group) else []
            found = {"X": "X" in f, "raw.X": "raw/X" in f or "raw.X" in f}
            found.update({f'layers["{name}"]': True for name in layers})
    except OSError as e:
        raise InputError(f"{path}: cannot be opened as an HDF5 file ({e})") from None
    wanted = matrix_name(layer, raw)
    if not found.get(wanted, False):
        others = [name for name, there in found.items() if there]
        raise InputError(f"{path} holds no {wanted} matrix to cluster"
                         + (f"; it has {', '.join(f'{name} ({pick(name)})' for name in others)}" if others else ""))


def pick(name: str) -> str:
    """The command-line option that points the demo at the matrix `name`."""
    if name == "X":
        return "neither --layer nor --raw"
    return "--raw" if name == "raw.X" else "--layer " + name.removeprefix('layers["').removesuffix('"]')


def chosen_matrix(adata: Any, layer: str | None, raw: bool) -> Any:
    """The matrix the demo clusters (cells in rows)."""
    if layer is not None:
        return adata.layers[layer]
    return adata.raw.X if raw else adata.X


COUNTS_CHECKED = 1 << 22  # entries checked at a time: the check's temporary arrays stay small


def counts_problem(matrix: Any) -> str | None:
    """What keeps `matrix` (stored entries of a sparse one) from being counts,
    or None: negative values, or values that are not whole numbers."""
    values = matrix.data if sp.issparse(matrix) else np.asarray(matrix).reshape(-1)
    if values.dtype.kind == "b" or values.dtype.kind == "u":
        return None
    if values.dtype.kind not in "if":
        return f"values of type {values.dtype}"
    for start in range(0, values.size, COUNTS_CHECKED):
        part = values[start:start + COUNTS_CHECKED]
        if values.dtype.kind == "f" and not np.all(np.isfinite(part)):
            return "values that are not finite"
        if part.size and part.min() < 0:
            return "negative values: scaled data?"
        if values.dtype.kind == "f" and not np.array_equal(part, np.rint(part)):
            return "values that are not whole numbers: normalised or log data?"
    return None


def counts_hint(adata: Any, wanted: str) -> str:
    """Where the counts are, when `wanted` holds none: every layer and raw.X checked."""
    holding, not_holding = [], []
    candidates = [("X", adata.X)] + [(f'layers["{k}"]', v) for k, v in adata.layers.items() if k is not None]
    if adata.raw is not None:
        candidates.append(("raw.X", adata.raw.X))
    for name, matrix in candidates:
        if name == wanted or matrix is None:
            continue
        problem = counts_problem(matrix)
        (holding if problem is None else not_holding).append(name if problem is None else f"{name} ({problem})")
    if holding:
        return "the counts are in " + ", ".join(f"{name}: run with {pick(name)}" for name in holding)
    text = "point the demo at the counts with --layer NAME (layers[NAME]) or --raw (raw.X)"
    return text + (f"; these hold none either: {', '.join(not_holding)}" if not_holding
                   else "; this file has no other matrix")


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
    lists = max(1, min(1024, int(np.sqrt(n)), n // 39))  # faiss wants 39 training points per list
    quantizer = faiss.IndexFlatL2(dims)
    index = faiss.IndexIVFFlat(quantizer, dims, lists)
    rng = np.random.default_rng(0)
    index.train(points[rng.choice(n, min(n, 40 * lists), replace=False)])
    index.add(points)
    index.nprobe = min(lists, 12)
    distances, indices = index.search(points, k + 1)
    return np.sqrt(np.maximum(distances, 0)), indices


def neighbour_graph_pelma(points: np.ndarray, k: int, threads: int) -> tuple[np.ndarray, np.ndarray, sp.csr_matrix]:
    """(distances, indices, connectivities) of pelma.pp.neighbors with k
    neighbours besides the cell: tables with the cell itself in column 0."""
    import anndata  # type: ignore[import-untyped]

    adata = anndata.AnnData(shape=(points.shape[0], 0))
    adata.obsm["X_pca"] = np.ascontiguousarray(points, dtype=np.float32)
    pelma.pp.neighbors(adata, k + 1, use_rep="X_pca", num_threads=threads)
    return neighbour_tables(adata, k)


def neighbour_graph_scanpy(points: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray, sp.csr_matrix]:
    """The same from scanpy.pp.neighbors."""
    import warnings

    import anndata
    import scanpy as sc  # type: ignore[import-untyped]

    adata = anndata.AnnData(shape=(points.shape[0], 0))
    adata.obsm["X_pca"] = np.ascontiguousarray(points, dtype=np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.pp.neighbors(adata, k + 1, use_rep="X_pca")
    return neighbour_tables(adata, k)


def neighbour_tables(adata: Any, k: int) -> tuple[np.ndarray, np.ndarray, sp.csr_matrix]:
    """The k nearest other cells of obsp["distances"] (scanpy's approximate
    search stores a few more per cell, and the cell itself) and their
    distances, with the cell itself first, and obsp["connectivities"]."""
    d = sp.csr_matrix(adata.obsp["distances"])
    n = d.shape[0]
    m = d.nnz // n  # entries per row: the same for every row
    values, columns = d.data.reshape(n, m).astype(np.float64), d.indices.reshape(n, m)
    values[columns == np.arange(n)[:, None]] = np.inf
    order = np.argsort(values, axis=1, kind="stable")[:, :k]
    values, columns = np.take_along_axis(values, order, 1), np.take_along_axis(columns, order, 1)
    distances = np.hstack([np.zeros((n, 1), np.float32), values.astype(np.float32)])
    indices = np.hstack([np.arange(n)[:, None], columns]).astype(np.int64)
    return distances, indices, sp.csr_matrix(adata.obsp["connectivities"])


def check_recall(name: str, at_least: float = 0.9) -> Callable[[Any, Any], None]:
    """The usual way's neighbours (approximate) are mostly pelma's exact ones."""
    def check(ours: Any, theirs: Any) -> None:
        mine, yours = ours[1][:, 1:], theirs[1][:, 1:]
        found = sum(np.intersect1d(a, b).size for a, b in zip(mine, yours))
        if found < at_least * mine.size:
            raise AssertionError(f"{name}: the usual way finds {found / mine.size:.1%} of pelma's exact neighbours")

    return check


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
    """Adjusted Rand index of two labellings (contingency table counted by
    pelma.bincount), over the cells with a known group (truth -1: none)."""
    known = np.asarray(truth) >= 0
    labels = np.asarray(labels, np.int64)[known]
    truth = np.asarray(truth, np.int64)[known]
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


def matched_colours(clusters: np.ndarray, groups: np.ndarray | None,
                    num_groups: int) -> tuple[np.ndarray, np.ndarray | None]:
    """Colour tables for clusters and groups (codes below `num_groups`, -1 for
    none): group g gets colour g, and each cluster, largest first, the colour of
    the group most of its cells belong to unless a larger cluster took it
    already (then a colour of its own)."""
    num_clusters = int(clusters.max()) + 1
    if groups is None:
        return palette(num_clusters), None
    colours = palette(num_groups + num_clusters)
    known = groups >= 0
    table = pelma.bincount(clusters[known].astype(np.int64) * num_groups + groups[known], num_clusters * num_groups)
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


NO_GROUP = (0.75, 0.75, 0.75, 1.0)  # cells without a known group
LEGEND_ROWS = 40  # groups named in the legend at most


def plot(path: Path, coords: np.ndarray, axis: str, clusters: np.ndarray, resolution: float,
         groups: tuple[np.ndarray, list[str], str] | None, resolutions: np.ndarray, counts: list[int],
         scores: list[float], total: int) -> None:
    """The embedded cells coloured by cluster, beside the known groups
    (`groups`: codes, names, obs column; the names in a legend), each labelled
    by its number at its centre; and the sweep: clusters and ARI per
    resolution, the one drawn marked."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.lines
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    codes, names, key = groups if groups is not None else (None, [], "")
    cluster_colours, group_colours = matched_colours(clusters, codes, len(names))
    shown = f"{resolution:.3g}" + ("" if "." in f"{resolution:.3g}" else ".0")
    panels = [(cluster_colours[clusters], clusters,
               f"pelma Leiden, resolution {shown}: {int(clusters.max()) + 1} clusters")]
    present: list[int] = []
    if codes is not None and group_colours is not None:
        present = [int(g) for g in np.unique(codes) if g >= 0]
        colours = np.where((codes >= 0)[:, None], group_colours[np.maximum(codes, 0)], NO_GROUP)
        panels.append((colours, codes, f"known groups ({len(present)}, obs column {key!r})"))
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
    if present and group_colours is not None:
        def entry(colour: Any, label: str) -> Any:
            return matplotlib.lines.Line2D([], [], marker="o", linestyle="", markersize=6, color=colour, label=label)

        handles = [entry(group_colours[g], f"{g}  {names[g]}") for g in present[:LEGEND_ROWS]]
        if len(present) > LEGEND_ROWS:
            handles.append(entry("none", f"... and {len(present) - LEGEND_ROWS} more"))
        if np.any(codes < 0):
            handles.append(entry(NO_GROUP, "no known group"))
        longest = max(len(h.get_label()) for h in handles)
        axes[1].legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.06), frameon=False,
                       fontsize=8, ncol=4 if longest <= 12 else 3 if longest <= 20 else 2, columnspacing=1.2,
                       handletextpad=0.3)
    sweep = axes[-1]
    sweep.plot(resolutions, counts, "o-", color="tab:blue")
    sweep.axvline(resolution, color="grey", linestyle=":", linewidth=1)
    sweep.set_xlabel(f"resolution (dotted: {shown}, the one drawn)")
    sweep.set_ylabel("clusters", color="tab:blue")
    sweep.yaxis.set_major_locator(matplotlib.ticker.MaxNLocator(integer=True))
    sweep.set_title("the resolution sweep", fontsize=10)
    if scores:
        ari = sweep.twinx()
        ari.plot(resolutions, scores, "s--", color="tab:red")
        ari.set_ylabel("adjusted Rand index vs known groups", color="tab:red")
        ari.set_ylim(0, 1.02)
    cells = f"{len(clusters):,} cells" + (f" (a random subsample of {total:,})" if len(clusters) < total else "")
    fig.suptitle(f"{cells} on a 2-D {axis} embedding of the principal components"
                 + ("; a cluster takes the colour of the group most of its cells come from" if groups is not None
                    else ""), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110, bbox_inches="tight")  # the legend below the panels included
    plt.close(fig)


# --------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=100_000, help="cells of the default data set (default 100,000)")
    parser.add_argument("--genes", type=int, default=2_000, help="genes of the default data set (default 2,000)")
    parser.add_argument("--groups", type=int, default=20, help="known groups of the default data set (default 20)")
    parser.add_argument("--file", type=Path, help="an .h5ad file (X sparse or dense), instead of the default")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--layer", metavar="NAME", help='cluster the counts in layers[NAME] instead of X')
    where.add_argument("--raw", action="store_true", help="cluster the counts in raw.X instead of X")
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

    try:
        run(args)
    except InputError as e:
        sys.exit(f"demo: {e}")


def run(args: argparse.Namespace) -> None:
    # One piece: the pipeline's steps in the order the demo prints them, each a few lines around a call that
    # lives elsewhere; split, the reader would have to jump between functions to follow one run.
    wanted = matrix_name(args.layer, args.raw)
    if args.file is not None:
        check_input(args.file, args.layer, args.raw)
    picture = args.out or (None if args.file is None else Path(str(args.file.with_suffix("")) + ".pelma.png"))
    if picture is not None and (picture.is_dir() or not picture.parent.is_dir()):
        raise InputError(f"cannot write the picture to {picture}: "
                         + ("it is a directory" if picture.is_dir() else f"no directory {picture.parent}"))
    threads = args.threads or pelma.default_threads()
    pelma.set_level(None)
    print(f"pelma {pelma.__version__}, level {pelma.level()}, {threads} threads, numpy {np.__version__}")
    if args.file is None:
        path = demo_data.ensure(args.cells, args.genes, args.groups)
        picture = picture or path.with_suffix(".png")
    else:
        path = args.file
    assert picture is not None
    print(f"data: {path}" + ("" if wanted == "X" else f", the counts of {wanted}"))
    peers = not args.no_peers
    steps = Steps(peers, total=9)

    # 1. Read.  Both readers build the AnnData object with anndata and h5py:
    # imported here, untimed (about 0.5 s), instead of inside the first read;
    # and both read the file from the page cache.
    import anndata  # noqa: F401
    import h5py  # type: ignore[import-untyped]  # noqa: F401

    cache_file(path)

    def read_pelma() -> Any:
        return pelma.read_h5ad(path, num_threads=threads)  # an anndata.AnnData, like anndata.read_h5ad's

    def check_read(mine: Any, adata: Any) -> None:
        ours, theirs = chosen_matrix(mine, args.layer, args.raw), chosen_matrix(adata, args.layer, args.raw)
        if sp.issparse(theirs):
            same = type(ours) is type(theirs) and ours.shape == theirs.shape and (ours != theirs).nnz == 0
        else:
            same = np.array_equal(ours, theirs)
        if not (same and mine.obs.equals(adata.obs) and mine.var.equals(adata.var)
                and list(mine.obs_names) == list(adata.obs_names)):
            raise AssertionError("read: pelma and anndata disagree")

    try:
        adata = steps.run(
            "read matrix and names", read_pelma, "pelma.read_h5ad",
            ("anndata.read_h5ad", lambda: read_anndata(path)), check_read, heat_bytes=path.stat().st_size,
        )
    except (OSError, ValueError, KeyError, TypeError) as e:  # a damaged file, or one anndata cannot read
        print(flush=True)
        raise InputError(f"{path} cannot be read as an .h5ad file: {type(e).__name__}: {e}") from None
    matrix = chosen_matrix(adata, args.layer, args.raw)
    if matrix is None:
        raise InputError(f"{path} holds no {wanted} matrix to cluster")
    X: sp.csr_matrix = sp.csr_matrix(matrix)  # dense and CSC matrices too
    problem = counts_problem(X)
    if problem is not None:
        raise InputError(f"{wanted} of {path} holds no counts ({problem}); {counts_hint(adata, wanted)}")
    known = known_groups(adata, args.group_key)
    groups = None if known is None else known[0]
    print(f"      {X.shape[0]:,} cells x {X.shape[1]:,} genes, {X.nnz:,} stored counts"
          + (f", {len(known[1])} known groups ({args.group_key})" if known is not None else ""))
    if known is None and args.file is not None:
        columns = group_columns(adata)
        print(f"      no known groups: obs has no column {args.group_key!r} (--group-key NAME picks one"
              + (f"; categorical columns: {', '.join(columns)})" if columns else ")"))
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

    # 7. Nearest neighbours and graph: pelma's exact search and UMAP's
    # connectivities, beside scanpy's neighbours step when scanpy is
    # installed, else faiss's search and a Gaussian kernel.
    def neighbours_pelma() -> tuple[np.ndarray, np.ndarray, sp.csr_matrix]:
        return neighbour_graph_pelma(components, args.neighbors, threads)

    def neighbours_usual() -> tuple[np.ndarray, np.ndarray, sp.csr_matrix]:
        if _has("scanpy"):
            return neighbour_graph_scanpy(components, args.neighbors)
        distances, indices = nearest_neighbors(components, args.neighbors, threads)
        return distances, indices, knn_graph(distances, indices)

    usual = "scanpy.pp.neighbors" if _has("scanpy") else "faiss, scipy"
    distances, knn, graph = steps.run(
        f"{args.neighbors} nearest neighbours, weighted graph", neighbours_pelma, "pelma.pp.neighbors (exact)",
        (usual, neighbours_usual) if _has("scanpy") or _has("faiss") else None, check_recall("neighbours"),
    )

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
    scores = []
    for r, labels in enumerate(sweep):
        count = int(labels.max()) + 1
        line = f"{resolutions[r]:10.2f}  {count:8d}"
        if truth is not None:
            scores.append(adjusted_rand_index(labels, truth))
            line += f"  {scores[-1]:.3f}"
        print(line)
    # The headline, and the clusters the picture draws: step 8's single resolution.
    print(f"resolution 1.0 alone (drawn in the picture): {int(one.max()) + 1} clusters"
          + (f", ARI {adjusted_rand_index(one, truth):.3f}" if truth is not None else ""))
    if truth is not None and peers and _has("igraph"):
        theirs = igraph_leiden(graph, 1.0, 0)
        print(f"igraph at resolution 1.0: {int(theirs.max()) + 1} clusters, ARI "
              f"{adjusted_rand_index(theirs, truth):.3f}")
    cells, coords, axis = embedding(components)
    counts = [int(labels.max()) + 1 for labels in sweep]
    try:
        drawn_groups = None if truth is None or known is None else (truth[cells], known[1], args.group_key)
        plot(picture, coords, axis, one[cells], 1.0, drawn_groups, np.asarray(resolutions), counts, scores,
             components.shape[0])
    except OSError as e:
        raise InputError(f"cannot write the picture to {picture}: {e.strerror or e}") from None
    print(f"\npicture: {picture}")
    print(f"         a {axis} of the cells coloured by the clusters at resolution 1.0"
          + (", beside the known groups" if truth is not None else "") + "; the resolution sweep")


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
