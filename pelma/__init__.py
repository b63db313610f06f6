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

# The processor's levels are decided next to where their modules are loaded.
from pelma._levels import LEVELS as LEVELS
from pelma._levels import _require as _require
from pelma._levels import best_level as best_level
from pelma._levels import supported_levels as supported_levels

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
