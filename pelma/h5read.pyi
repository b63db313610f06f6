"""Type stubs of pelma.h5read: parallel reads of HDF5 datasets through read plans."""

import os
from collections.abc import Iterable
from types import TracebackType
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

_Path = str | os.PathLike[str]
_Name = str | tuple[str, int | None, int | None]
_Strings = Literal["pairs", "str"]

__all__ = ["ReadPlan", "build_plan", "read_datasets", "read_csr", "read_rows", "superblock_sizes"]

def superblock_sizes(path: _Path) -> tuple[int, int, int]: ...

class ReadPlan:
    arguments: tuple[Any, ...]
    @property
    def targets(self) -> list[Any]: ...
    def how(self) -> dict[Any, str]: ...
    def run(self) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]]]: ...
    def execute(self) -> dict[Any, Any]: ...
    def close(self) -> None: ...
    def __enter__(self) -> ReadPlan: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None: ...

def build_plan(
    path: _Path, names: Iterable[_Name], num_threads: int | None = None, *, strings: _Strings = "pairs",
    level: str | None = None,
) -> ReadPlan: ...
def read_datasets(
    path: _Path, names: Iterable[_Name], num_threads: int | None = None, *, strings: _Strings = "pairs",
    level: str | None = None,
) -> dict[Any, Any]: ...
def read_rows(
    path: _Path, name: str, start: int | None, stop: int | None, num_threads: int | None = None, *,
    level: str | None = None, strings: _Strings = "pairs",
) -> Any: ...
def read_csr(path: _Path, group: str, num_threads: int | None = None, *, level: str | None = None) -> Any: ...

_Record = tuple[tuple[int, ...], int, int, int]

def check_chunk_records(
    shape: tuple[int, ...], chunk_shape: tuple[int, ...], records: list[_Record], *, chunk_bytes: int | None = None,
    where: str = "dataset",
) -> tuple[npt.NDArray[np.intp], bool]: ...
def place_chunks(
    shape: tuple[int, ...], chunk_shape: tuple[int, ...], itemsize: int, records: list[_Record],
    kept: npt.NDArray[np.intp], start: int, stop: int, *, where: str = "dataset",
) -> list[tuple[int, int, int, int]]: ...
def check_compressed(
    data: npt.NDArray[Any], indices: npt.NDArray[Any], indptr: npt.NDArray[Any], shape: tuple[int, int], where: str,
) -> None: ...
