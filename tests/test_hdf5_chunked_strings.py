"""Chunked variable-length string datasets (chunked tables of references):
files written by h5py (hdf5plugin for zstd) read through the plan builder and
compared byte for byte with h5py at 1, 2 and 3 threads on every level; row
windows; unwritten chunks; damaged chunks and damaged references, each with
its error."""
import zlib

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
hdf5plugin = pytest.importorskip("hdf5plugin")

from h5_damage import patch_chunk  # noqa: E402
from hdf5_support import strings_of  # noqa: E402
from pelma import h5read  # noqa: E402
from support import exactly  # noqa: E402

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

THREADS = [1, 2, 3]
VIA_HEAP = "variable-length strings resolved through the global heap from references in "
PLAIN = VIA_HEAP + "uncompressed chunks"

FILTERS = {
    "none": {},
    "gzip": dict(compression="gzip"),
    "shuffle+gzip": dict(compression="gzip", compression_opts=9, shuffle=True),
    "lzf": dict(compression="lzf"),
    "shuffle+lzf": dict(compression="lzf", shuffle=True),
    "zstd": dict(hdf5plugin.Zstd(clevel=5)),
}
PIPELINES = {"gzip": "deflate", "shuffle+gzip": "shuffle, deflate", "lzf": "lzf", "shuffle+lzf": "shuffle, lzf",
             "zstd": "zstd"}


def words(count, seed):
    """Strings of many lengths: empty ones, ASCII, accented and CJK text,
    some longer than a heap object's usual few bytes."""
    rng = np.random.default_rng(seed)
    pieces = ["", "a", "héllo", "日本語", "tab\t", "x" * 70, "ACGT-1", "ünï"]
    return np.array([f"{i}" * (i % 3) + pieces[i % len(pieces)] * int(rng.integers(0, 4)) for i in range(count)],
                    dtype=object)


# (name, filter, shape, chunks, written region (None: all), maxshape)
CASES = [
    ("rows", "none", (1000,), (64,), None, None),
    ("resizable", "none", (700,), None, None, (None,)),  # h5py picks the chunks
    ("gzip", "gzip", (999,), (100,), None, None),
    ("gzip-holes", "gzip", (1000,), (64,), np.s_[100:300], None),
    ("gzip-nothing-written", "gzip", (50,), (8,), np.s_[0:0], None),
    ("shuffle+gzip-large", "shuffle+gzip", (25000,), (1024,), None, None),  # sliced among the threads
    ("lzf", "lzf", (333,), (40,), None, None),
    ("shuffle+lzf-2d", "shuffle+lzf", (60, 7), (9, 3), None, None),  # chunks of any shape
    ("zstd", "zstd", (500,), (77,), np.s_[0:400], None),
    ("gzip-2d-holes", "gzip", (40, 6), (16, 4), np.s_[0:20, 2:6], None),
    ("rows-2d", "none", (50, 4), (8, 4), None, None),  # row blocks spanning every column
    ("rows-holes", "none", (200,), (32,), np.s_[40:90], None),
    ("ascii", "gzip", (100,), (30,), None, None),
]


@pytest.fixture(scope="module")
def strings_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("strings") / "chunked_strings.h5"
    with h5py.File(path, "w") as f:
        for seed, (name, kind, shape, chunks, region, maxshape) in enumerate(CASES):
            encoding = "ascii" if name == "ascii" else "utf-8"
            values = words(int(np.prod(shape)), seed).reshape(shape)
            if encoding == "ascii":
                values = np.array([v.encode("ascii", "replace") for v in values.reshape(-1)], dtype=object)
            ds = f.create_dataset(name, shape=shape, dtype=h5py.string_dtype(encoding), chunks=chunks or True,
                                  maxshape=maxshape, **FILTERS[kind])
            if region is None:
                ds[...] = values
            else:
                ds[region] = values[region]
        f.create_dataset("contiguous", data=words(300, 99), dtype=h5py.string_dtype())
        f.create_dataset("numbers", data=np.arange(1000, dtype=np.float32), chunks=(100,), compression="gzip")
        # Not read by the plan: uncompressed chunks that are no runs of rows,
        # and unwritten chunks of a fill value the writer set.
        f.create_dataset("columns", data=words(60, 5).reshape(10, 6), dtype=h5py.string_dtype(), chunks=(5, 3))
        f.create_dataset("own-fill", shape=(40,), dtype=h5py.string_dtype(), chunks=(8,), fillvalue="-",
                         compression="gzip")[0:8] = words(8, 6)
        f.create_dataset("own-fill-covered", shape=(16,), dtype=h5py.string_dtype(), chunks=(8,), fillvalue="-",
                         compression="gzip")[:] = words(16, 7)
    return path


