"""The compiled levels: which ones the processor can run (its CPU flags), the
level a process uses, the modules of that level, and team sizes: what the
package's import, the user functions, the read-plan builder and the Dask
helpers all need, kept in one place.

The level is the best one the processor supports (``best_level()``) unless
``choose`` picked another; modules are imported once per level.  Importing
this module loads neither NumPy nor a compiled module.
"""

from __future__ import annotations

import importlib
import os
from types import ModuleType
from typing import Any

LEVELS = ("x86_64_v4", "x86_64_v2")

# CPU flags (as /proc/cpuinfo names them) each level needs beyond the baseline.
_V2_FLAGS = {"cx16", "lahf_lm", "popcnt", "pni", "sse4_1", "sse4_2", "ssse3"}
_V3_FLAGS = _V2_FLAGS | {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}
_V4_FLAGS = _V3_FLAGS | {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}


def _cpu_flags() -> set[str] | None:
    """The processor's flags, or None when /proc/cpuinfo cannot be read."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


_NEEDS = {"x86_64_v2": _V2_FLAGS, "x86_64_v4": _V4_FLAGS}


def _missing(level: str, flags: set[str] | None) -> set[str]:
    """The flags `level` needs that `flags` lacks (none when the flags are unknown:
    then only the baseline level is assumed)."""
    if flags is None:
        return set() if level == "x86_64_v2" else {"(unknown processor flags)"}
    return _NEEDS[level] - set(flags)


def _below_baseline(missing: set[str]) -> RuntimeError:
    return RuntimeError(
        "this processor does not support x86-64-v2 (missing: " + ", ".join(sorted(missing)) + "); "
        "pelma's compiled modules need at least x86-64-v2 and would stop with an illegal instruction")


def best_level(flags: Any = None) -> str:
    """Name of the best level the running CPU supports ("x86_64_v4" or "x86_64_v2").

    ``flags`` (an iterable of /proc/cpuinfo flag names) replaces the running
    CPU's flags, for tests.  Raises RuntimeError on a processor below
    x86-64-v2, which no build supports.
    """
    flags = _cpu_flags() if flags is None else set(flags)
    missing = _missing("x86_64_v2", flags)
    if missing:
        raise _below_baseline(missing)
    return "x86_64_v4" if not _missing("x86_64_v4", flags) else "x86_64_v2"


def supported_levels(flags: Any = None) -> list[str]:
    """The levels the running CPU supports, best first (empty below x86-64-v2).

    ``flags`` (an iterable of /proc/cpuinfo flag names) replaces the running
    CPU's flags, for tests.
    """
    flags = _cpu_flags() if flags is None else set(flags)
    return [level for level in LEVELS if not _missing(level, flags)]


def _require(level: str) -> None:
    """Refuses to import the modules of `level` on a processor without its
    instructions, which would otherwise die with an illegal instruction."""
    missing = _missing(level, _cpu_flags())
    if missing:
        raise ImportError(f"pelma.{level} needs a processor with " + ", ".join(sorted(missing)) +
                          "; use pelma.best_level() to pick the level this processor supports")


_chosen: str | None = None
_loaded: dict[str, ModuleType] = {}
_current_modules: dict[str, ModuleType] = {}  # the current level's modules by short name


def current() -> str:
    """The level the functions use."""
    global _chosen
    if _chosen is None:
        _chosen = best_level()
    return _chosen


def choose(name: str | None) -> None:
    """Makes the functions use level ``name``; None returns to the best one.
    Raises ValueError for an unknown name or a level the processor cannot run."""
    global _chosen
    if name is not None and name not in LEVELS:
        raise ValueError(f"level must be one of {', '.join(map(repr, LEVELS))} or None, got {name!r}")
    if name is not None and name not in supported_levels():
        raise ValueError(f"this processor cannot run level {name!r}; it supports {supported_levels()}")
    _chosen = name
    _current_modules.clear()


def module(name: str, level: str | None = None) -> ModuleType:
    """Compiled module ``name`` ("parops", "leiden" or "hdf5") of ``level``
    (default: the current level)."""
    if level is None:
        found = _current_modules.get(name)
        if found is not None:
            return found
    qualified = f"pelma.{level or current()}.{name}"
    found = _loaded.get(qualified)
    if found is None:
        found = _loaded[qualified] = importlib.import_module(qualified)
    if level is None:
        _current_modules[name] = found
    return found


_work_per_thread: dict[str, int] = {}


def team_for_work(kind: str, amount: int, requested: int | None) -> int:
    """Team size for ``amount`` units of work ``kind`` when ``requested``
    threads are allowed (None: every core this process may run on): one
    thread per whole ``work_per_thread[kind]`` units of the compiled modules'
    table, at least 1 and at most ``requested``.  Depends only on the work and
    the request, so results that depend on the team are reproducible whatever
    the machine's load.  Work for one thread returns 1 without asking how
    many cores there are (a system call)."""
    table = _work_per_thread or _load_work_table()
    worth = amount // table[kind]
    if worth <= 1:
        return 1
    if requested is None:
        requested = default_threads()
    return min(requested, worth)


def _load_work_table() -> dict[str, int]:
    # Every module of every level publishes the same table.
    _work_per_thread.update(module("parops").work_per_thread)
    return _work_per_thread


def default_threads() -> int:
    """Number of cores this process may run on (``len(os.sched_getaffinity(0))``)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return os.cpu_count() or 1
