"""Calls every public function of pelma with type annotations, for mypy --strict
(tests/test_api_typing.py checks it, then runs it)."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

import pelma
from pelma.x86_64_v2 import leiden as leiden_module
from pelma.x86_64_v2 import parops


def user_api() -> None:
    version: str = pelma.__version__
    level: str = pelma.level()
    threads: int = pelma.default_threads()
    pelma.set_level(pelma.best_level())
    counts: npt.NDArray[np.int64] = pelma.bincount(np.array([0, 2, 2], np.int32), 4, num_threads=threads)
    sums = pelma.bincount([0, 1, 1], weights=np.array([0.5, 1.0, 2.0]))
    graph = sp.block_diag([sp.csr_array(np.ones((3, 3)) - np.eye(3))] * 2, format="csr")
    labels: npt.NDArray[np.uint32] = pelma.leiden(graph, 1.0, seed=1)
    table: npt.NDArray[np.uint32] = pelma.leiden(graph, [0.5, 1.0], num_threads=2, min_cluster_size=1)
    print(version, level, counts.tolist(), sums.tolist(), labels.tolist(), table.shape, pelma.supported_levels())

    joined: np.ndarray = pelma.concatenate([np.arange(3), np.arange(2)], num_threads=2)
    picked = pelma.take(np.arange(10.0), np.array([3, 1]))
    mask: npt.NDArray[np.bool_] = pelma.greater_equal(np.array([1, 5, 9]), 5)
    zero: bool = pelma.has_zero_column(np.eye(3))
    matrix = sp.csr_array(np.array([[1.0, 0.0], [2.0, 3.0]], np.float32))
    per_row: npt.NDArray[np.int64] = pelma.row_nnz(matrix)
    enough = pelma.rows_with_nnz_at_least(matrix, 2) & pelma.rows_with_sum_at_least(matrix, 3)
    stacked = pelma.vstack([matrix, matrix])
    side = pelma.hstack([matrix, matrix], num_threads=1)
    part = pelma.subset_csr(matrix, [1], None)
    print(joined.tolist(), picked.tolist(), mask.tolist(), zero, per_row.tolist(), enough.tolist(),
          stacked.shape, side.shape, part.shape)


def reading(path: str) -> None:
    import h5py  # type: ignore[import-untyped]

    with h5py.File(path, "w") as f:
        f["X/data"] = np.ones(2, np.float32)
        f["X/indices"] = np.array([0, 1], np.int32)
        f["X/indptr"] = np.array([0, 1, 2], np.int32)
        f["X"].attrs["shape"] = (2, 2)
        f.attrs.update({"encoding-type": "anndata", "encoding-version": "0.1.0"})
        f["X"].attrs.update({"encoding-type": "csr_matrix", "encoding-version": "0.1.0"})
        for frame, names in (("obs", ["a", "b"]), ("var", ["g1", "g2"])):
            f[f"{frame}/_index"] = np.array(names, dtype=h5py.string_dtype())
            f[f"{frame}/_index"].attrs.update({"encoding-type": "string-array", "encoding-version": "0.2.0"})
            f[frame].attrs.update({"encoding-type": "dataframe", "encoding-version": "0.2.0", "_index": "_index"})
            f[frame].attrs.create("column-order", [], dtype=h5py.string_dtype())
    data = pelma.read_datasets(path, ["X/data", ("X/indptr", 0, 2)], num_threads=2)
    X = pelma.read_csr(path, "X")
    adata = pelma.read_h5ad(path, num_threads=2)  # an anndata.AnnData
    with pelma.h5read.build_plan(path, ["X/indices"], 2) as plan:
        how: dict[object, str] = plan.how()
    print(sorted(map(str, data)), X.shape, list(adata.obs_names), list(adata.var_names), how)


def compiled_modules() -> None:
    labels = np.array([0, 1, 1, 3], np.int64)
    counts = np.empty(4, np.uint32)
    parops.bin_count(labels, counts, 2)
    sums = np.empty(4, np.float64)
    parops.weighted_bin_count(labels, np.ones(4), sums, 2)

    data = np.ones(12, np.float32)
    indices = np.array([1, 2, 0, 2, 0, 1, 4, 5, 3, 5, 3, 4], np.int32)
    indptr = np.arange(0, 13, 2, dtype=np.int32)
    out = np.empty(6, np.uint32)
    found, too_large, self_neighbors = leiden_module.leiden(data, indices, indptr, None, out, 1.0, 1, 0, False)
    rows = np.empty((2, 6), np.uint32)
    sizes = np.empty(2, np.uint32)
    flags: tuple[bool, bool] = leiden_module.leiden_multiresolution(
        data, indices, indptr, None, rows, sizes, np.array([0.5, 1.0], np.float32), 1, 0, 2
    )
    print(counts.tolist(), sums.tolist(), found, too_large, self_neighbors, out.tolist(), flags)


if __name__ == "__main__":
    import tempfile

    user_api()
    compiled_modules()
    with tempfile.TemporaryDirectory() as where:
        reading(f"{where}/small.h5ad")
