"""Compressed chunked datasets: files written by h5py (and hdf5plugin for
zstd and blosc) read through the plan builder and compared byte for byte
with h5py at 1, 2 and 3 threads on every level; damaged chunks, written
with the library's direct chunk writes, each give their error; plans the
compiled function refuses before reading."""
import zlib

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
hdf5plugin = pytest.importorskip("hdf5plugin")

from h5_damage import chunk_records, patch_chunk  # noqa: E402
from pelma import h5read  # noqa: E402
from support import exactly  # noqa: E402

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

THREADS = [1, 2, 3]
DAMAGED = "the file is damaged"

FILTERS = {
    "shuffle+gzip1": dict(compression="gzip", compression_opts=1, shuffle=True),
    "shuffle+gzip9": dict(compression="gzip", compression_opts=9, shuffle=True),
    "gzip+fletcher32": dict(compression="gzip", fletcher32=True),
    "shuffle+gzip+fletcher32": dict(compression="gzip", shuffle=True, fletcher32=True),
    "fletcher32": dict(fletcher32=True),
    "lzf": dict(compression="lzf"),
    "shuffle+lzf": dict(compression="lzf", shuffle=True),
    "zstd": dict(hdf5plugin.Zstd(clevel=3)),
    "blosc-lz4": dict(hdf5plugin.Blosc(cname="lz4", shuffle=hdf5plugin.Blosc.SHUFFLE)),
    "blosc-zstd": dict(hdf5plugin.Blosc(cname="zstd", shuffle=hdf5plugin.Blosc.BITSHUFFLE)),
}
# The names ReadPlan.reasons() gives each pipeline, in the order of application.
PIPELINES = {
    "shuffle+gzip1": "shuffle, deflate", "shuffle+gzip9": "shuffle, deflate",
    "gzip+fletcher32": "deflate, Fletcher-32", "shuffle+gzip+fletcher32": "shuffle, deflate, Fletcher-32",
    "fletcher32": "Fletcher-32", "lzf": "lzf", "shuffle+lzf": "shuffle, lzf", "zstd": "zstd",
    "blosc-lz4": "blosc", "blosc-zstd": "blosc",
}

# A pairwise table over filter, dtype, rank, edge chunks (extents that are
# no multiple of the chunk), unwritten chunks and fill values:
# (filter, dtype, shape, chunks, written region or None for all, fill value).
CASES = [
    ("shuffle+gzip1", "<f4", (1000, 37), (64, 10), None, 0),
    ("shuffle+gzip1", "<i2", (30, 7, 9), (7, 3, 4), np.s_[10:20, 2:5, 1:8], -3),
    ("shuffle+gzip9", "<f8", (999,), (100,), np.s_[150:420], 2.5),
    ("shuffle+gzip9", "<u1", (40, 50), (40, 50), None, 0),
    ("gzip+fletcher32", "<i8", (17, 5, 3), (4, 5, 3), None, 0),
    ("shuffle+gzip+fletcher32", "<f4", (300, 20), (32, 20), np.s_[0:100], 1.5),
    ("fletcher32", "<u4", (101, 3), (10, 2), None, 0),
    ("lzf", "<f4", (1000, 37), (100, 37), None, 0),
    ("lzf", "<i4", (64, 64), (9, 10), np.s_[5:30, 20:64], 7),
    ("shuffle+lzf", "<u2", (7, 11, 13), (3, 4, 5), None, 0),
    ("zstd", "<f8", (500, 9), (64, 4), None, 0),
    ("zstd", "<i1", (1000,), (77,), np.s_[300:600], -1),
    ("blosc-lz4", "<f4", (257, 33), (32, 16), None, 0),
    ("blosc-lz4", "<i8", (9, 8, 7), (4, 4, 4), np.s_[0:4, :, :], 42),
    ("blosc-zstd", "<f4", (200, 30), (50, 30), None, 0),
    ("blosc-zstd", "<u2", (333,), (40,), np.s_[40:80], 9),
]


