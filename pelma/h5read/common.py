"""Names every part of the planner shares: h5py loaded on demand, the types
of plan entries, the limits of the compressed path, damage messages."""
from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any, Literal

import numpy as np
import numpy.typing as npt


_EMPTY = np.empty(0, dtype=np.uint64)

_Path = str | os.PathLike[str]
_Name = str | tuple[str, int | None, int | None]  # a dataset, or a window of its rows
_Strings = Literal["pairs", "str"]
_Record = tuple[tuple[int, ...], int, int, int]  # chunk coordinates, file address, stored size, filter mask
# Compressed chunks declared larger than this are left to h5py (the compiled
# reader keeps a few one-chunk buffers per thread), and so are datasets with a
# chunk stored in more than twice its declared size plus 64 KiB, which no
# filter makes.
_MAX_FILTERED_CHUNK = 64 << 20
_STORED_SLACK = 64 << 10
_FILTER_NAMES = {1: "deflate", 2: "shuffle", 3: "Fletcher-32", 32000: "lzf", 32001: "blosc", 32015: "zstd"}
_U64 = npt.NDArray[np.uint64]


def _h5py() -> Any:
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError as e:
        raise ModuleNotFoundError(f'reading HDF5 files needs h5py ({e}): pip install "pelma[h5read]"',
                                  name="h5py") from e
    return h5py


def _damaged(where: str, text: str) -> ValueError:
    return ValueError(f"{where}: {text}: the file is damaged")


def _at(coords: Iterable[Any]) -> str:
    return str(tuple(int(c) for c in coords))