def h5py_strings(path, name, selection=()):
    with h5py.File(path, "r") as f:
        values = np.asarray(f[name][selection], dtype=object).reshape(-1)
    return [v if isinstance(v, bytes) else v.encode() for v in values]


def reason(kind):
    return PLAIN if kind == "none" else VIA_HEAP + f"compressed chunks decoded in parallel ({PIPELINES[kind]})"


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("name,kind", [c[:2] for c in CASES], ids=[c[0] for c in CASES])
def test_reads_like_h5py(strings_file, level, name, kind, num_threads):
    with h5read.build_plan(strings_file, [name], num_threads, level=level) as plan:
        assert plan.how() == {name: "string"}
        assert plan.reasons() == {name: reason(kind)}
        offsets, data = plan.execute()[name]
    assert offsets.dtype == np.int64 and data.dtype == np.uint8
    assert strings_of(offsets, data) == h5py_strings(strings_file, name)


@pytest.mark.parametrize("num_threads", THREADS)
def test_windows_and_every_kind_in_one_plan(strings_file, level, num_threads):
    """Windows starting and stopping inside chunks and across unwritten
    ones, beside contiguous strings and compressed numbers: the strings of
    read_all_datasets and of the in-memory tables keep their places."""
    windows = [("gzip", 150, 461), ("gzip-holes", 50, 320), ("rows", 63, 65), ("shuffle+lzf-2d", 8, 19),
               ("shuffle+gzip-large", 10000, 24999), ("zstd", 390, None), ("rows-2d", 7, 9), ("lzf", 5, 5)]
    names = [c[0] for c in CASES] + ["contiguous"]
    got = h5read.read_datasets(strings_file, ["numbers", *windows, *names], num_threads, level=level)
    for name in names:
        assert strings_of(*got[name]) == h5py_strings(strings_file, name), name
    for key in windows:
        name, start, stop = key
        assert strings_of(*got[key]) == h5py_strings(strings_file, name, np.s_[start:stop]), key
    assert got["numbers"].tolist() == list(range(1000))


def test_python_strings(strings_file, level):
    names = ["gzip-holes", "shuffle+lzf-2d", "ascii"]
    got = h5read.read_datasets(strings_file, names, 2, strings="str", level=level)
    with h5py.File(strings_file, "r") as f:
        for name in names:
            assert got[name].shape == f[name].shape
            assert got[name].tolist() == f[name].asstr()[()].tolist(), name


def test_left_to_h5py_with_a_reason(strings_file, level):
    """Uncompressed chunks that are no runs of rows go to h5py, as fixed-size
    ones do; so do unwritten chunks of a fill value the writer set (which the
    library writes into the heap as it reads: h5py's read of a file open for
    reading fails, and so does the plan's).  Once every chunk is written
    such a fill value is never read."""
    names = ["columns", "own-fill", "own-fill-covered"]
    with h5read.build_plan(strings_file, names, 2, level=level) as plan:
        assert plan.how() == {"columns": "h5py", "own-fill": "h5py", "own-fill-covered": "string"}
        assert plan.reasons() == {
            "columns": "uncompressed chunks that are not contiguous runs of the result",
            "own-fill": "variable-length strings with unwritten chunks and a fill value set by the writer",
            "own-fill-covered": reason("gzip"),
        }
        with pytest.raises(OSError, match="no write intent on file"):
            plan.execute()
    with pytest.raises(OSError, match="no write intent on file"):
        h5py_strings(strings_file, "own-fill")
    got = h5read.read_datasets(strings_file, ["columns", "own-fill-covered"], 2, level=level)
    for name in ("columns", "own-fill-covered"):
        assert strings_of(*got[name]) == h5py_strings(strings_file, name)


