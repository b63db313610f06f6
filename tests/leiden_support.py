"""Graphs and reference computations shared by the leiden tests."""
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

UINT32_MAX = 2**32 - 1

# The seeded generator node orders are drawn with (PCG32, XSH-RR output, one fixed stream).
PCG_MULTIPLIER = 6364136223846793005
PCG_INCREMENT = 1442695040888963407
MASK64 = 2**64 - 1


def pcg_srand(seed):
    return (seed * PCG_MULTIPLIER + PCG_INCREMENT * PCG_MULTIPLIER + PCG_INCREMENT) & MASK64


def pcg_rand(state):
    """Next 32-bit output; state is anything holding the 64-bit state at [0]."""
    old = state[0]
    state[0] = (old * PCG_MULTIPLIER + PCG_INCREMENT) & MASK64
    x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
    r = old >> 59
    return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF


def pcg_randint(bound, state):
    """Uniform in [0, bound) by multiply-and-reject."""
    m = pcg_rand(state) * bound
    if m & 0xFFFFFFFF < bound:
        threshold = ((2**32 - bound) & 0xFFFFFFFF) % bound
        while m & 0xFFFFFFFF < threshold:
            m = pcg_rand(state) * bound
    return m >> 32


def level0_node_order(num_cells, seed):
    """The visiting order of the first level: an inside-out shuffle drawn from the seed."""
    state = [pcg_srand(seed)]
    order = [0] * num_cells
    for i in range(num_cells):
        j = pcg_randint(i + 1, state)
        order[i] = order[j]
        order[j] = i
    return order


@dataclass
class Graph:
    """A symmetric weighted graph as the CSR triple leiden takes."""

    data: np.ndarray
    indices: np.ndarray
    indptr: np.ndarray

    @property
    def num_cells(self):
        return len(self.indptr) - 1

    def with_index(self, dtype):
        """The same graph with indices/indptr of another integer type (fresh, writable copies)."""
        return Graph(self.data.copy(), self.indices.astype(dtype), self.indptr.astype(dtype))

    def matrix(self):
        n = self.num_cells
        return sp.csr_matrix((self.data.astype(np.float64), self.indices, self.indptr), shape=(n, n))


def graph_from_matrix(matrix, index_dtype=np.int32):
    matrix = sp.csr_matrix(matrix)
    matrix.sum_duplicates()
    matrix.sort_indices()
    return Graph(np.ascontiguousarray(matrix.data, dtype=np.float32).copy(),
                 np.ascontiguousarray(matrix.indices, dtype=index_dtype).copy(),
                 np.ascontiguousarray(matrix.indptr, dtype=index_dtype).copy())


def graph_from_edges(num_cells, edges, weights=1.0, index_dtype=np.int32):
    """Undirected edges (u, v), u != v, each listed once; weights per edge or one for all."""
    edges = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    assert not np.any(edges[:, 0] == edges[:, 1]), "no self-loops"
    w = np.broadcast_to(np.asarray(weights, dtype=np.float32), (len(edges),))
    rows = np.concatenate([edges[:, 0], edges[:, 1]])
    cols = np.concatenate([edges[:, 1], edges[:, 0]])
    matrix = sp.coo_matrix((np.concatenate([w, w]), (rows, cols)), shape=(num_cells, num_cells))
    return graph_from_matrix(matrix, index_dtype)


def clique_edges(first, size):
    return [(first + i, first + j) for i in range(size) for j in range(i + 1, size)]


def star_edges(center, leaves):
    return [(center, leaf) for leaf in leaves]


def cluster(module, graph, *, neighbors=None, resolution=1.0, min_cluster_size=1, seed=0, verbose=False):
    """Runs leiden; returns (labels, result tuple)."""
    labels = np.full(graph.num_cells, UINT32_MAX, dtype=np.uint32)
    result = module.leiden(graph.data, graph.indices, graph.indptr, neighbors, labels, resolution,
                           min_cluster_size, seed, verbose)
    return labels, result


def partition_of(labels):
    """The partition as a set of frozensets of cells (labels' values ignored)."""
    groups = {}
    for cell, label in enumerate(np.asarray(labels).tolist()):
        groups.setdefault(label, set()).add(cell)
    return {frozenset(g) for g in groups.values()}


