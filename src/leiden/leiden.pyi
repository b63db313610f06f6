"""Type stubs of pelma.<level>.leiden: Leiden clustering of a symmetric
weighted CSR graph (float32 weights, int32 or int64 indices and indptr).

Labels are written into the caller's uint32 ``final_communities``; the
returned flags report bad entries of ``neighbors`` (the labels are then
incomplete).
"""

from typing import Literal, TypeAlias

import numpy as np
import numpy.typing as npt

_Index: TypeAlias = np.int32 | np.int64

def leiden(
    data: npt.NDArray[np.float32],
    indices: npt.NDArray[_Index],
    indptr: npt.NDArray[_Index],
    neighbors: npt.NDArray[np.uint32] | None,
    final_communities: npt.NDArray[np.uint32],
    resolution: float,
    min_cluster_size: int,
    seed: int,
    verbose: object,
) -> tuple[int, bool, bool]: ...
def leiden_multiresolution(
    data: npt.NDArray[np.float32],
    indices: npt.NDArray[_Index],
    indptr: npt.NDArray[_Index],
    neighbors: npt.NDArray[np.uint32] | None,
    final_communities: npt.NDArray[np.uint32],
    num_final_communities: npt.NDArray[np.uint32],
    resolutions: npt.NDArray[np.float32],
    min_cluster_size: int,
    seed: int,
    num_threads: int,
) -> tuple[bool, bool]: ...
def leiden_iterations(
    data: npt.NDArray[np.float32],
    indices: npt.NDArray[_Index],
    indptr: npt.NDArray[_Index],
    neighbors: npt.NDArray[np.uint32] | None,
    initial_membership: npt.NDArray[np.uint32] | None,
    final_communities: npt.NDArray[np.uint32],
    num_final_communities: npt.NDArray[np.uint32],
    singletons: npt.NDArray[np.uint8] | npt.NDArray[np.bool_] | npt.NDArray[np.int8],
    resolutions: npt.NDArray[np.float32],
    n_iterations: int,
    min_cluster_size: int,
    seed: int,
    num_threads: int,
    verbose: bool,
) -> tuple[bool, bool]: ...

def leiden_parallel(
    data: npt.NDArray[np.float32],
    indices: npt.NDArray[_Index],
    indptr: npt.NDArray[_Index],
    neighbors: npt.NDArray[np.uint32] | None,
    initial_membership: npt.NDArray[np.uint32] | None,
    final_communities: npt.NDArray[np.uint32],
    num_final_communities: npt.NDArray[np.uint32],
    singletons: npt.NDArray[np.uint8] | npt.NDArray[np.bool_] | npt.NDArray[np.int8],
    resolutions: npt.NDArray[np.float32],
    n_iterations: int,
    min_cluster_size: int,
    seed: int,
    num_threads: int,
    verbose: bool,
) -> tuple[bool, bool]: ...
def first_asymmetric_entry(
    data: npt.NDArray[np.float32],
    indices: npt.NDArray[_Index],
    indptr: npt.NDArray[_Index],
    num_threads: int,
) -> int: ...

def _set_fused_multiply_add(path: Literal["hardware", "software"]) -> Literal["hardware", "software"]: ...
def _set_parallel_dense_budget(bytes: int) -> int: ...
