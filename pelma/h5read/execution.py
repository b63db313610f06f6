"""Execution: a plan's pieces handed to the compiled read_plan in one call,
the results put together (strings decoded in bulk where they can be),
the datasets left to h5py read by h5py; build_plan, read_datasets and
read_rows."""
from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

from .common import _Name, _Path, _Strings, _h5py
from .datatypes import _clear_after_nul
from .planner import _Planner, _Target


def _decode_joined(offsets: npt.NDArray[np.int64], data: npt.NDArray[np.uint8],
                   encoding: str) -> npt.NDArray[np.object_] | None:
    """The strings data[offsets[i]:offsets[i + 1]] decoded into an object
    array without a Python step per string: the bytes are joined with a NUL
    between strings, decoded at once and split at the NULs.  Decoding the
    whole gives the strings decoding each one gives (a NUL is a character of
    its own in ASCII and UTF-8, never part of another one), and fails exactly
    when one of them fails.  None when a string holds a NUL itself (the
    split would cut it) or the bytes do not decode: the caller decodes
    string by string, raising the error that string gives."""
    count = len(offsets) - 1
    if count <= 0:
        return np.empty(max(count, 0), dtype=object)
    data = data[offsets[0] : offsets[-1]]
    if not data.all():
        return None
    lengths = np.diff(offsets)
    if count > 1 and lengths.min() == lengths.max():  # strings of one length: a NUL after every row
        joined = np.zeros((count, int(lengths[0]) + 1), dtype=np.uint8)
        joined[:, :-1] = data.reshape(count, int(lengths[0]))
        text_bytes = joined.reshape(-1)[:-1].tobytes()
    else:
        text_bytes = np.insert(data, offsets[1:-1] - offsets[0], 0).tobytes()
    try:
        text = text_bytes.decode(encoding)
    except UnicodeDecodeError:
        return None
    # fromiter takes each item as it is, where assigning the list to an
    # object array first asks every string whether it is a sequence.
    return np.fromiter(text.split("\0"), dtype=object, count=count)


class Results(dict[Any, Any]):
    """{key: result} of an executed plan; `extremes` holds {key: (smallest,
    largest)} of the datasets whose values the read scanned as they landed
    (a sparse group's indices), None for one that holds no value."""

    extremes: dict[Any, tuple[int, int] | None]


def decode_strings(offsets: npt.NDArray[np.int64], data: npt.NDArray[np.uint8],
                   encoding: str) -> npt.NDArray[np.object_]:
    """The strings data[offsets[i]:offsets[i + 1]] as a flat object array of
    Python strings, decoded as h5py decodes them: in bulk where it can be
    (_decode_joined), else one string at a time, raising the error that
    string gives."""
    out = _decode_joined(offsets, data, encoding)
    if out is None:  # NUL bytes inside the strings, or bytes that do not decode: one string at a time
        raw = data.tobytes()
        bounds = offsets.tolist()
        out = np.empty(len(bounds) - 1, dtype=object)
        out[:] = [raw[a:b].decode(encoding) for a, b in zip(bounds[:-1], bounds[1:])]
    return out