def modularity(graph, labels, resolution=1.0):
    """Modularity of a partition of a symmetric graph (configuration null model)."""
    matrix = graph.matrix().tocoo()
    labels = np.asarray(labels, dtype=np.int64)
    two_m = matrix.data.sum()
    inside = matrix.data[labels[matrix.row] == labels[matrix.col]].sum()
    degrees = np.bincount(matrix.row, weights=matrix.data, minlength=graph.num_cells)
    community_degrees = np.bincount(labels, weights=degrees)
    return inside / two_m - resolution * np.sum((community_degrees / two_m) ** 2)


def planted_partition(sizes, degree_in, degree_out, seed, index_dtype=np.int32):
    """Groups of the given sizes; each cell draws about degree_in partners in its group and
    degree_out outside; weights in [0.5, 1.5]. Returns (graph, planted labels)."""
    rng = np.random.default_rng(seed)
    sizes = np.asarray(sizes)
    n = int(sizes.sum())
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    truth = np.repeat(np.arange(len(sizes)), sizes)
    cells = np.arange(n)
    rows_in = np.repeat(cells, degree_in)
    cols_in = starts[truth[rows_in]] + rng.integers(0, sizes[truth[rows_in]])
    rows_out = np.repeat(cells, degree_out)
    cols_out = rng.integers(0, n, size=len(rows_out))
    rows = np.concatenate([rows_in, rows_out])
    cols = np.concatenate([cols_in, cols_out])
    keep = rows != cols
    rows, cols = rows[keep], cols[keep]
    weights = rng.uniform(0.5, 1.5, size=len(rows)).astype(np.float32)
    directed = sp.coo_matrix((weights, (rows, cols)), shape=(n, n)).tocsr()
    directed.sum_duplicates()
    return graph_from_matrix(directed.maximum(directed.T), index_dtype), truth