# ---------------------------------------------------------------------------
# Damaged chunks and references

DAMAGED = "the file is damaged"
CHUNK = 4  # strings a chunk


def damaged_file(path, kind, change):
    """Eight strings in chunks of four; `change(references)` returns new
    bytes for the references of the chunk at (4,), written back stored
    through the dataset's filter.  Returns the original references."""
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("x", data=words(8, 1), dtype=h5py.string_dtype(), chunks=(CHUNK,), **FILTERS[kind])
        stored = ds.id.read_direct_chunk((CHUNK,))[1]
        references = zlib.decompress(stored) if kind == "gzip" else stored
        new = change(bytearray(references))
        ds.id.write_direct_chunk((CHUNK,), zlib.compress(bytes(new)) if kind == "gzip" else bytes(new))
    return references


def reference_field(references, string, start, size, value):
    """Sets bytes [start, start + size) of reference `string` (of 16 bytes:
    length, collection address, object index)."""
    at = 16 * string + start
    references[at:at + size] = int(value).to_bytes(size, "little")
    return references


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("kind", ["none", "gzip"])
def test_damaged_references(tmp_path, level, kind, num_threads):
    """A reference naming an object its collection lacks gives the error of
    contiguous string datasets; one naming a collection past the end of the
    file gives EOFError.  Neither reads or writes outside owned memory (the
    sanitizer run checks)."""
    path = tmp_path / "missing.h5"
    original = damaged_file(path, kind, lambda r: reference_field(r, 1, 12, 4, 999))
    address = int.from_bytes(original[16 + 4:16 + 12], "little")
    with h5read.build_plan(path, ["x"], num_threads, level=level) as plan:
        assert plan.how() == {"x": "string"}
        with pytest.raises(ValueError, match=exactly(
                f"string dataset 0 (entry 0 of reference_tables), string 5: heap object 999 is not in the global "
                f"heap collection at file offset {address}; {DAMAGED}")):
            plan.execute()
    damaged_file(path, kind, lambda r: reference_field(r, 2, 4, 8, 1 << 40))
    with pytest.raises(EOFError, match=exactly("pread() reached unexpected EOF")):
        h5read.read_datasets(path, ["x"], num_threads, level=level)


def test_damaged_chunk_of_a_string_table(tmp_path, level):
    path = tmp_path / "chunk.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=words(8, 1), dtype=h5py.string_dtype(), chunks=(CHUNK,), **FILTERS["gzip"])
        f["x"].id.write_direct_chunk((CHUNK,), b"not zlib at all")
    with pytest.raises(ValueError, match=exactly(f"{path}, dataset 'x': the chunk at (4,) cannot be decoded by "
                                                 f"deflate (invalid or truncated zlib stream): {DAMAGED}")):
        h5read.read_datasets(path, ["x"], 2, level=level)


@pytest.mark.parametrize("change,message", [
    (dict(new_size=65), "the chunk at (4,) is stored in 65 bytes, but a chunk of (4,) elements takes 64"),
    (dict(new_coords=(0,)), "two chunk records claim the chunk at (0,)"),
])
def test_damaged_records_of_an_uncompressed_string_table(tmp_path, level, change, message):
    """Records are checked as those of fixed-size chunks, a reference being
    an element of 16 bytes."""
    path = tmp_path / "records.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=words(8, 1), dtype=h5py.string_dtype(), chunks=(CHUNK,))
    patch_chunk(path, "x", (CHUNK,), **change)
    with pytest.raises(ValueError, match=exactly(f"{path}, dataset 'x': {message}: {DAMAGED}")):
        h5read.build_plan(path, ["x"], 2, level=level)
