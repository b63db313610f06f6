"""The demo's default data set: a synthetic single-cell count matrix with known
cell groups, written as a real ``.h5ad`` file by anndata.

Cells belong to ``groups`` groups of uneven sizes, arranged as lineages of
related subtypes: every lineage has strong marker genes of its own, every
subtype weaker markers on top.  Counts are negative binomial (gamma-Poisson)
around a gene's mean expression in the cell's group times the cell's library
size factor, so most entries are zero, as in droplet data; about 3% of the cells are
of low quality (very few counts) and a few genes are almost never seen, for the
quality filters to remove.

The file holds the matrix as a CSR group (``X/data`` float32 counts,
``X/indices``, ``X/indptr``), cell and gene names as variable-length string
datasets (``obs/_index``, ``var/_index``) and the known groups as the
categorical ``obs`` column ``group``.

It is generated once per (cells, genes, groups, seed) and cached under
``$XDG_CACHE_HOME/pelma`` (``~/.cache/pelma``); ``python
examples/demo_data.py --cells 20000`` writes one and prints its path.
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

VERSION = 3  # bump when the generator changes: cached files are keyed by it


def cache_dir() -> Path:
    root = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(root) / "pelma"


def default_path(cells: int, genes: int, groups: int, seed: int) -> Path:
    return cache_dir() / f"demo-v{VERSION}-{cells}cells-{genes}genes-{groups}groups-seed{seed}.h5ad"


def group_sizes(cells: int, groups: int, rng: np.random.Generator) -> np.ndarray:
    """Uneven group sizes summing to ``cells``: the largest about 10 times the smallest."""
    weights = np.exp(rng.uniform(0.0, np.log(10.0), groups))
    sizes = np.floor(weights / weights.sum() * cells).astype(np.int64)
    sizes[np.argmax(sizes)] += cells - sizes.sum()
    return sizes


def expression_means(genes: int, groups: int, rng: np.random.Generator) -> np.ndarray:
    """(groups, genes) mean counts per cell at library size factor 1."""
    base = np.exp(rng.normal(-2.6, 1.3, genes))  # most genes lowly expressed, a few high
    means = np.tile(base, (groups, 1))
    lineages = max(1, round(np.sqrt(groups)))
    lineage_of = np.arange(groups) % lineages
    order = rng.permutation(genes)
    strong, weak = 40, 40
    position = 0
    for lineage in range(lineages):
        markers = order[position : position + strong]
        position += strong
        fold = np.exp(rng.uniform(np.log(4), np.log(16), markers.size))
        members = lineage_of == lineage
        means[np.ix_(members, markers)] = np.maximum(base[markers], 0.5) * fold
    for group in range(groups):
        markers = order[position : position + weak]
        position = (position + weak) % genes
        fold = np.exp(rng.uniform(np.log(4), np.log(12), markers.size))
        means[group, markers] = np.maximum(means[group, markers], 0.5) * fold
    return means


def generate(cells: int = 100_000, genes: int = 2_000, groups: int = 20, seed: int = 0):
    """Returns (X as a CSR float32 matrix, group of each cell as int array)."""
    rng = np.random.default_rng(seed)
    sizes = group_sizes(cells, groups, rng)
    group_of_cell = rng.permutation(np.repeat(np.arange(groups), sizes))
    means = expression_means(genes, groups, rng).astype(np.float32)
    size_factor = np.exp(rng.normal(0.0, 0.35, cells)).astype(np.float32)
    # About 3% low-quality cells (broken cells, empty droplets): few counts,
    # for the quality filters to remove.
    size_factor[rng.random(cells) < 0.03] *= np.float32(0.05)
    dispersion = np.float32(2.0)
    parts = []
    step = 4096
    for start in range(0, cells, step):
        rows = slice(start, min(cells, start + step))
        mean = means[group_of_cell[rows]] * size_factor[rows, None]
        rate = rng.standard_gamma(dispersion, size=mean.shape, dtype=np.float32) * (mean / dispersion)
        counts = rng.poisson(rate).astype(np.float32)
        parts.append(sp.csr_matrix(counts))
    return sp.vstack(parts, format="csr"), group_of_cell


def write(path: Path, cells: int, genes: int, groups: int, seed: int) -> Path:
    import anndata
    import pandas as pd

    X, group_of_cell = generate(cells, genes, groups, seed)
    X.indices = X.indices.astype(np.int32)
    X.indptr = X.indptr.astype(np.int64 if X.nnz > 2**31 - 1 else np.int32)
    obs = pd.DataFrame(
        {"group": pd.Categorical.from_codes(group_of_cell, [f"group_{g:02d}" for g in range(groups)])},
        index=[f"cell_{i:07d}" for i in range(cells)],
    )
    var = pd.DataFrame(index=[f"gene_{j:05d}" for j in range(genes)])
    adata = anndata.AnnData(X=X, obs=obs, var=var)
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.h5ad")
    adata.write_h5ad(partial)
    partial.replace(path)  # a run stopped half-way never leaves a file that looks complete
    return path


def ensure(cells: int = 100_000, genes: int = 2_000, groups: int = 20, seed: int = 0, log=print) -> Path:
    """Path of the cached data set, generating it first when missing."""
    path = default_path(cells, genes, groups, seed)
    if not path.exists():
        log(f"generating the demo data set ({cells:,} cells x {genes:,} genes, {groups} groups) once: {path}")
        started = time.perf_counter()
        write(path, cells, genes, groups, seed)
        log(f"  written in {time.perf_counter() - started:.1f} s ({path.stat().st_size / 2**20:,.0f} MiB)")
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--groups", type=int, default=20)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    print(ensure(args.cells, args.genes, args.groups, args.seed))


if __name__ == "__main__":
    main()
