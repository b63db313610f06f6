"""Argument conversion shared by the user functions: integers and integer
vectors, team sizes, descriptions of objects for messages, and the compiled
module of the level in use.  Arguments that cannot be used raise TypeError
(wrong kind of object or dtype) or ValueError (wrong shape or values) naming
the argument, before anything is written.
"""

from __future__ import annotations

import operator
from types import ModuleType
from typing import Any

import numpy as np

from pelma import _levels

_UINT32_MAX = 2**32 - 1
_INT32_MAX = 2**31 - 1


def _module(name: str) -> ModuleType:
    return _levels.module(name)


def default_threads() -> int:
    """Number of cores this process may run on (``len(os.sched_getaffinity(0))``):
    the team size used when a function's ``num_threads`` is None."""
    return _levels.default_threads()


def _threads(num_threads: int | None) -> int:
    if num_threads is None:
        return default_threads()
    value = _integer(num_threads, "num_threads")
    if value < 1:
        raise ValueError(f"num_threads must be at least 1 (or None for every core this process may use), got {value}")
    if value > _UINT32_MAX:
        raise ValueError(f"num_threads must be below 2**32, got {value}")
    return value


def _requested(num_threads: int | None) -> int | None:
    """The checked team size a caller asked for; None stays None (every core:
    see _levels.team_for_work)."""
    if num_threads is None:
        return None
    return _threads(num_threads)


team_for_work = _levels.team_for_work


def _integer(value: Any, name: str) -> int:
    if isinstance(value, bool | np.bool_):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def _bounded_integer(value: Any, name: str, low: int, high: int) -> int:
    result = _integer(value, name)
    if not low <= result <= high:
        raise ValueError(f"{name} must be in [{low}, {high}], got {result}")
    return result


def _integer_vector(values: Any, name: str) -> np.ndarray:
    """A 1-D array of int32, uint32, int64 or uint64 holding the same values.

    Narrower integers and booleans are widened to 32 bits; an empty sequence
    of any dtype is an empty int32 array."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {array.shape}")
    if array.size == 0:
        return np.empty(0, np.int32)
    kind, size = array.dtype.kind, array.dtype.itemsize
    if kind not in "biu":
        raise TypeError(f"{name} must be integers, got {array.dtype}")
    if kind == "b" or size < 4:
        target = np.uint32 if kind == "u" else np.int32
        return np.ascontiguousarray(array, dtype=target)
    return np.ascontiguousarray(array)


def _describe(value: Any) -> str:
    kind = type(value)
    return kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


def _sparse_module() -> Any:
    try:
        import scipy.sparse
    except ImportError as error:  # pragma: no cover - scipy is a dependency of the clustering
        raise ImportError("pelma.leiden needs scipy (pip install scipy)") from error
    return scipy.sparse
