"""User-facing functions over the compiled modules.

Every function here allocates and returns its result, picks the compiled
level once per process, and converts its arguments to what the compiled
variant needs when nothing that matters is lost (narrower integer dtypes are
widened, 64-bit indices narrowed only when every value fits, weights cast to
float32 for clustering).  Arguments that cannot be used raise TypeError (wrong
kind of object or dtype) or ValueError (wrong shape or values) naming the
argument; nothing is written before that.

``num_threads=None`` means every core this process may run on
(``os.sched_getaffinity``); an explicit value must be at least 1.
"""

from __future__ import annotations

from pelma import _levels
from pelma._arrays import concatenate, greater_equal, has_zero_column, take
from pelma._clustering import leiden
from pelma._convert import default_threads
from pelma._counting import bincount
from pelma._files import read_csr, read_datasets, read_h5ad
from pelma._sparse import hstack, row_nnz, rows_with_nnz_at_least, rows_with_sum_at_least, subset_csr, vstack

__all__ = [
    "bincount",
    "concatenate",
    "default_threads",
    "greater_equal",
    "has_zero_column",
    "hstack",
    "leiden",
    "level",
    "row_nnz",
    "rows_with_nnz_at_least",
    "rows_with_sum_at_least",
    "read_csr",
    "read_datasets",
    "read_h5ad",
    "set_level",
    "subset_csr",
    "take",
    "vstack",
]


def level() -> str:
    """Name of the compiled level the functions of this module use.

    The best level the processor supports (``pelma.best_level()``) unless
    ``set_level`` chose another.
    """
    return _levels.current()


def set_level(name: str | None) -> None:
    """Makes the functions of this module use compiled level ``name``
    ("x86_64_v2" or "x86_64_v4"); ``None`` returns to the best level.

    Raises ValueError for an unknown name or a level this processor cannot
    run.  Results are identical on every level; only the speed differs.
    """
    _levels.choose(name)
