"""The compiled level a process uses, the modules of that level, and the
default team size: what the user functions, the read-plan builder and the
Dask helpers all need, kept in one place.

The level is the best one the processor supports (``pelma.best_level()``)
unless ``choose`` picked another; modules are imported once per level.
"""

from __future__ import annotations

import importlib
import os
from types import ModuleType

import pelma

_chosen: str | None = None
_loaded: dict[str, ModuleType] = {}


def current() -> str:
    """The level the functions use."""
    global _chosen
    if _chosen is None:
        _chosen = pelma.best_level()
    return _chosen


def choose(name: str | None) -> None:
    """Makes the functions use level ``name``; None returns to the best one.
    Raises ValueError for an unknown name or a level the processor cannot run."""
    global _chosen
    if name is not None and name not in pelma.LEVELS:
        raise ValueError(f"level must be one of {', '.join(map(repr, pelma.LEVELS))} or None, got {name!r}")
    if name is not None and name not in pelma.supported_levels():
        raise ValueError(f"this processor cannot run level {name!r}; it supports {pelma.supported_levels()}")
    _chosen = name


def module(name: str, level: str | None = None) -> ModuleType:
    """Compiled module ``name`` ("parops", "leiden" or "hdf5") of ``level``
    (default: the current level)."""
    qualified = f"pelma.{level or current()}.{name}"
    found = _loaded.get(qualified)
    if found is None:
        found = _loaded[qualified] = importlib.import_module(qualified)
    return found


def team_for_work(kind: str, amount: int, requested: int) -> int:
    """Team size for ``amount`` units of work ``kind`` when ``requested``
    threads are allowed: one thread per whole ``work_per_thread[kind]`` units
    of the compiled modules' table, at least 1 and at most ``requested``.
    Depends only on the work and the request, so results that depend on the
    team are reproducible whatever the machine's load."""
    per = module("parops").work_per_thread[kind]
    return max(1, min(requested, amount // per))


def default_threads() -> int:
    """Number of cores this process may run on (``len(os.sched_getaffinity(0))``)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return os.cpu_count() or 1
