"""Label counting: ``pelma.bincount``.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from pelma._convert import _integer, _integer_vector, _module, _requested, team_for_work


def bincount(
    labels: npt.ArrayLike,
    minlength: int = 0,
    weights: npt.ArrayLike | None = None,
    *,
    num_threads: int | None = None,
) -> np.ndarray:
    """Counts how often each non-negative integer label occurs, like ``numpy.bincount``.

    Reads ``labels`` (a 1-D array of integers; booleans and integers narrower
    than 32 bits are widened) and, when given, ``weights`` (one real number
    per label).  Returns a new array ``counts`` of ``max(minlength,
    labels.max() + 1)`` entries (``minlength`` entries when the labels are
    empty): ``counts[v]`` is the number of labels equal to ``v``, or the sum
    of their weights.

    Result dtype: int64 without weights; with weights, float32 for float32
    weights, float64 for other floating-point weights, int64 for integer or
    boolean weights (uint64 for uint64 weights).  Integer sums wrap at 64 bits.
    float32 sums are accumulated in float32; weighted float sums depend on
    the team in their last bits (each thread sums its share in order, then the
    shares are added): on ``num_threads`` and the number of labels, which
    sizes the team, never on timing.

    Passing ``minlength`` at least ``labels.max() + 1`` saves one pass over
    the labels.  ``num_threads``: the most threads, None for every core this
    process may use; one thread per 262,144 labels (131,072 weighted ones).

    Raises TypeError when ``labels`` are not integers ("labels must be
    integers, got float64") or ``weights`` not real numbers, ValueError for a
    negative label (naming its position), for ``weights`` of another length
    than ``labels``, a negative ``minlength`` or ``num_threads`` below 1.
    """
    parops = _module("parops")
    # Exact dtypes skip the conversions (the tiny calls are dominated by them).
    if type(labels) is np.ndarray and labels.dtype in _LABEL_DTYPES and labels.ndim == 1 and (
        labels.flags.c_contiguous
    ):
        arr = labels
    else:
        arr = _integer_vector(labels, "labels")
    if type(minlength) is not int:
        minlength = _integer(minlength, "minlength")
    if minlength < 0:
        raise ValueError(f"minlength must be non-negative, got {minlength}")
    requested = _requested(num_threads)
    n = arr.size

    values = None
    if weights is not None:
        values = _weights_vector(weights)
        if values.size != n:
            raise ValueError(f"weights must have one value per label: got {values.size} weights for {n} labels")

    bins = minlength
    if n and minlength == 0:
        top = parops.largest_label(arr, team_for_work("count_labels", n, requested))
        if top < 0:
            _bins_needed(arr, 0)  # raises, naming the first negative label
        bins = top + 1

    if values is not None:
        team = team_for_work("weighted_count", n, requested)

        def run(num_bins: int) -> np.ndarray:
            out = np.empty(num_bins, values.dtype)
            parops.weighted_bin_count(arr, values, out, team)
            return out
    else:
        team = team_for_work("count_labels", n, requested)

        def run(num_bins: int) -> np.ndarray:
            out = np.empty(num_bins, np.int64)
            parops.bin_count_int64(arr, out, team)
            return out

    try:
        return run(bins)
    except ValueError:
        # A label at or beyond `bins`, or a negative one: the kernel checked
        # before counting.  Find the size needed (or the negative label).
        needed = _bins_needed(arr, minlength)
        if needed <= bins:
            raise
        return run(needed)


_LABEL_DTYPES = tuple(np.dtype(t) for t in (np.int32, np.uint32, np.int64, np.uint64))


def _weights_vector(weights: npt.ArrayLike) -> np.ndarray:
    array = np.asarray(weights)
    if array.ndim != 1:
        raise ValueError(f"weights must be one-dimensional, got shape {array.shape}")
    kind = array.dtype.kind
    if kind == "f":
        target: type[np.generic] = np.float32 if array.dtype.itemsize <= 4 else np.float64
    elif kind == "u" and array.dtype.itemsize == 8:
        target = np.uint64
    elif kind in "biu":
        target = np.int64
    elif array.size == 0:
        target = np.float64
    else:
        raise TypeError(f"weights must be real numbers, got {array.dtype}")
    return np.ascontiguousarray(array, dtype=target)


def _bins_needed(arr: np.ndarray, minlength: int) -> int:
    """max(minlength, arr.max() + 1); ValueError naming the first negative label."""
    if arr.dtype.kind == "i":
        low = int(arr.min())
        if low < 0:
            position = int(np.argmax(arr < 0))
            raise ValueError(f"labels must be non-negative, got labels[{position}] = {arr[position]}")
    return max(minlength, int(arr.max()) + 1)
