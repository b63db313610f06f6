"""read_plan, the one compiled call of a read: equal to the three calls it
replaces (read_all_datasets, read_filtered_chunks, resolve_string_references)
on the plans of real files, the first failing piece in plan order reported
at every team size, the plans it refuses, and the reason and the one-time
warning when a dataset falls back to h5py for want of a decoder."""
import warnings
import zlib

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from pelma import _levels, h5read  # noqa: E402
from support import exactly  # noqa: E402

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]

SD = h5py.string_dtype()
WORDS = [f"w{i}-" + "x" * (i % 13) for i in range(12000)]


@pytest.fixture(scope="module")
def every_kind(tmp_path_factory):
    """A file with every kind of piece: contiguous numbers and strings,
    uncompressed chunks (of numbers and of string references), compressed
    chunks (of numbers and of string references), unwritten chunks."""
    path = tmp_path_factory.mktemp("plan") / "every.h5"
    rng = np.random.default_rng(3)
    with h5py.File(path, "w") as f:
        f.create_dataset("contiguous", data=rng.random(300_000))
        f.create_dataset("small", data=np.arange(7, dtype=np.int16))
        f.create_dataset("strings", data=np.array(WORDS, dtype=object), dtype=SD)
        f.create_dataset("few_strings", data=np.array(WORDS[:5], dtype=object), dtype=SD)
        f.create_dataset("rows", data=rng.random((500, 6)).astype(np.float32), chunks=(64, 6))
        part = f.create_dataset("partial", shape=(100,), dtype=np.int32, chunks=(10,), fillvalue=-4)
        part[30:60] = 9
        f.create_dataset("chunked_strings", data=np.array(WORDS[:3000], dtype=object), dtype=SD, chunks=(500,))
        if 1 in h5read._decoded_filters(_levels.module("hdf5")):
            f.create_dataset("gzip", data=rng.integers(0, 50, (400, 30)), chunks=(32, 7), compression="gzip",
                             shuffle=True)
            f.create_dataset("gzip_strings", data=np.array(WORDS[::3], dtype=object), dtype=SD, chunks=(333,),
                             compression="gzip")
    return path


def _snapshot(plan):
    return [t.array.copy() for t in plan.targets] + [t.array.copy() for t in plan._planner.string_tables]


def _restore(plan, saved):
    arrays = [t.array for t in plan.targets] + [t.array for t in plan._planner.string_tables]
    for array, before in zip(arrays, saved):
        array[...] = before


@pytest.mark.parametrize("num_threads", [1, 2, 3, 16])
def test_one_call_equals_the_three_calls(every_kind, level, num_threads):
    with h5py.File(every_kind, "r") as f:
        names = list(f)
    with h5read.build_plan(every_kind, names, num_threads, level=level) as plan:
        assert "h5py" not in plan.how().values(), plan.reasons()
        before = _snapshot(plan)
        offsets_3, data_3 = plan.run_separately()
        after_3 = _snapshot(plan)
        _restore(plan, before)
        offsets_1, data_1 = plan.run()
        after_1 = _snapshot(plan)
        assert [a.tobytes() for a in after_1] == [a.tobytes() for a in after_3]
        assert len(offsets_1) == len(offsets_3) >= 3
        for o1, d1, o3, d3 in zip(offsets_1, data_1, offsets_3, data_3):
            assert o1.tolist() == o3.tolist() and d1[:o1[-1]].tobytes() == d3[:o3[-1]].tobytes()
        got = plan.execute()
    with h5py.File(every_kind, "r") as f:
        for name in names:
            expected = f[name][()]
            if expected.dtype == object:
                offsets, data = got[name]
                assert [data[offsets[i]:offsets[i + 1]].tobytes() for i in range(len(offsets) - 1)] == \
                    list(expected), name
            else:
                assert got[name].tobytes() == expected.tobytes(), name


# ---------------------------------------------------------------------------
# The first failing piece in plan order

CHUNK = 1 << 16
COUNT = 96


