"""Type stubs of pelma.<level>.hdf5: executes an HDF5 read plan with
positioned reads on ``num_threads`` threads.

Fixed-size datasets and chunks are read into the caller's arrays and
addresses; variable-length string datasets (their references read from the
file, or given in memory) come back as one (offsets, bytes) pair of arrays
each.
"""

from typing import TypeAlias

import numpy as np
import numpy.typing as npt

_Plan: TypeAlias = npt.NDArray[np.uint64] | None

def read_all_datasets(
    fd: int,
    large_fixed_arrays: list[npt.NDArray[np.generic]] | None,
    large_fixed_file_offsets: _Plan,
    chunk_file_offsets: _Plan,
    chunk_byte_sizes: _Plan,
    chunk_destinations: _Plan,
    chunk_thread_boundaries: _Plan,
    vlen_file_offsets: _Plan,
    vlen_num_strings: _Plan,
    length_size: int,
    offset_size: int,
    num_threads: int,
) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]]]: ...

def resolve_string_references(
    fd: int,
    reference_tables: list[npt.NDArray[np.generic]] | None,
    length_size: int,
    offset_size: int,
    num_threads: int,
) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]]]: ...

def read_plan(
    fd: int,
    large_fixed_arrays: list[npt.NDArray[np.generic]] | None,
    large_fixed_file_offsets: _Plan,
    chunks: _Plan,
    filtered_destinations: list[npt.NDArray[np.generic]] | None,
    filtered_names: list[str] | None,
    dataset_bounds: _Plan,
    dataset_words: _Plan,
    filtered_chunks: _Plan,
    chunk_coordinates: _Plan,
    string_tables: _Plan,
    reference_tables: list[npt.NDArray[np.generic]] | None,
    sizes: _Plan,
    scanned: _Plan,
    num_threads: int,
) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]], list[tuple[int, int] | None]]: ...

work_per_thread: dict[str, int]
"""Least units of each kind of work a thread is worth (read_plan's team)."""

def read_chunk_tree(
    fd: int, base: int, root: int, extent: int, capacity: int, end: int
) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]] | None: ...

decoded_filters: tuple[int, ...]
"""The HDF5 filter ids read_filtered_chunks decodes in this build."""

def read_filtered_chunks(
    fd: int,
    destinations: list[npt.NDArray[np.generic]] | None,
    dataset_names: list[str] | None,
    dataset_bounds: _Plan,
    dataset_words: _Plan,
    chunk_datasets: _Plan,
    chunk_coordinates: _Plan,
    chunk_file_offsets: _Plan,
    chunk_stored_sizes: _Plan,
    chunk_filter_masks: _Plan,
    num_threads: int,
) -> None: ...
