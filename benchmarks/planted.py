"""Planted-partition graphs for the clustering quality benchmark.

n cells in equal groups; every cell starts ``degree / 2`` undirected edges on
average (so the mean degree is about ``degree``): a fraction ``1 - noise`` of
them to a cell of its own group drawn uniformly, the rest to a cell drawn
uniformly from all cells ("noise edges").  Self-pairs are dropped, repeated
pairs kept once; every edge weighs 1.  With 50 groups and 30 % noise the
planted partition has modularity about 0.70 - 1/50 = 0.68 at resolution 1,
and it is the best partition there is only in expectation: a clustering must
find it from edges whose majority in any small neighbourhood is noise-free
but thin.

Defaults (the figures of benchmarks/RESULTS.md): 200,000 cells, 50 groups of
4,000, mean degree 20, noise 0.3, unit weights, seed 0 (the graph's seed;
the clustering seeds are separate).

``power_law_partition`` draws the same kind of graph with group sizes that
follow a power law (Zipf): group i of ``groups`` holds a share proportional to
(i + 1)^-``exponent`` of the cells (defaults: 200,000 cells, 100 groups,
exponent 1, so the largest group holds about 38,500 cells and the smallest
385), the harder case where small groups sit beside large ones.

    python benchmarks/planted.py            # statistics of the default graph
    python benchmarks/planted.py --power-law
"""

from __future__ import annotations

import argparse

import numpy as np
import scipy.sparse as sp

DEFAULTS = {"cells": 200_000, "groups": 50, "degree": 20.0, "noise": 0.3, "seed": 0}


def planted_partition(cells: int = DEFAULTS["cells"], groups: int = DEFAULTS["groups"],
                      degree: float = DEFAULTS["degree"], noise: float = DEFAULTS["noise"],
                      seed: int = DEFAULTS["seed"]) -> tuple[sp.csr_matrix, np.ndarray]:
    """(symmetric CSR graph, float32 unit weights, int32 indices; planted group of each cell)."""
    rng = np.random.default_rng(seed)
    truth = np.arange(cells) * groups // cells  # equal groups of consecutive cells
    size = cells // groups
    edges = int(round(cells * degree / 2))
    sources = rng.integers(0, cells, edges)
    inside = rng.random(edges) >= noise
    targets = np.where(inside, truth[sources] * size + rng.integers(0, size, edges), rng.integers(0, cells, edges))
    keep = sources != targets
    sources, targets = sources[keep], targets[keep]
    rows = np.concatenate([sources, targets])
    cols = np.concatenate([targets, sources])
    graph = sp.csr_matrix((np.ones(rows.size, np.float32), (rows, cols)), shape=(cells, cells))
    graph.sum_duplicates()
    graph.data[:] = 1.0
    graph.indices = graph.indices.astype(np.int32)
    graph.indptr = graph.indptr.astype(np.int32)
    return graph, truth


POWER_LAW = {"cells": 200_000, "groups": 100, "exponent": 1.0, "degree": 20.0, "noise": 0.3, "seed": 0}


def power_law_partition(cells: int = POWER_LAW["cells"], groups: int = POWER_LAW["groups"],
                        exponent: float = POWER_LAW["exponent"], degree: float = POWER_LAW["degree"],
                        noise: float = POWER_LAW["noise"], seed: int = POWER_LAW["seed"]
                        ) -> tuple[sp.csr_matrix, np.ndarray]:
    """(symmetric CSR graph, float32 unit weights, int32 indices; planted group of each cell), groups of
    power-law sizes (consecutive cells, largest first)."""
    rng = np.random.default_rng(seed)
    shares = (np.arange(groups) + 1.0) ** -exponent
    sizes = np.floor(cells * shares / shares.sum()).astype(np.int64)
    sizes[0] += cells - sizes.sum()
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    truth = np.repeat(np.arange(groups), sizes)
    edges = int(round(cells * degree / 2))
    sources = rng.integers(0, cells, edges)
    inside = rng.random(edges) >= noise
    group = truth[sources]
    targets = np.where(inside, starts[group] + (rng.random(edges) * sizes[group]).astype(np.int64),
                       rng.integers(0, cells, edges))
    keep = sources != targets
    sources, targets = sources[keep], targets[keep]
    rows = np.concatenate([sources, targets])
    cols = np.concatenate([targets, sources])
    graph = sp.csr_matrix((np.ones(rows.size, np.float32), (rows, cols)), shape=(cells, cells))
    graph.sum_duplicates()
    graph.data[:] = 1.0
    graph.indices = graph.indices.astype(np.int32)
    graph.indptr = graph.indptr.astype(np.int32)
    return graph, truth


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--power-law", action="store_true", help="groups of power-law sizes")
    for name, value in {**DEFAULTS, **POWER_LAW}.items():
        parser.add_argument(f"--{name}", type=type(value), default=None)
    args = parser.parse_args()
    chosen = POWER_LAW if args.power_law else DEFAULTS
    options = {name: value if getattr(args, name) is None else getattr(args, name) for name, value in chosen.items()}
    graph, truth = (power_law_partition if args.power_law else planted_partition)(**options)
    degrees = np.diff(graph.indptr)
    inside = truth[np.repeat(np.arange(graph.shape[0]), degrees)] == truth[graph.indices]
    print(f"{graph.shape[0]:,} cells, {graph.nnz // 2:,} edges, mean degree {degrees.mean():.2f}, "
          f"{inside.mean():.3f} of edges inside groups")


if __name__ == "__main__":
    main()