class ReadPlan:
    """A read plan for some datasets of one file, ready to execute.

    Holds the file open (a descriptor for the reads, an h5py file for the
    metadata and the datasets h5py reads) until ``close()``, and the result
    arrays of fixed-size datasets, which every ``execute()`` fills again.
    """

    def __init__(self, planner: _Planner, strings: _Strings) -> None:
        if strings not in ("pairs", "str"):
            raise ValueError(f"strings must be 'pairs' or 'str', not {strings!r}")
        self._planner = planner
        self._strings = strings
        self.extremes: dict[Any, tuple[int, int] | None] = {}
        """{key: (smallest, largest)} of the datasets the last run scanned."""
        p = planner
        # Strings of chunked reference tables come after those read from the file.
        for i, t in enumerate(p.string_tables):
            t.string_slot = len(p.vlen_offsets) + i
        # Kinds of pieces a plan lacks are passed as None (no array to make).
        if p.filtered_chunks:
            filtered = p.filtered_plan()
            compressed = np.empty((len(filtered[5]), 4), dtype=np.uint64)
            for column, values in enumerate((filtered[5], *filtered[7:10])):
                compressed[:, column] = values
            described = (*filtered[1:5], compressed, filtered[6])
        else:
            described = (None,) * 6
        tables = None
        if p.vlen_offsets:
            tables = np.empty((len(p.vlen_offsets), 2), dtype=np.uint64)
            tables[:, 0], tables[:, 1] = p.vlen_offsets, p.vlen_counts
        self.pieces = (
            p.fd,
            p.large_arrays,
            np.array(p.large_offsets, dtype=np.uint64) if p.large_offsets else None,
            p.chunk_table() if p.chunks else None,
            *described,
            tables,
            [t.array for t in p.string_tables],
            np.array([p.length_size, p.offset_size], dtype=np.uint64),
            p.scanned_table(),
            p.num_threads,
        )
        """The arguments of the compiled read_plan: every piece of the read."""

    # The same plan as three compiled calls (read_all_datasets with its
    # per-thread chunk runs, read_filtered_chunks, resolve_string_references),
    # for the tests and the fuzzers that compare the entry points.

    @property
    def arguments(self) -> tuple[Any, ...]:
        """The twelve arguments of read_all_datasets: chunks dealt to threads
        in runs of about equal byte counts."""
        p = self._planner
        table = p.chunk_table()
        most = max([1, len(table), len(p.vlen_counts), *p.vlen_counts, *(a.nbytes for a in p.large_arrays)])
        T = min(p.num_threads, most)
        if len(table):
            ends = np.cumsum(table[:, 1], dtype=np.float64)
            cuts = np.searchsorted(ends, ends[-1] * np.arange(1, T) / T, side="left")
            boundaries = np.concatenate(([0], np.minimum(cuts + 1, len(table)), [len(table)])).astype(np.uint64)
            boundaries = np.maximum.accumulate(boundaries)
        else:
            boundaries = np.zeros(T + 1, dtype=np.uint64)
        columns = [np.ascontiguousarray(table[:, i]) for i in range(3)]
        return (p.fd, list(p.large_arrays), np.array(p.large_offsets, dtype=np.uint64), *columns, boundaries,
                np.array(p.vlen_offsets, dtype=np.uint64), np.array(p.vlen_counts, dtype=np.uint64), p.length_size,
                p.offset_size, T)

    @property
    def filtered_arguments(self) -> tuple[Any, ...]:
        """The arguments of read_filtered_chunks."""
        p = self._planner
        return (p.fd, *p.filtered_plan()[1:10], p.num_threads)

    @property
    def string_arguments(self) -> tuple[Any, ...]:
        """The arguments of resolve_string_references (the chunked tables)."""
        p = self._planner
        return (p.fd, self.pieces[11], p.length_size, p.offset_size, p.num_threads)

    def run_separately(self) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]]]:
        """run() as three compiled calls: read_all_datasets, then
        read_filtered_chunks, then resolve_string_references."""
        module = self._planner.module
        self.extremes = {}  # these calls scan nothing
        offsets, data = module.read_all_datasets(*self.arguments)
        if len(self.filtered_arguments[5]):
            module.read_filtered_chunks(*self.filtered_arguments)
        if self.string_arguments[1]:
            more_offsets, more_data = module.resolve_string_references(*self.string_arguments)
            offsets, data = offsets + more_offsets, data + more_data
        return offsets, data

    @property
    def num_threads(self) -> int:
        """The most threads the plan's reads (and the checks after them) run on."""
        return self._planner.num_threads

    @property
    def targets(self) -> list[_Target]:
        return self._planner.targets

    def how(self) -> dict[_Name, str]:
        """{key: "fixed" | "string" | "h5py"}: how each dataset is read."""
        return {t.key: t.kind for t in self._planner.targets}

    def reasons(self) -> dict[_Name, str]:
        """{key: text}: why each dataset is read the way how() says."""
        return {t.key: t.reason for t in self._planner.targets}

    def run(self) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.uint8]]]:
        """Executes the compiled part of the plan alone, in one call of the
        compiled read_plan (which sizes its team by the work, at most
        num_threads); returns the (offsets, data) lists of every string
        dataset, those whose references lie in the file first.  The
        extremes of the scanned datasets are kept in `extremes`."""
        offsets: list[npt.NDArray[np.int64]]
        data: list[npt.NDArray[np.uint8]]
        offsets, data, found = self._planner.module.read_plan(*self.pieces)
        self.extremes = {t.key: e for t, e in zip(self._planner.scanned, found)}
        return offsets, data

    def execute(self) -> Results:
        """Reads every dataset of the plan; returns {key: result}, with the
        extremes the read found (Results)."""
        offsets_out, data_out = self.run()
        results = Results()
        results.extremes = dict(self.extremes)
        for t in self._planner.targets:
            if t.kind == "fixed":
                if t.null_terminated:
                    _clear_after_nul(t.array)
                results[t.key] = t.array
            elif t.kind == "string":
                offsets = offsets_out[t.string_slot]
                data = data_out[t.string_slot][: offsets[-1]]
                results[t.key] = self._string_result(t, offsets, data)
            else:
                results[t.key] = self._h5py_read(t)
        return results

    def _string_result(self, target: _Target, offsets: npt.NDArray[np.int64], data: npt.NDArray[np.uint8]) -> Any:
        if self._strings == "pairs":
            return offsets, data
        encoding = _h5py().check_string_dtype(target.dataset.dtype).encoding
        return decode_strings(offsets, data, encoding).reshape(target.shape)

    def _h5py_read(self, target: _Target) -> Any:
        h5py = _h5py()
        ds = target.dataset
        info = h5py.check_string_dtype(ds.dtype)
        if info is not None and info.length is None:
            values = ds[target.window()]
            flat = np.asarray(values, dtype=object).reshape(-1)
            encoded = [v if isinstance(v, bytes) else str(v).encode(info.encoding) for v in flat]
            if self._strings == "str":
                out = np.empty(len(encoded), dtype=object)
                out[:] = [v.decode(info.encoding) for v in encoded]
                return out.reshape(target.shape)
            lengths = np.fromiter((len(v) for v in encoded), dtype=np.int64, count=len(encoded))
            offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
            np.cumsum(lengths, out=offsets[1:])
            data = np.frombuffer(b"".join(encoded), dtype=np.uint8).copy()
            return offsets, data
        return ds[target.window()]

    def close(self) -> None:
        self._planner.close()

    def __enter__(self) -> ReadPlan:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def build_plan(path: _Path, names: Iterable[_Name], num_threads: int | None = None, *, strings: _Strings = "pairs",
               level: str | None = None, file: Any = None, fd: int | None = None) -> ReadPlan:
    """A ReadPlan for `names` of the file at `path`.  Each entry of `names` is
    a dataset name, or a tuple (name, start, stop) for rows start to stop - 1
    of it.  Results are keyed by the entry as given.  `strings` chooses what
    variable-length string datasets give: "pairs" (an int64 array of n + 1
    offsets and a uint8 array of the string bytes) or "str" (an array of
    Python strings of the dataset's shape).  `level` picks the compiled
    level (default: the best the processor supports).  `file` (an open
    h5py.File of `path`) and `fd` (an open descriptor of it) are used instead
    of opening the file again, and left open."""
    planner = _Planner(os.fspath(path), num_threads, level, file=file, fd=fd)
    if isinstance(names, str):  # one name, not its characters
        names = [names]
    try:
        for entry in names:
            if isinstance(entry, tuple):
                planner.add(entry, *entry)
            else:
                planner.add(entry, entry)
        return ReadPlan(planner, strings)
    except BaseException:
        planner.close()
        raise


def read_datasets(path: _Path, names: Iterable[_Name], num_threads: int | None = None, *,
                  strings: _Strings = "pairs", level: str | None = None) -> Results:
    """{name: result} for the datasets `names` of the file at `path`: numpy
    arrays for fixed-size datasets, (offsets, bytes) pairs or Python strings
    for variable-length string datasets (see build_plan)."""
    with build_plan(path, names, num_threads, strings=strings, level=level) as plan:
        return plan.execute()


def read_rows(path: _Path, name: str, start: int | None, stop: int | None, num_threads: int | None = None, *,
              level: str | None = None, strings: _Strings = "pairs") -> Any:
    """Rows start to stop - 1 of dataset `name` (Python slice rules)."""
    key = (name, start, stop)
    with build_plan(path, [key], num_threads, strings=strings, level=level) as plan:
        return plan.execute()[key]