def gaussian_mixture_knn(num_cells, num_centers, dims, k, seed, spread=0.35, index_dtype=np.int32):
    """A symmetrised k-nearest-neighbour graph (Gaussian kernel weights) of points drawn from a
    Gaussian mixture. Returns (graph, neighbors table without the cell itself, mixture labels)."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(num_centers, dims))
    truth = rng.integers(0, num_centers, size=num_cells)
    points = centers[truth] + spread * rng.normal(size=(num_cells, dims))
    distances, neighbors = cKDTree(points).query(points, k=k + 1)
    assert np.all(neighbors[:, 0] == np.arange(num_cells))
    distances, neighbors = distances[:, 1:], neighbors[:, 1:]
    sigma = np.median(distances)
    weights = np.exp(-((distances / sigma) ** 2)).astype(np.float32)
    rows = np.repeat(np.arange(num_cells), k)
    directed = sp.coo_matrix((weights.ravel(), (rows, neighbors.ravel())), shape=(num_cells, num_cells)).tocsr()
    graph = graph_from_matrix(directed.maximum(directed.T), index_dtype)
    return graph, np.ascontiguousarray(neighbors, dtype=np.uint32), truth


class Stopped:
    """Expected outcome of a labelling stopped by a bad neighbour entry."""

    def __init__(self, cell, flag):
        self.cell, self.flag = cell, flag


def expected_final_labels(raw, neighbors, min_cluster_size):
    """Labels after the minimum-cluster-size rule, computed from the raw cluster labels (the
    labels a run with min_cluster_size 0 returns). Returns (labels, num_final, stop) where stop is
    None, a Stopped, or an exception type with the failing cell (TypeError, None) / (ValueError, i)."""
    raw = np.asarray(raw, dtype=np.int64)
    n = len(raw)
    sizes = np.bincount(raw, minlength=n)
    kept = sizes >= min_cluster_size
    number = np.cumsum(kept) - 1
    num_final = int(kept.sum())
    labels = np.full(n, -1, dtype=np.int64)
    for i in range(n):
        if kept[raw[i]]:
            labels[i] = number[raw[i]]
            continue
        if neighbors is None:
            return labels, num_final, (TypeError, None)
        for b in np.asarray(neighbors[i]).tolist():
            if b >= n:
                return labels, num_final, Stopped(i, "too_large")
            if b == i:
                return labels, num_final, Stopped(i, "self_neighbors")
            if b < i:  # already numbered, always within a kept cluster
                labels[i] = labels[b]
                break
            if kept[raw[b]]:
                labels[i] = number[raw[b]]
                break
        else:
            return labels, num_final, (ValueError, i)
    return labels, num_final, None



def looping_graph(index_dtype=np.int32):
    """A 42-cell asymmetric graph (about four out-edges per cell, integer weights, as a directed
    kNN graph passed without symmetrising looks) on which a run at resolution 1.5 with seed 200
    and min_cluster_size 0 once never ended: from the fifth level on, five aggregate nodes change
    communities back and forth at every level and never merge. Returns (graph, resolution, seed)."""
    indptr = [0, 3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51, 55, 59, 63, 66, 70, 73, 77, 81, 85, 88,
              92, 96, 100, 104, 108, 112, 116, 119, 123, 127, 130, 134, 138, 142, 146, 150, 154, 157, 161]
    indices = [3, 36, 38, 14, 33, 38, 40, 18, 21, 33, 37, 13, 17, 20, 36, 2, 7, 12, 20, 21, 22, 31, 39, 2,
               12, 27, 31, 2, 9, 20, 27, 2, 4, 30, 37, 3, 33, 36, 37, 5, 18, 31, 41, 17, 35, 37, 39, 0, 1,
               24, 41, 3, 16, 22, 41, 0, 7, 10, 15, 1, 2, 6, 23, 23, 32, 40, 11, 22, 35, 40, 4, 13, 32, 1,
               2, 27, 37, 16, 29, 32, 37, 6, 18, 22, 26, 5, 31, 36, 7, 13, 33, 40, 4, 17, 22, 32, 9, 31, 33,
               41, 11, 27, 28, 40, 18, 37, 38, 41, 2, 15, 31, 37, 5, 9, 19, 27, 6, 7, 10, 7, 12, 22, 39, 10,
               24, 26, 33, 14, 15, 26, 12, 21, 32, 33, 18, 21, 27, 34, 5, 17, 35, 41, 5, 8, 13, 20, 10, 20,
               34, 35, 32, 34, 35, 37, 4, 15, 34, 3, 13, 28, 32]
    weights = [5, 5, 2, 6, 9, 2, 3, 5, 2, 4, 7, 3, 7, 5, 6, 5, 3, 1, 7, 9, 6, 6, 9, 5, 4, 6, 3, 8, 9, 3, 4,
               5, 8, 8, 2, 6, 9, 3, 6, 8, 3, 2, 5, 5, 1, 4, 7, 2, 6, 7, 9, 3, 6, 7, 3, 3, 1, 7, 6, 1, 7, 6,
               9, 2, 15, 8, 9, 4, 2, 2, 9, 7, 3, 5, 6, 3, 6, 5, 5, 1, 4, 9, 5, 1, 6, 9, 2, 6, 8, 2, 9, 2, 2,
               2, 3, 7, 2, 7, 1, 3, 2, 9, 7, 8, 9, 7, 1, 5, 6, 1, 5, 8, 9, 8, 7, 8, 9, 7, 6, 8, 2, 3, 4, 3,
               9, 6, 5, 4, 2, 10, 6, 3, 4, 6, 3, 2, 3, 7, 7, 3, 9, 7, 5, 8, 4, 9, 6, 8, 8, 5, 1, 5, 3, 4, 5,
               9, 3, 5, 1, 6, 9]
    graph = Graph(np.array(weights, np.float32), np.array(indices, index_dtype), np.array(indptr, index_dtype))
    return graph, 1.5, 200


def queue_cycling_graph(index_dtype=np.int32):
    """A 42-cell asymmetric graph like looping_graph, on which a run at resolution 1.75 with seed 72
    and min_cluster_size 0 once never ended: the queue phase of its sixth level returns to a state
    it has been in and goes round forever. Returns (graph, resolution, seed)."""
    indptr = [0, 4, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 50, 54, 58, 62, 66, 69, 72, 76, 80, 84, 88,
              92, 96, 100, 104, 108, 112, 114, 118, 122, 126, 130, 134, 138, 142, 146, 150, 154, 158, 162]
    indices = [4, 5, 18, 28, 7, 21, 40, 18, 33, 37, 38, 0, 8, 26, 37, 3, 11, 16, 35, 7, 30, 39, 41, 5, 17,
               25, 31, 26, 28, 34, 37, 0, 5, 30, 37, 0, 1, 31, 34, 3, 20, 30, 40, 0, 13, 22, 23, 6, 36, 40,
               0, 8, 21, 39, 12, 16, 22, 32, 0, 6, 32, 38, 12, 21, 26, 35, 3, 30, 32, 6, 12, 31, 1, 15, 34,
               41, 1, 8, 10, 12, 13, 24, 31, 33, 4, 8, 14, 18, 6, 24, 25, 28, 0, 7, 16, 39, 8, 20, 29, 41,
               9, 25, 38, 41, 15, 17, 24, 36, 3, 14, 17, 29, 26, 33, 8, 9, 18, 33, 11, 19, 26, 40, 11, 14,
               24, 29, 11, 26, 40, 41, 7, 16, 30, 37, 3, 7, 18, 39, 20, 22, 23, 27, 5, 25, 27, 34, 9, 12,
               19, 31, 4, 10, 35, 38, 6, 11, 37, 38, 5, 8, 22, 24]
    weights = [8, 4, 3, 5, 9, 6, 5, 1, 9, 6, 2, 1, 4, 4, 1, 8, 3, 8, 1, 3, 2, 7, 6, 5, 3, 3, 1, 8, 7, 2, 4,
               8, 7, 2, 6, 7, 5, 5, 1, 6, 3, 5, 2, 4, 5, 2, 1, 7, 7, 13, 7, 4, 3, 8, 3, 3, 3, 1, 2, 1, 4, 4,
               2, 8, 8, 1, 14, 7, 3, 8, 5, 6, 1, 8, 8, 9, 4, 3, 7, 5, 8, 6, 2, 9, 2, 1, 6, 7, 4, 4, 1, 4, 1,
               5, 2, 1, 1, 4, 2, 7, 3, 6, 7, 9, 8, 7, 9, 6, 6, 3, 9, 2, 7, 9, 3, 6, 5, 5, 5, 6, 8, 8, 4, 4,
               7, 8, 6, 4, 3, 7, 6, 8, 5, 3, 1, 1, 9, 3, 4, 3, 1, 5, 5, 2, 6, 9, 7, 5, 7, 2, 5, 6, 8, 1, 2,
               5, 8, 4, 9, 4, 7, 7]
    graph = Graph(np.array(weights, np.float32), np.array(indices, index_dtype), np.array(indptr, index_dtype))
    return graph, 1.75, 72


def disjoint_copies(graph, copies):
    """`copies` disjoint copies of a graph, cell c of copy j numbered j * num_cells + c. At
    `copies` times a resolution, each copy sees the gains it would see alone (the resolution is
    divided by the total weight)."""
    n = graph.num_cells
    rows = np.repeat(np.arange(n), np.diff(graph.indptr))
    offsets = np.repeat(np.arange(copies) * n, len(rows))
    data = np.tile(graph.data, copies)
    indices = (np.tile(graph.indices.astype(np.int64), copies) + offsets).astype(graph.indices.dtype)
    indptr = np.concatenate([[0], np.cumsum(np.tile(np.diff(graph.indptr), copies))]).astype(graph.indptr.dtype)
    assert np.array_equal(np.tile(rows, copies) + offsets, np.repeat(np.arange(n * copies), np.diff(indptr)))
    return Graph(data, indices, indptr)


def small_clusters_graph(index_dtype=np.int32):
    """Clusters A = 0..4, {5}, B = 6..10, {11}, {12, 13}: with min_cluster_size 3,
    cells 5, 11, 12 and 13 must borrow a neighbour's label."""
    edges = clique_edges(0, 5) + clique_edges(6, 5) + [(4, 6), (12, 13)]
    return graph_from_edges(14, edges, [1.0] * 20 + [0.001, 1.0], index_dtype)
