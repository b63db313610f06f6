"""Parallel kernels for single-cell analysis: counting, sparse-matrix work,
Leiden clustering and HDF5 reads, on every core.

The functions below allocate and return their results; they choose the best
compiled level for this processor once and convert arguments where nothing
that matters is lost::

    import numpy as np, pelma
    counts = pelma.bincount(np.array([0, 2, 2, 5]), minlength=6)

The compiled modules themselves (``pelma.x86_64_v2.parops`` and so on) keep
their exact low-level interface: caller-allocated outputs, fixed dtypes.

``import pelma`` is light: NumPy and the compiled modules are loaded on the
first use of a function.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

__version__ = "0.2.0"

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


# The user-facing functions live in pelma.api (its __all__ is the one list
# of their names) and are loaded on first access, so that `import pelma`
# does not import NumPy.
_OWN_NAMES = ["__version__", "LEVELS", "best_level", "supported_levels"]

if TYPE_CHECKING:
    from .api import *  # noqa: F403


def _api() -> Any:
    import importlib  # not `from . import api`: that asks this module's __getattr__ first

    return importlib.import_module("pelma.api")


def __getattr__(name: str) -> Any:
    if name in ("h5read", "pp", "tl"):  # the read-plan builder and the AnnData steps, loaded on first use
        import importlib

        return importlib.import_module(f"pelma.{name}")
    if name == "__all__":  # asked by `from pelma import *`
        return _OWN_NAMES + list(_api().__all__)
    if not name.startswith("_") and name in _api().__all__:
        value = getattr(_api(), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'pelma' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_api().__all__))