def _deflate_plan(hdf5, path, *, damaged=(), past_end=(), ranges_past_end=False):
    """A plan of COUNT compressed chunks of 64 KiB (deflate) of one dataset of
    bytes, some stored as bytes that do not inflate or placed past the end of
    the file, after an uncompressed byte range that may lie past the end."""
    good = zlib.compress(bytes(range(256)) * (CHUNK // 256))
    bad = b"\x78\x9c" + b"\xff" * 40
    stored, offsets, sizes = bytearray(), [], []
    for j in range(COUNT):
        data = bad if j in damaged else good
        offsets.append(len(stored) + (1 << 40 if j in past_end else 0))
        sizes.append(len(data))
        stored += data
    path.write_bytes(bytes(stored))
    destination = np.zeros(COUNT * CHUNK, np.uint8)
    plain = np.zeros(4096, np.uint8)
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    words = [1, 1, 0, CHUNK, COUNT * CHUNK, 1, 1, 0]
    chunks = np.array([[(1 << 40) if ranges_past_end else 0, plain.nbytes, plain.ctypes.data]], np.uint64)
    compressed = u64([[0, o, s, 0] for o, s in zip(offsets, sizes)])
    coordinates = u64([j * CHUNK for j in range(COUNT)])
    def read(fd, threads, keep=(plain, destination)):  # the arrays the plan's addresses name stay alive
        return hdf5.read_plan(fd, [], None, chunks, [destination], ["x"], u64([0, len(words)]), u64(words),
                              compressed, coordinates, None, None, u64([8, 8]), None, threads)

    return read


@pytest.mark.parametrize("case", ["damaged first", "past the end first", "range first"])
def test_the_first_failing_piece_in_plan_order_at_every_team_size(hdf5, tmp_path, case):
    if 1 not in hdf5.decoded_filters:
        pytest.skip("this build decodes no deflate")
    path = tmp_path / "chunks.bin"
    if case == "damaged first":
        read = _deflate_plan(hdf5, path, damaged={17, 60}, past_end={40, 90})
        error, text = ValueError, f"x: the chunk at ({17 * CHUNK},) cannot be decoded by deflate"
    elif case == "past the end first":
        read = _deflate_plan(hdf5, path, damaged={41, 60}, past_end={40, 90})
        error, text = EOFError, "pread() reached unexpected EOF"
    else:
        read = _deflate_plan(hdf5, path, damaged={0}, ranges_past_end=True)
        error, text = EOFError, "pread() reached unexpected EOF"
    with open(path, "rb") as f:
        for threads in (1, 2, 3, 8, 8, 8):
            with pytest.raises(error) as caught:
                read(f.fileno(), threads)
            assert str(caught.value).startswith(text), (threads, str(caught.value))


def test_a_sound_plan_of_many_pieces_reads_at_every_team_size(hdf5, tmp_path):
    if 1 not in hdf5.decoded_filters:
        pytest.skip("this build decodes no deflate")
    read = _deflate_plan(hdf5, tmp_path / "chunks.bin")
    with open(tmp_path / "chunks.bin", "rb") as f:
        for threads in (1, 4, 8):
            assert read(f.fileno(), threads) == ([], [], [])


# ---------------------------------------------------------------------------
# Plans refused before anything is read

def _refused(hdf5, fd, **change):
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    a = np.zeros(16, np.uint8)
    arguments = dict(fd=fd, large_fixed_arrays=[], large_fixed_file_offsets=None,
                     chunks=u64([[0, 16, a.ctypes.data]]), filtered_destinations=None, filtered_names=None,
                     dataset_bounds=None, dataset_words=None, filtered_chunks=None, chunk_coordinates=None,
                     string_tables=None, reference_tables=None, sizes=u64([8, 8]), scanned=None, num_threads=2)
    arguments.update(change)
    return lambda: hdf5.read_plan(**arguments), a


REFUSED = [
    (dict(chunks=np.zeros((1, 2), np.uint64)),
     "chunks must have 3 columns (file offset, byte count, destination address), got 2"),
    (dict(filtered_chunks=np.zeros((2, 3), np.uint64)),
     "filtered_chunks must have 4 columns (dataset, file offset, stored size, filter mask), got 3"),
    (dict(string_tables=np.zeros((1, 3), np.uint64)),
     "string_tables must have 2 columns (file offset, number of strings), got 3"),
    (dict(sizes=np.array([8], np.uint64)), "sizes must hold the file's size of lengths and size of offsets, got 1 "
                                           "entries"),
    (dict(sizes=np.array([8, 0], np.uint64)), "offset_size must be between 1 and 8, got 0"),
    (dict(string_tables=np.array([[0, 2**32]], np.uint64)),
     "string dataset 0 has 4,294,967,296 strings, more than the 4,294,967,295 that can be read"),
    (dict(reference_tables=[np.zeros(17, np.uint8)]),
     "reference_tables entry 0 holds 17 bytes, not a whole number of 16-byte references"),
    (dict(scanned=np.zeros((1, 3), np.uint64)),
     "scanned must have 4 columns (address, byte count, item size, signed), got 3"),
    (dict(scanned=np.array([[0, 16, 2, 0]], np.uint64)), "scanned row 0: the item size must be 4 or 8, got 2"),
    (dict(scanned=np.array([[0, 16, 4, 2]], np.uint64)), "scanned row 0: signed must be 0 or 1, got 2"),
    (dict(scanned=np.array([[0, 16, 8, 0], [4, 8, 8, 1]], np.uint64)),
     "scanned row 1: 8 bytes at address 0x4 are not whole items of 8 bytes on their boundaries"),
    (dict(scanned=np.array([[0, 10, 4, 0]], np.uint64)),
     "scanned row 0: 10 bytes at address 0x0 are not whole items of 4 bytes on their boundaries"),
]


@pytest.mark.parametrize("change,message", REFUSED)
def test_bad_plans_fail_before_reading(hdf5, tmp_path, change, message):
    path = tmp_path / "data.bin"
    path.write_bytes(b"\x01" * 64)
    with open(path, "rb") as f:
        read, a = _refused(hdf5, f.fileno(), **change)
        with pytest.raises(ValueError, match=exactly(message)):
            read()
        assert not a.any()


@pytest.mark.parametrize("cut", ["start", "end"])
def test_a_chunk_that_writes_part_of_a_scanned_item_is_refused(hdf5, tmp_path, cut):
    path = tmp_path / "data.bin"
    path.write_bytes(b"\x01" * 64)
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    with open(path, "rb") as f:
        target = np.zeros(6, np.int64)
        at = target.ctypes.data + 8  # the scanned range: items 1 to 4 of target
        rows = [[0, 8, at - 8], [8, 28, at + 4]] if cut == "start" else [[0, 8, at], [8, 20, at + 8]]
        read, _ = _refused(hdf5, f.fileno(), chunks=u64(rows), scanned=u64([[at, 32, 8, 1]]))
        with pytest.raises(ValueError, match=exactly("scanned row 0: chunk 1 writes part of one of its items")):
            read()
        assert not target.any()


@pytest.fixture
def one_deflated_chunk(hdf5, tmp_path):
    """A file holding one deflated chunk of sixteen bytes 0x07."""
    if 1 not in hdf5.decoded_filters:
        pytest.skip("this build decodes no deflate")
    path = tmp_path / "data.bin"
    path.write_bytes(zlib.compress(b"\x07" * 16))
    return path


def test_a_compressed_destination_of_other_items_is_not_scanned(hdf5, one_deflated_chunk):
    path = one_deflated_chunk
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    with open(path, "rb") as f:
        target = np.zeros(16, np.uint8)  # items of one byte, scanned as 4-byte ones
        read, _ = _refused(hdf5, f.fileno(), chunks=None, filtered_destinations=[target], filtered_names=["x"],
                           dataset_bounds=u64([0, 8]), dataset_words=u64([1, 1, 0, 16, 16, 1, 1, 0]),
                           filtered_chunks=u64([[0, 0, path.stat().st_size, 0]]), chunk_coordinates=u64([0]),
                           scanned=u64([[target.ctypes.data, 16, 4, 0]]))
        with pytest.raises(ValueError, match=exactly(
                "scanned row 0: filtered_destinations[0] shares bytes with it but is not a one-dimensional "
                "dataset of its items")):
            read()
        assert not target.any()


def test_the_extremes_of_scanned_ranges_at_every_team_size(hdf5, tmp_path):
    """Extremes of ranges written by pieces of every kind: a large dataset
    of several pieces, chunks of it scanned in part, compressed chunks of
    a dataset whose result starts in its second chunk; a range no piece
    writes gives None."""
    if 1 not in hdf5.decoded_filters:
        pytest.skip("this build decodes no deflate")
    rng = np.random.default_rng(5)
    big = rng.integers(-2**31, 2**31, 2_300_000, dtype=np.int64).astype("<i4")  # two pieces and a part
    small = rng.integers(0, 2**64, 600, dtype=np.uint64)
    packed = rng.integers(-2**40, 2**40, 4 * 256, dtype=np.int64)
    streams = [zlib.compress(packed[j * 256:(j + 1) * 256].tobytes()) for j in range(4)]
    path = tmp_path / "data.bin"
    at = [0, big.nbytes, big.nbytes + small.nbytes]
    path.write_bytes(big.tobytes() + small.tobytes() + b"".join(streams))
    starts = np.cumsum([at[2]] + [len(s) for s in streams])[:-1]
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    with open(path, "rb") as f:
        for threads in (1, 2, 3, 8):
            a, b, c, unwritten = (np.zeros_like(big), np.zeros_like(small), np.zeros(3 * 256 - 100, np.int64),
                                  np.zeros(4, np.int32))
            chunks = u64([[at[1], 2400, b.ctypes.data], [at[1] + 2400, 2400, b.ctypes.data + 2400]])
            words = [1, 8, 100, 256, len(c), 1, 1, 0]
            scanned = u64([[a.ctypes.data, a.nbytes, 4, 1], [b.ctypes.data + 800, 3200, 8, 0],
                           [c.ctypes.data, c.nbytes, 8, 1], [unwritten.ctypes.data, 16, 4, 1]])
            _, _, found = hdf5.read_plan(f.fileno(), [a], u64([0]), chunks, [c], ["c"], u64([0, len(words)]),
                                         u64(words), u64([[0, starts[j], len(streams[j]), 0] for j in range(3)]),
                                         u64([0, 256, 512]), None, None, u64([8, 8]), scanned, threads)
            window = packed[100:3 * 256]
            assert found == [(int(big.min()), int(big.max())), (int(small[100:500].min()), int(small[100:500].max())),
                             (int(window.min()), int(window.max())), None], threads
            assert np.array_equal(a, big) and np.array_equal(b, small) and np.array_equal(c, window)


def test_a_compressed_destination_that_meets_a_chunk_is_refused(hdf5, one_deflated_chunk):
    path = one_deflated_chunk
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    with open(path, "rb") as f:
        target = np.zeros(16, np.uint8)
        read, _ = _refused(hdf5, f.fileno(), chunks=u64([[0, 8, target.ctypes.data + 8]]),
                           filtered_destinations=[target], filtered_names=["x"], dataset_bounds=u64([0, 8]),
                           dataset_words=u64([1, 1, 0, 16, 16, 1, 1, 0]),
                           filtered_chunks=u64([[0, 0, path.stat().st_size, 0]]), chunk_coordinates=u64([0]))
        with pytest.raises(ValueError, match=exactly(
                "filtered_destinations[0] and the destination of chunk 0 overlap: a read plan may write each "
                "byte of memory once only")):
            read()
        assert not target.any()


# ---------------------------------------------------------------------------
# A decoder this build lacks

def test_a_missing_decoder_is_named_and_warned_about_once(tmp_path, monkeypatch, level):
    path = tmp_path / "gzip.h5"
    with h5py.File(path, "w") as f:
        for name in ("a", "b"):
            f.create_dataset(name, data=np.arange(100), chunks=(10,), compression="gzip")
    monkeypatch.setattr(h5read.planner, "_decoded_filters", lambda module: frozenset({2, 3}))
    monkeypatch.setattr(h5read.planner, "_warned_decoders", set())
    reason = "filter 1 (deflate) is not decoded by this build: it was built without libdeflate (libdeflate-dev)"
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with h5read.build_plan(path, ["a", "b"], 2, level=level) as plan:
            assert plan.reasons() == {"a": reason, "b": reason}
            got = plan.execute()
        with h5read.build_plan(path, ["a"], level=level) as plan:
            assert plan.reasons() == {"a": reason}
    found = [w for w in seen if issubclass(w.category, h5read.MissingDecoderWarning)]
    assert len(found) == 1 and str(found[0].message).startswith(reason), [str(w.message) for w in seen]
    assert got["a"].tolist() == list(range(100))