def case_name(case):
    kind, dtype, shape, chunks, region, _ = case
    rank = len(shape)
    return f"{kind}-{np.dtype(dtype).name}-{rank}d-{'holes' if region is not None else 'full'}"


def content(dtype, shape, seed):
    """Values that compress (smooth, few distinct) with some noise."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return (rng.lognormal(size=shape) * (rng.random(shape) < 0.3)).round(2).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(max(info.min, -50), min(info.max, 200), size=shape, endpoint=True).astype(dt)


@pytest.fixture(scope="module")
def compressed_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("compressed") / "compressed.h5"
    with h5py.File(path, "w") as f:
        for seed, case in enumerate(CASES):
            kind, dtype, shape, chunks, region, fill = case
            ds = f.create_dataset(case_name(case), shape=shape, dtype=dtype, chunks=chunks, fillvalue=fill,
                                  **FILTERS[kind])
            values = content(dtype, shape, seed)
            if region is None:
                ds[...] = values
            else:
                ds[region] = values[region]
        # Random 64-bit integers do not shrink: lzf gives up and the library
        # stores such chunks as they are, with the filter's mask bit set.
        rng = np.random.default_rng(99)
        f.create_dataset("incompressible", data=rng.integers(0, 2**62, 5000), chunks=(333,), compression="lzf")
        f.create_dataset("scaleoffset", data=np.arange(100, dtype=np.int32), chunks=(10,), scaleoffset=0)
        f.create_dataset("empty", shape=(0, 4), dtype=np.float32, chunks=(8, 4), maxshape=(None, 4), compression="gzip")
        f.create_dataset("nothing_written", shape=(20, 3), dtype=np.int16, chunks=(8, 3), compression="gzip",
                         fillvalue=11)
    return path


def h5py_reads(path, name, window=()):
    with h5py.File(path, "r") as f:
        return f[name][window]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("case", CASES, ids=[case_name(c) for c in CASES])
def test_reads_like_h5py(compressed_file, level, case, num_threads):
    name = case_name(case)
    with h5read.build_plan(compressed_file, [name], num_threads, level=level) as plan:
        assert plan.how() == {name: "fixed"}
        assert plan.reasons() == {name: f"compressed chunks decoded in parallel ({PIPELINES[case[0]]})"}
        out = plan.execute()[name]
    want = h5py_reads(compressed_file, name)
    assert out.dtype == want.dtype and out.shape == want.shape
    assert out.tobytes() == want.tobytes()


@pytest.mark.parametrize("num_threads", THREADS)
def test_row_windows_and_one_plan_for_all(compressed_file, level, num_threads):
    """Windows that start and stop inside chunks, and every dataset in one
    plan (chunks of several datasets dealt out together)."""
    names = [case_name(c) for c in CASES] + ["incompressible", "nothing_written", "empty"]
    windows = [(case_name(CASES[0]), 10, 700), (case_name(CASES[1]), 6, 8), (case_name(CASES[2]), 950, None),
               ("incompressible", 1, 2)]
    out = h5read.read_datasets(compressed_file, names + windows, num_threads, level=level)
    for name in names:
        assert out[name].tobytes() == h5py_reads(compressed_file, name).tobytes(), name
    for key in windows:
        name, start, stop = key
        assert out[key].tobytes() == h5py_reads(compressed_file, name, np.s_[start:stop]).tobytes(), key


def test_filter_mask_skips_filters_per_chunk(compressed_file, level):
    """Chunks lzf gave up on are stored as they are (mask bit 0 set); the
    last one, padded with zeros, compressed."""
    masks = {r[3] for r in chunk_records(compressed_file, "incompressible")}
    assert masks == {0, 1}
    out = h5read.read_datasets(compressed_file, ["incompressible"], 2, level=level)["incompressible"]
    assert out.tobytes() == h5py_reads(compressed_file, "incompressible").tobytes()


def test_datasets_left_to_h5py_say_why(compressed_file, level, monkeypatch):
    big = case_name(CASES[0])
    monkeypatch.setattr(h5read.planner, "_MAX_FILTERED_CHUNK", 64 * 10 * 4 - 1)
    with h5read.build_plan(compressed_file, ["scaleoffset", big], 2, level=level) as plan:
        assert plan.how() == {"scaleoffset": "h5py", big: "h5py"}
        assert plan.reasons() == {
            "scaleoffset": "filter 6 (scaleoffset) is not decoded by this build",
            big: "compressed chunks of 2560 bytes, more than the 2559 decoded in parallel",
        }
        out = plan.execute()
    assert out["scaleoffset"].tobytes() == h5py_reads(compressed_file, "scaleoffset").tobytes()
    assert out[big].tobytes() == h5py_reads(compressed_file, big).tobytes()


# ---------------------------------------------------------------------------
# Damaged chunks

LINE = np.arange(2000, dtype=np.int32)
CHUNK = 200  # elements: 800 bytes a chunk


def stored_chunk(kind, values, chunks=(CHUNK,)):
    """The stored bytes of the first chunk of `values` written with filter `kind`."""
    import io

    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        f.create_dataset("x", data=values, chunks=chunks, **FILTERS[kind])
        return f["x"].id.read_direct_chunk((0,))[1]


def flip_last(data, count=1):
    return data[:-count] + bytes(b ^ 0xFF for b in data[-count:])


def flip_middle(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x5A]) + data[middle + 1:]


# (id, filter, the stored bytes of chunk (400,) from the good ones, error text after "the chunk at (400,) ").
DAMAGES = [
    ("inflate-bomb", "shuffle+gzip1", lambda good: zlib.compress(b"\0" * (CHUNK * 4 * 1000)),
     "decodes by deflate to more than the 800 bytes a chunk of its dataset can take"),
    ("inflate-short", "shuffle+gzip1", lambda good: zlib.compress(b"\0" * 796),
     "decodes to 796 bytes (deflate, shuffle undone), but a chunk of its dataset takes 800"),
    ("raw-short", "shuffle+gzip1", (lambda good: bytes(796), 0b11),
     "is stored in 796 bytes, but a chunk of its dataset takes 800"),
    ("inflate-truncated", "shuffle+gzip1", lambda good: good[: len(good) // 2],
     "cannot be decoded by deflate (invalid or truncated zlib stream)"),
    ("inflate-adler32", "shuffle+gzip1", lambda good: flip_last(good),
     "cannot be decoded by deflate (invalid or truncated zlib stream)"),
    ("not-zlib", "shuffle+gzip9", lambda good: b"\x12\x34" + good[2:],
     "cannot be decoded by deflate (invalid or truncated zlib stream)"),
    ("fletcher32-checksum", "shuffle+gzip+fletcher32", lambda good: flip_last(good),
     "fails its Fletcher-32 checksum"),
    ("fletcher32-data", "shuffle+gzip+fletcher32", flip_middle, "fails its Fletcher-32 checksum"),
    ("fletcher32-too-short", "fletcher32", lambda good: good[:3],
     "cannot be decoded by Fletcher-32 (fewer than 4 bytes)"),
    ("fletcher32-size", "fletcher32", lambda good: good[:400] + good[-4:], "fails its Fletcher-32 checksum"),
    ("lzf-truncated", "lzf", lambda good: good[: len(good) // 2], "cannot be decoded by lzf (invalid lzf data)"),
    ("lzf-bomb", "lzf", lambda good: stored_chunk("lzf", np.zeros(CHUNK * 50, np.int32), (CHUNK * 50,)),
     "decodes by lzf to more than the 800 bytes a chunk of its dataset can take"),
    ("zstd-garbage", "zstd", lambda good: b"\0" * 64, "cannot be decoded by zstd (Unknown frame descriptor)"),
    ("zstd-truncated", "zstd", lambda good: good[: len(good) // 2],
     "cannot be decoded by zstd (Src size is incorrect)"),
    ("zstd-bomb", "zstd", lambda good: stored_chunk("zstd", np.zeros(CHUNK * 50, np.int32), (CHUNK * 50,)),
     "decodes by zstd to more than the 800 bytes a chunk of its dataset can take"),
    ("blosc-header", "blosc-lz4", lambda good: b"\0" * 64, "cannot be decoded by blosc (invalid blosc header)"),
    ("blosc-truncated", "blosc-lz4", lambda good: good[: len(good) // 2],
     "cannot be decoded by blosc (invalid blosc header)"),
    ("blosc-bomb", "blosc-zstd", lambda good: stored_chunk("blosc-zstd", np.zeros(CHUNK * 50, np.int32),
                                                          (CHUNK * 50,)),
     "decodes by blosc to more than the 800 bytes a chunk of its dataset can take"),
]


@pytest.mark.parametrize("num_threads", [1, 2, 3])
@pytest.mark.parametrize("kind,damage,error", [d[1:] for d in DAMAGES], ids=[d[0] for d in DAMAGES])
def test_damaged_chunks(tmp_path, level, kind, damage, error, num_threads):
    """`damage` makes the stored bytes from the good ones (or is a pair of
    that and the chunk's filter mask)."""
    damage, mask = damage if isinstance(damage, tuple) else (damage, 0)
    path = tmp_path / "damaged.h5"
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("x", data=LINE, chunks=(CHUNK,), **FILTERS[kind])
        good = ds.id.read_direct_chunk((400,))[1]
        ds.id.write_direct_chunk((400,), damage(good), mask)
    message = f"{path}, dataset 'x': the chunk at (400,) {error}: {DAMAGED}"
    with h5read.build_plan(path, ["x"], num_threads, level=level) as plan:
        assert plan.how() == {"x": "fixed"}
        with pytest.raises(ValueError, match=exactly(message)):
            plan.execute()


def test_first_damaged_chunk_is_reported(tmp_path, level):
    """Two damaged chunks: at any team size the error names the earlier one."""
    path = tmp_path / "two.h5"
    with h5py.File(path, "w") as f:
        ds = f.create_dataset("x", data=LINE, chunks=(CHUNK,), **FILTERS["shuffle+gzip1"])
        for at in (600, 1800):
            ds.id.write_direct_chunk((at,), b"not zlib at all")
    for num_threads in THREADS:
        with pytest.raises(ValueError, match=r"the chunk at \(600,\) cannot be decoded by deflate"):
            h5read.read_datasets(path, ["x"], num_threads, level=level)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_stored_size_past_the_end_of_the_file(tmp_path, level, num_threads):
    path = tmp_path / "past.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=LINE, chunks=(CHUNK,), **FILTERS["shuffle+gzip1"])
    patch_chunk(path, "x", (1800,), new_size=1 << 20)
    with pytest.raises(ValueError, match=r"'x': the chunk at \(1800,\) \(1048576 bytes at file offset \d+\) lies "
                                         r"past the end of the file"):
        h5read.build_plan(path, ["x"], num_threads, level=level)


# ---------------------------------------------------------------------------
# The compiled function's own checks, before anything is read


def filtered_call(hdf5, fd, *, words=None, destination=None, chunk=(0, (0,), 0, 10, 0), names=("x",), threads=1):
    """read_filtered_chunks for one rank-1 int32 dataset of 100 elements in
    chunks of 10 with deflate, and one chunk (dataset, coordinates, file
    offset, stored size, mask), or several (a list of each)."""
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    words = [1, 4, 0, 10, 100, 1, 1, 1, 4] if words is None else words
    destination = np.zeros(100, np.int32) if destination is None else destination
    dataset, coordinates, offset, size, mask = chunk
    if not isinstance(dataset, list):  # one chunk
        dataset, coordinates, offset, size, mask = [dataset], [coordinates], [offset], [size], [mask]
    return hdf5.read_filtered_chunks(fd, [destination], list(names), u64([0, len(words)]), u64(words), u64(dataset),
                                     u64([c for chunk in coordinates for c in chunk]), u64(offset), u64(size),
                                     u64(mask), threads)


BAD_FILTERED_PLANS = [
    (dict(words=[1, 4, 0, 10, 100, 1, 99, 0]), "dataset 0: filter 99 cannot be decoded by this build"),
    (dict(words=[1, 4, 0, 10, 100, 1, 1]), "dataset 0: its record is too short"),
    (dict(words=[1, 4, 0, 10, 100, 0, 7]), "dataset 0: its record has 1 words too many"),
    (dict(words=[0, 4, 0, 0]), "dataset 0: rank 0 is not between 1 and 32"),
    (dict(words=[1, 4, 0, 0, 100, 0]), "dataset 0: a chunk extent is 0"),
    (dict(words=[1, 4, 0, (16 << 20) + 1, 100, 0]), "dataset 0: its chunks are larger than 67,108,864 bytes"),
    (dict(chunk=(1, (0,), 0, 10, 0)), "chunk 0 names dataset 1, but there are 1"),
    (dict(chunk=(0, (0, 0), 0, 10, 0)), "chunk_coordinates has 2 entries, but the chunks' ranks add up to 1"),
    (dict(chunk=(0, (5,), 0, 10, 0)), "chunk 0 is not on the grid of chunks of dataset 0"),
    (dict(chunk=([0, 0, 0], [(20,), (10,), (20,)], [0, 0, 0], [10, 10, 10], [0, 0, 0])),
     "chunks 0 and 2 are the same chunk of dataset 0"),
    (dict(chunk=(0, (0,), 0, 2 * 40 + 65537, 0)),
     "chunk 0 is stored in 65,617 bytes, more than any filter makes of a chunk of 40 bytes"),
    (dict(destination=np.zeros(99, np.int32)), "destinations entry 0 holds 396 bytes, but its result takes 400"),
    (dict(destination=np.zeros(200, np.int32)[::2]), "destinations entry 0 is not a C-contiguous writable array"),
]


@pytest.mark.parametrize("call,message", BAD_FILTERED_PLANS, ids=[m for _, m in BAD_FILTERED_PLANS])
def test_bad_filtered_plans_fail_before_reading(hdf5, tmp_path, call, message):
    path = tmp_path / "zeros.bin"
    path.write_bytes(bytes(1024))
    import os

    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(ValueError, match=exactly(message)):
            filtered_call(hdf5, fd, **call)
    finally:
        os.close(fd)


def test_compiled_errors_without_names_and_at_the_end_of_the_file(hdf5, tmp_path):
    import os

    stored = zlib.compress(np.arange(10, dtype=np.int32).tobytes())
    path = tmp_path / "one.bin"
    path.write_bytes(stored)
    fd = os.open(path, os.O_RDONLY)
    try:
        out = np.zeros(100, np.int32)
        filtered_call(hdf5, fd, destination=out, chunk=(0, (90,), 0, len(stored), 0))
        assert (out[90:] == np.arange(10)).all() and not out[:90].any()
        with pytest.raises(ValueError, match=exactly("dataset 0: the chunk at (0,) cannot be decoded by deflate "
                                                     "(invalid or truncated zlib stream): " + DAMAGED)):
            filtered_call(hdf5, fd, chunk=(0, (0,), 1, len(stored) - 1, 0), names=())
        with pytest.raises(EOFError, match=exactly("pread() reached unexpected EOF")):
            filtered_call(hdf5, fd, chunk=(0, (0,), 0, len(stored) + 1, 0), threads=2)
    finally:
        os.close(fd)
