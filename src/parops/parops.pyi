"""Type stubs of pelma.<level>.parops: parallel array and CSR kernels.

Every kernel fills caller-allocated outputs in place and returns None (except
the concatenations, which return a new array).  The element types of the
first array arguments select the compiled variant; outputs must then have the
exact dtype named here.  ``num_threads`` is the team size (unsigned 32-bit).
"""

from typing import Any, Protocol, TypeAlias

import numpy as np
import numpy.typing as npt

_Integer: TypeAlias = np.int32 | np.uint32 | np.int64 | np.uint64
_Number: TypeAlias = _Integer | np.float32 | np.float64
_Index: TypeAlias = np.int32 | np.int64
_Word: TypeAlias = np.uint32 | np.uint64
_Flag: TypeAlias = np.bool_ | np.int8 | np.uint8

class _CSRParts(Protocol):
    @property
    def data(self) -> npt.NDArray[Any]: ...
    @property
    def indices(self) -> npt.NDArray[Any]: ...
    @property
    def indptr(self) -> npt.NDArray[Any]: ...

__pyx_capi__: dict[str, Any]

def bin_count(arr: npt.NDArray[_Integer] | None, counts: npt.NDArray[np.uint32], num_threads: int) -> None: ...
def bin_count_int64(arr: npt.NDArray[_Integer] | None, counts: npt.NDArray[np.int64], num_threads: int) -> None: ...
def largest_label(arr: npt.NDArray[_Integer] | None, num_threads: int) -> int: ...
def weighted_bin_count(
    arr: npt.NDArray[_Integer] | None,
    weights: npt.NDArray[_Number] | None,
    counts: npt.NDArray[_Number],
    num_threads: int,
) -> None: ...
def concatenate_dense(arrays: list[npt.NDArray[Any]] | None, num_threads: int) -> npt.NDArray[Any] | None: ...
def concatenate_indptrs_int32(arrays: list[npt.NDArray[np.int32]] | None, num_threads: int) -> npt.NDArray[np.int32]: ...
def concatenate_indptrs_int64(arrays: list[npt.NDArray[np.int64]] | None, num_threads: int) -> npt.NDArray[np.int64]: ...
def csr_hstack(
    arrays: list[_CSRParts] | None,
    offsets: npt.NDArray[_Index] | None,
    data: npt.NDArray[_Word] | None,
    indices: npt.NDArray[_Index] | None,
    indptr: npt.NDArray[_Index] | None,
    num_major: int,
    num_threads: int,
) -> None: ...
def getnnz_csr(indptr: npt.NDArray[_Index] | None, output: npt.NDArray[np.uint32] | None, num_threads: int) -> None: ...
def getnnz_csr_int64(indptr: npt.NDArray[_Index] | None, output: npt.NDArray[np.int64] | None, num_threads: int) -> None: ...
def getnnz_at_least_threshold_csr(
    indptr: npt.NDArray[_Index] | None, threshold: int, output: npt.NDArray[_Flag] | None, num_threads: int
) -> None: ...
def get_count_at_least_threshold_csr(
    data: npt.NDArray[_Number] | None,
    indptr: npt.NDArray[_Index] | None,
    threshold: int,
    output: npt.NDArray[_Flag] | None,
    num_threads: int,
) -> None: ...
def greater_than_or_equal(
    nnz: npt.NDArray[_Integer] | None, threshold: int, output: npt.NDArray[_Flag] | None, num_threads: int
) -> None: ...
def distinct_strings(offsets: npt.NDArray[_Index] | None, data: npt.NDArray[np.uint8] | None, num_threads: int) -> bool: ...
def has_all_zero_columns(X: npt.NDArray[_Number] | None) -> bool: ...
def parallel_subset_1d_native(
    input_arr: npt.NDArray[_Word] | None,
    indices: npt.NDArray[_Integer] | None,
    output_arr: npt.NDArray[_Word] | None,
    num_threads: int,
) -> None: ...
def parallel_subset_2d_native(
    input_arr: npt.NDArray[_Word] | None,
    indices: npt.NDArray[_Integer] | None,
    output_arr: npt.NDArray[_Word] | None,
    num_threads: int,
) -> None: ...
def csr_take_rows(
    data: npt.NDArray[_Word] | None,
    indices: npt.NDArray[_Index] | None,
    indptr: npt.NDArray[_Index] | None,
    rows: npt.NDArray[_Index] | None,
    out_data: npt.NDArray[_Word] | None,
    out_indices: npt.NDArray[_Index] | None,
    out_indptr: npt.NDArray[_Index] | None,
    num_threads: int,
) -> None: ...
def csr_take_entries(
    data: npt.NDArray[_Word] | None,
    indices: npt.NDArray[_Index] | None,
    indptr: npt.NDArray[_Index] | None,
    rows: npt.NDArray[_Index] | None,
    columns: npt.NDArray[np.uint32] | None,
    num_threads: int,
) -> tuple[npt.NDArray[_Word], npt.NDArray[_Index], npt.NDArray[_Index]]: ...
def knn_search(
    points: npt.NDArray[np.float32] | None,
    indices: npt.NDArray[np.int32] | None,
    distances: npt.NDArray[np.float32] | None,
    cosine: bool,
    num_threads: int,
) -> int | None: ...
def umap_memberships(
    knn_indices: npt.NDArray[np.int32] | None,
    knn_distances: npt.NDArray[np.float32] | None,
    mean_distance: float,
    memberships: npt.NDArray[np.float32] | None,
    sigmas: npt.NDArray[np.float32] | None,
    rhos: npt.NDArray[np.float32] | None,
    num_threads: int,
) -> None: ...
def gauss_weights(
    knn_indices: npt.NDArray[np.int32] | None,
    knn_distances: npt.NDArray[np.float32] | None,
    weights: npt.NDArray[np.float32] | None,
    sigmas_sq: npt.NDArray[np.float32] | None,
    num_threads: int,
) -> None: ...
