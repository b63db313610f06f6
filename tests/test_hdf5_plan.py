"""read_all_datasets with hand-made plans and files: what the plan builder
cannot produce (bad plans, damaged heaps, shared heap objects, odd objects),
read failures, and the fixed-size shares of the threads."""
import errno
import os
import threading

import numpy as np
import pytest

from hdf5_support import HeapFile, call, collection, heap_object, plan_args, reference, strings_of, u64, with_lengths
from support import exactly

pytestmark = [pytest.mark.teams, pytest.mark.sanitize]


@pytest.fixture
def data_file(tmp_path):
    """A file of 4,096 known bytes, open for reading."""
    path = tmp_path / "bytes.bin"
    content = bytes((i * 7 + 3) % 256 for i in range(4096))
    path.write_bytes(content)
    fd = os.open(path, os.O_RDONLY)
    yield fd, content
    os.close(fd)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# ---------------------------------------------------------------------------
# Plans without strings


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3])
def test_empty_plan(hdf5, data_file, num_threads):
    fd, _ = data_file
    before = open_fds()
    assert call(hdf5, fd, num_threads=num_threads) == ([], [])
    args = plan_args(fd, num_threads=num_threads)
    args[1] = None
    assert hdf5.read_all_datasets(*args) == ([], [])
    assert open_fds() == before  # the socket pair is closed again


@pytest.mark.parametrize("num_threads", [1, 2, 3, 4, 7])
def test_large_and_chunks_land_in_place(hdf5, data_file, num_threads):
    fd, content = data_file
    a = np.zeros(1000, np.uint8)
    b = np.zeros((3, 5), np.float64)  # 120 bytes, any dtype takes raw bytes
    c = np.zeros(3, np.uint8)         # 3 bytes over up to 7 threads: some threads read nothing
    d = np.zeros(0, np.uint8)
    target = np.full(600, 0xEE, np.uint8)
    base = target.ctypes.data
    # Chunks of sizes 0..; thread t gets a run; equal boundaries mean no chunk.
    chunks = [(100, 50, base), (2000, 0, base + 50), (3000, 200, base + 50), (10, 300, base + 250)]
    cut = [0] + sorted(min(len(chunks), (t * 3) // 2) for t in range(1, num_threads)) + [len(chunks)]
    result = call(hdf5, fd, fixed=[(a, 5), (b, 1500), (c, 4093), (d, 4096)], chunks=chunks, boundaries=cut,
                  num_threads=num_threads)
    assert result == ([], [])
    assert a.tobytes() == content[5:1005]
    assert b.tobytes() == content[1500:1620]
    assert c.tobytes() == content[4093:4096]
    assert target.tobytes() == content[100:150] + content[3000:3200] + content[10:310] + b"\xee" * 50


BAD_PLANS = [
    (dict(offset_size=0), ValueError, "offset_size must be between 1 and 8, got 0"),
    (dict(offset_size=9), ValueError, "offset_size must be between 1 and 8, got 9"),
    (dict(length_size=0), ValueError, "length_size must be between 1 and 8, got 0"),
    (dict(length_size=16), ValueError, "length_size must be between 1 and 8, got 16"),
    (dict(boundaries=[0, 1, 2], num_threads=1), ValueError,
     "chunk_thread_boundaries must have num_threads + 1 = 2 entries, got 3"),
    (dict(boundaries=[0, 2, 1], num_threads=2), ValueError,
     "chunk_thread_boundaries must not decrease, but entry 1 is 2 and entry 2 is 1"),
    (dict(boundaries=[0, 3], num_threads=1), ValueError,
     "chunk_thread_boundaries names chunks up to 3, but chunk_file_offsets, chunk_byte_sizes and "
     "chunk_destinations have 2, 2 and 2 entries"),
    (dict(boundaries=[0, 2], num_threads=0), None, None),  # 0 threads behave as 1
    (dict(vlen_offsets=[64, 64], vlen_counts=[1]), ValueError,
     "vlen_num_strings has 1 entries, but vlen_file_offsets names 2 string datasets"),
    (dict(vlen_offsets=[64], vlen_counts=[2**32]), ValueError,
     "string dataset 0 has 4,294,967,296 strings, more than the 4,294,967,295 that can be read"),
]


@pytest.mark.parametrize("plan,error,message", BAD_PLANS)
def test_bad_plans_fail_before_reading(hdf5, data_file, plan, error, message):
    fd, content = data_file
    target = np.zeros(20, np.uint8)
    chunks = [(0, 10, target.ctypes.data), (10, 10, target.ctypes.data + 10)]
    plan = dict(dict(chunks=chunks, boundaries=[0, 2]), **plan)
    if error is None:
        call(hdf5, fd, **plan)
        assert target.tobytes() == content[:20]
        return
    with pytest.raises(error) as raised:
        call(hdf5, fd, **plan)
    assert str(raised.value) == message
    assert not target.any()


# Destinations that share memory.  Offsets are into one 256-byte block; a
# large dataset is (start, stop) of a view of it, a chunk (file offset, size,
# offset in the block).  `refused` names the pair the message gives: (chunk?,
# index, start, end) in address order.


def _overlap_cases():
    eight = [(8 * k, 8, 8 * k) for k in range(20)]
    shuffled = [eight[k] for k in (7, 3, 15, 0, 11, 19, 4, 8, 1, 12, 16, 9, 2, 18, 5, 13, 10, 17, 6, 14)]
    return {
        # name: (large datasets, chunks, (boundaries, num_threads) or None, refused pair or None)
        "chunk and chunk": ([], [(0, 16, 32), (100, 16, 40)], None, ((True, 0, 32, 48), (True, 1, 40, 56))),
        "one destination twice": ([], [(0, 16, 32), (100, 16, 32)], None, ((True, 0, 32, 48), (True, 1, 32, 48))),
        "chunks of different threads": ([], [(0, 16, 64), (100, 8, 32), (200, 16, 72)], ([0, 1, 3], 2),
                                        ((True, 0, 64, 80), (True, 2, 72, 88))),
        "one byte among many disjoint chunks": ([], shuffled + [(500, 4, 159)], None,
                                                ((True, 5, 152, 160), (True, 20, 159, 163))),
        "chunk inside a large dataset": ([(0, 64)], [(100, 4, 60)], None, ((False, 0, 0, 64), (True, 0, 60, 64))),
        "large dataset inside a chunk": ([(16, 32)], [(0, 128, 0)], None, ((True, 0, 0, 128), (False, 0, 16, 32))),
        "large and large": ([(0, 32), (16, 48)], [], None, ((False, 0, 0, 32), (False, 1, 16, 48))),
        "one array twice": ([(8, 24), (8, 24)], [], None, ((False, 0, 8, 24), (False, 1, 8, 24))),
        "adjacent": ([(32, 64), (64, 65)], [(0, 16, 0), (100, 16, 16), (200, 8, 65)], ([0, 1, 3], 2), None),
        "empty ranges inside others": ([(4, 4), (0, 16)], [(0, 0, 8), (50, 16, 16), (9, 0, 20)], None, None),
        "a chunk no thread reads": ([], [(0, 16, 0), (100, 16, 8)], ([0, 1], 1), None),
    }


@pytest.mark.parametrize("case", list(_overlap_cases()))
def test_overlapping_destinations_are_refused_before_reading(hdf5, data_file, case):
    fd, content = data_file
    large, chunks, threads, refused = _overlap_cases()[case]
    memory = np.full(256, 0xEE, np.uint8)
    base = memory.ctypes.data
    fixed = [(memory[start:stop], 1000 + 100 * i) for i, (start, stop) in enumerate(large)]
    boundaries, num_threads = threads or (None, 1)
    plan = dict(fixed=fixed, chunks=[(o, n, base + at) for o, n, at in chunks], boundaries=boundaries,
                num_threads=num_threads)
    if refused is None:
        assert call(hdf5, fd, **plan) == ([], [])
        expected = bytearray(b"\xee" * 256)
        for i, (start, stop) in enumerate(large):
            expected[start:stop] = content[1000 + 100 * i:1000 + 100 * i + stop - start]
        read = chunks[:boundaries[-1]] if boundaries else chunks
        for offset, size, at in read:
            expected[at:at + size] = content[offset:offset + size]
        assert memory.tobytes() == bytes(expected)
        return
    with pytest.raises(ValueError) as raised:
        call(hdf5, fd, **plan)
    (chunk_a, a, a0, a1), (chunk_b, b, b0, b1) = refused

    def named(chunk, index, start, stop):
        return f"{'chunk' if chunk else 'large_fixed_arrays entry'} {index} [{hex(base + start)}, {hex(base + stop)})"

    assert str(raised.value) == (f"the destinations of {named(chunk_a, a, a0, a1)} and {named(chunk_b, b, b0, b1)} "
                                 "overlap: a read plan may write each byte of memory once only")
    assert memory.tobytes() == b"\xee" * 256  # nothing read anywhere


def test_overlap_at_the_top_of_the_address_space(hdf5, data_file):
    """Ranges ending at 2**64: an end that wrapped to 0 would hide the overlap
    (the check refuses the plan before any of it is read)."""
    fd, _ = data_file
    top = 2**64
    chunks = [(0, 16, top - 16), (0, 8, top - 8)]
    with pytest.raises(ValueError) as raised:
        call(hdf5, fd, chunks=chunks)
    assert str(raised.value) == (
        f"the destinations of chunk 0 [{hex(top - 16)}, {hex(top)}) and chunk 1 [{hex(top - 8)}, {hex(top)}) "
        "overlap: a read plan may write each byte of memory once only")


@pytest.mark.parametrize("position,value", [(6, None), (8, None)])
def test_none_where_the_plan_needs_an_array(hdf5, data_file, position, value):
    """chunk_thread_boundaries with chunks, vlen_num_strings with string datasets."""
    fd, _ = data_file
    target = np.zeros(4, np.uint8)
    args = plan_args(fd, chunks=[(0, 4, target.ctypes.data)], vlen_offsets=[64], vlen_counts=[1])
    args[position] = value
    with pytest.raises(ValueError, match="chunk_thread_boundaries must have|vlen_num_strings has 0 entries"):
        hdf5.read_all_datasets(*args)
    assert not target.any()


def test_none_boundaries_without_chunks(hdf5, data_file):
    fd, content = data_file
    a = np.zeros(8, np.uint8)
    args = plan_args(fd, fixed=[(a, 0)], num_threads=2)
    args[6] = None
    assert hdf5.read_all_datasets(*args) == ([], [])
    assert a.tobytes() == content[:8]


def _destination_cases():
    base = np.zeros(16, np.uint8)
    readonly = np.zeros(16, np.uint8)
    readonly.flags.writeable = False
    return [
        (None, TypeError, "'NoneType' object is not subscriptable"),
        ([], ValueError, "large_fixed_arrays has 0 entries, but large_fixed_file_offsets names 1 datasets"),
        ([[0] * 16], TypeError, "Cannot convert list to numpy.ndarray"),
        ([bytearray(16)], TypeError, "Cannot convert bytearray to numpy.ndarray"),
        ([base[::2]], ValueError, "large_fixed_arrays entry 0 is not a C-contiguous writable array"),
        ([readonly], ValueError, "large_fixed_arrays entry 0 is not a C-contiguous writable array"),
        ([np.empty(2, object)], ValueError, "large_fixed_arrays entry 0 holds Python objects"),
        ([np.zeros(2, [("a", "i8"), ("b", "O")])], ValueError, "large_fixed_arrays entry 0 holds Python objects"),
        ((np.zeros(16, np.uint8),), TypeError,
         "Argument 'large_fixed_arrays' has incorrect type (expected list, got tuple)"),
    ]


@pytest.mark.parametrize("arrays,error,message", _destination_cases())
def test_bad_destinations(hdf5, data_file, arrays, error, message):
    fd, _ = data_file
    args = plan_args(fd)
    args[1], args[2] = arrays, u64([0])
    with pytest.raises(error) as raised:
        hdf5.read_all_datasets(*args)
    assert str(raised.value) == message


def test_extra_destinations_are_ignored(hdf5, data_file):
    fd, content = data_file
    a, b = np.zeros(4, np.uint8), np.zeros(4, np.uint8)
    args = plan_args(fd, fixed=[(a, 0)])
    args[1] = [a, b, "not even an array"]
    hdf5.read_all_datasets(*args)
    assert a.tobytes() == content[:4] and not b.any()


# ---------------------------------------------------------------------------
# Read failures


@pytest.mark.parametrize("num_threads", [1, 2, 3])
def test_end_of_file(hdf5, data_file, num_threads):
    fd, content = data_file
    a = np.zeros(200, np.uint8)
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        call(hdf5, fd, fixed=[(a, 4000)], num_threads=num_threads)
    if num_threads == 1:
        assert a[:96].tobytes() == content[4000:]  # the bytes before the end are in place


@pytest.mark.parametrize("what", ["fixed", "chunk", "references"])
def test_descriptor_not_open_for_reading(hdf5, tmp_path, what):
    path = tmp_path / "w.bin"
    path.write_bytes(b"x" * 100)
    fd = os.open(path, os.O_WRONLY)
    a = np.zeros(10, np.uint8)
    plan = {"fixed": dict(fixed=[(a, 0)]), "chunk": dict(chunks=[(0, 10, a.ctypes.data)]),
            "references": dict(vlen_offsets=[0], vlen_counts=[2])}[what]
    try:
        with pytest.raises(OSError) as raised:
            call(hdf5, fd, num_threads=2, **plan)
    finally:
        os.close(fd)
    assert type(raised.value) is OSError
    assert raised.value.args == ("pread() failed: " + os.strerror(errno.EBADF),)


def test_call_from_another_thread(hdf5, data_file):
    """Off the main thread no wakeup descriptor is installed; the call works."""
    import signal
    import socket

    fd, content = data_file
    r, w = socket.socketpair()
    w.setblocking(False)
    previous = signal.set_wakeup_fd(w.fileno())
    out = {}

    def work():
        a = np.zeros(64, np.uint8)
        call(hdf5, fd, fixed=[(a, 64)], num_threads=2)
        out["a"] = a

    try:
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        assert out["a"].tobytes() == content[64:128]
        assert signal.set_wakeup_fd(w.fileno()) == w.fileno()  # untouched by the call
    finally:
        signal.set_wakeup_fd(previous)
        r.close()
        w.close()


# ---------------------------------------------------------------------------
# Strings from hand-made heaps.  Writers record each string's length in its
# reference; the reader uses those lengths when the heap agrees and takes
# them from the heap otherwise: cases run both ways.

RECORDED = ["right", "zero"]
# Where the reference tables come from: the file, read by read_all_datasets,
# or memory (the decoded chunks of chunked tables), by resolve_string_references.
SOURCES = ["file", "memory"]


def read_strings(hdf5, heap, tables, num_threads=1, source="file", length_size=8, offset_size=8):
    """Writes `heap`, reads the string datasets whose reference tables are
    `tables` (lists of reference bytes, added to the file here or given as
    read-only arrays)."""
    offsets = [heap.add(b"".join(t)) if t and source == "file" else 0 for t in tables]
    heap.write()
    fd = os.open(heap.path, os.O_RDONLY)
    try:
        if source == "memory":
            arrays = [np.frombuffer(b"".join(t), np.uint8) for t in tables]
            return hdf5.resolve_string_references(fd, arrays, length_size, offset_size, num_threads)
        return call(hdf5, fd, vlen_offsets=offsets, vlen_counts=[len(t) for t in tables], num_threads=num_threads,
                    length_size=length_size, offset_size=offset_size)
    finally:
        os.close(fd)


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("recorded", RECORDED)
@pytest.mark.parametrize("num_threads", [1, 2, 3])
def test_objects_with_odd_contents(hdf5, tmp_path, num_threads, recorded, source):
    heap = HeapFile(tmp_path / "h.bin")
    at = heap.add(collection([(1, b"abc"), (2, b"abc\0"), (3, b"abc\0\0"), (4, b""), (5, b"x" * 17),
                              (6, "é".encode())]))
    expected = [b"abc", b"abc", b"abc\0", b"", b"x" * 17, "é".encode(), b"abc", b"", b"", b""]
    table = [reference(at, i) for i in (1, 2, 3, 4, 5, 6, 1)] + [reference(0, 0)] * 3
    (offsets,), (data,) = read_strings(hdf5, heap, [with_lengths(table, expected, recorded)], num_threads, source)
    assert strings_of(offsets, data) == expected


def test_null_reference_with_a_recorded_length(hdf5, tmp_path):
    """A null reference is an empty string whatever length it records."""
    heap = HeapFile(tmp_path / "h.bin")
    at = heap.add(collection([(1, b"abc")]))
    (offsets,), (data,) = read_strings(hdf5, heap, [[reference(at, 1, 3), reference(0, 0, 5), reference(at, 1, 3)]])
    assert strings_of(offsets, data) == [b"abc", b"", b"abc"]


@pytest.mark.parametrize("source", SOURCES)
def test_only_null_references(hdf5, tmp_path, source):
    heap = HeapFile(tmp_path / "h.bin")
    (o0, o1), (d0, d1) = read_strings(hdf5, heap, [[reference(0, 0)] * 5, [reference(0, 7)]], source=source)
    assert o0.tolist() == [0] * 6 and len(d0) == 0
    assert o1.tolist() == [0, 0] and len(d1) == 0


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("recorded", RECORDED)
def test_empty_dataset_and_sizes_of_outputs(hdf5, tmp_path, recorded, source):
    """Output bytes are as long as the dataset's distinct collections."""
    heap = HeapFile(tmp_path / "h.bin")
    a = heap.add(collection([(1, b"one"), (2, b"two")]))
    b = heap.add(collection([(1, b"three")], total=8192))
    expected = [b"three", b"two", b"one"]
    table = with_lengths([reference(b, 1), reference(a, 2), reference(a, 1)], expected, recorded)
    (o0, o1), (d0, d1) = read_strings(hdf5, heap, [[], table], source=source)
    assert o0.tolist() == [0] and len(d0) == 0
    assert strings_of(o1, d1) == expected and len(d1) == 4096 + 8192


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("recorded", RECORDED)
@pytest.mark.parametrize("num_threads", [1, 2, 3])
def test_shared_objects_never_write_past_the_output(hdf5, tmp_path, num_threads, recorded, source):
    """Many references to one object: the lengths add up to more than the
    collection, and the output grows to hold them."""
    heap = HeapFile(tmp_path / "h.bin")
    at = heap.add(collection([(1, b"y" * 16)], total=48, free_space=False))
    expected = [b"y" * 16] * 50
    (offsets,), (data,) = read_strings(hdf5, heap, [with_lengths([reference(at, 1)] * 50, expected, recorded)],
                                       num_threads, source)
    assert offsets[-1] == 800 and len(data) >= 800
    assert strings_of(offsets, data) == expected


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("recorded", RECORDED)
def test_large_and_small_datasets_share_collections(hdf5, tmp_path, recorded, source):
    heap = HeapFile(tmp_path / "h.bin")
    first = heap.add(collection([(i, f"s{i}".encode()) for i in range(1, 200)], total=8192))
    second = heap.add(collection([(i, f"t{i}".encode()) for i in range(1, 100)], total=4096))
    # Addresses alternate in runs, so the groups are not in element order.
    expected_large = [(f"s{k % 99 + 1}" if k % 3 else f"t{k % 99 + 1}").encode() for k in range(12000)]
    large = [reference(first if k % 3 else second, k % 99 + 1) for k in range(12000)]
    small = [reference(second, 5), reference(first, 150)]
    large, small = with_lengths(large, expected_large, recorded), with_lengths(small, [b"t5", b"s150"], recorded)
    for T in (1, 2, 3):
        (o_large, o_small), (d_large, d_small) = read_strings(hdf5, heap, [large, small], T, source)
        assert strings_of(o_large, d_large) == expected_large
        assert strings_of(o_small, d_small) == [b"t5", b"s150"]


def _damaged_cases():
    """(collections, references (collection number or None, index), error text) of heaps no library writes."""
    return {
        "missing object": ([collection([(1, b"a")])], [(0, 1), (0, 2)], "string 1: heap object 2"),
        "free space before the object": (
            [collection([(1, b"a"), heap_object(0, b"", size=16), (2, b"b")], total=4096, free_space=False)],
            [(0, 2)], "string 0: heap object 2"),
        "object index beyond 16 bits": ([collection([(1, b"a")])], [(0, 1), (0, 2**32 - 1)],
                                        "string 1: heap object 4294967295"),
        "object index 65536": ([collection([(1, b"a")])], [(0, 65536)], "string 0: heap object 65536"),
        "object size near 2**64": ([collection([heap_object(1, b"abc", size=2**64 - 3)])], [(0, 1)],
                                   "string 0: heap object 1"),
        "object running past the collection": ([collection([heap_object(1, b"abc", size=5000)], free_space=False)],
                                               [(0, 1)], "string 0: heap object 1"),
        "collection size field 0": ([collection([(1, b"a")], size_field=0)], [(0, 1)], "string 0: heap object 1"),
        "collection size field 8": ([collection([(1, b"a")], size_field=8)], [(0, 1)], "string 0: heap object 1"),
        "index 0 names the free space": ([collection([(1, b"a")])], [(0, 0)], "string 0: heap object 0"),
        # One thread parses both collections: the entry left by the first must
        # not answer for the second.
        "stale entry of another collection": ([collection([(1, b"a"), (2, b"b")]), collection([(1, b"c")])],
                                              [(0, 2), (1, 1), (1, 2)], "string 2: heap object 2"),
    }


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("case", list(_damaged_cases()))
@pytest.mark.parametrize("num_threads", [1, 2])
def test_damaged_heaps_are_reported(hdf5, tmp_path, case, num_threads, source):
    collections, refs, text = _damaged_cases()[case]
    heap = HeapFile(tmp_path / "h.bin")
    healthy = heap.add(collection([(1, b"fine")]))  # dataset 0 reads well
    addresses = [heap.add(c) for c in collections]
    table = [reference(addresses[c], i) for c, i in refs]
    with pytest.raises(ValueError) as raised:
        read_strings(hdf5, heap, [[reference(healthy, 1)], table], num_threads, source)
    message = str(raised.value)
    bad_collection = addresses[refs[int(text.split()[1].rstrip(":"))][0]]
    argument = "vlen_file_offsets" if source == "file" else "reference_tables"
    assert message.startswith(f"string dataset 1 (entry 1 of {argument}), {text} is not in the global heap "
                              f"collection at file offset {bad_collection};"), message


@pytest.mark.parametrize("case,source", [(case, source) for case in ["size beyond the file", "address beyond the file",
                                                                     "size near 2**64"] for source in SOURCES] +
                         [("table beyond the file", "file")])
def test_heaps_beyond_the_end_of_the_file(hdf5, tmp_path, case, source):
    heap = HeapFile(tmp_path / "h.bin")
    if case == "address beyond the file":
        table = [reference(10**9, 1)]
    elif case == "table beyond the file":
        heap.add(collection([(1, b"a")]))
        heap.write()
        fd = os.open(heap.path, os.O_RDONLY)
        try:
            with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
                call(hdf5, fd, vlen_offsets=[len(heap.data) - 8], vlen_counts=[1])
        finally:
            os.close(fd)
        return
    else:
        size = 10**7 if case == "size beyond the file" else 2**64 - 8
        table = [reference(heap.add(collection([(1, b"a")], size_field=size)), 1)]
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        read_strings(hdf5, heap, [table], source=source)


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("recorded", RECORDED)
def test_four_byte_sizes(hdf5, tmp_path, recorded, source):
    """References of 12 bytes; both heap headers stay 16 bytes (aligned)."""
    heap = HeapFile(tmp_path / "h.bin")
    at = heap.add(collection([(1, b"four"), (2, b"bytes!")], length_size=4))
    expected = [b"bytes!", b"four", b""]
    table = [reference(at, 2, offset_size=4), reference(at, 1, offset_size=4), reference(0, 0, offset_size=4)]
    (offsets,), (data,) = read_strings(hdf5, heap, [with_lengths(table, expected, recorded)], source=source,
                                       length_size=4, offset_size=4)
    assert strings_of(offsets, data) == expected


def test_calls_from_several_threads_at_once(hdf5, tmp_path):
    """Python threads behind a barrier read the same plan at once; every call
    gets what one call alone gets."""
    heap = HeapFile(tmp_path / "h.bin")
    at = heap.add(collection([(i, f"name{i}".encode()) for i in range(1, 300)], total=8192))
    expected = [f"name{k % 299 + 1}".encode() for k in range(20000)]
    table = heap.add(b"".join(with_lengths([reference(at, k % 299 + 1) for k in range(20000)], expected, "right")))
    numbers = heap.add(bytes(range(256)) * 64)
    heap.write()
    fd = os.open(heap.path, os.O_RDONLY)
    barrier = threading.Barrier(4)
    results = [None] * 4

    def work(i):
        a = np.zeros(16384, np.uint8)
        barrier.wait()
        (offsets,), (data,) = call(hdf5, fd, fixed=[(a, numbers)], vlen_offsets=[table], vlen_counts=[20000],
                                   num_threads=2)
        results[i] = (strings_of(offsets, data), a.tobytes())

    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        os.close(fd)
    for strings, numbers_read in results:
        assert strings == expected and numbers_read == bytes(range(256)) * 64


# ---------------------------------------------------------------------------
# The module and its calling conventions


def test_module_globals_and_name(hdf5, level):
    import signal
    import socket

    assert hdf5.__name__ == f"pelma.{level}.hdf5"
    assert hdf5.np is np and hdf5.threading is threading
    assert hdf5.set_wakeup_fd is signal.set_wakeup_fd and hdf5.socketpair is socket.socketpair
    assert hdf5.read_all_datasets.__text_signature__ == (
        "(fd, large_fixed_arrays, large_fixed_file_offsets, chunk_file_offsets, chunk_byte_sizes, "
        "chunk_destinations, chunk_thread_boundaries, vlen_file_offsets, vlen_num_strings, length_size, "
        "offset_size, num_threads)")


NAMES = ["fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes",
         "chunk_destinations", "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings", "length_size",
         "offset_size", "num_threads"]


def test_keywords_and_positions_agree(hdf5, data_file):
    fd, content = data_file
    a, b = np.zeros(10, np.uint8), np.zeros(10, np.uint8)
    hdf5.read_all_datasets(*plan_args(fd, fixed=[(a, 3)]))
    hdf5.read_all_datasets(**dict(zip(NAMES, plan_args(fd, fixed=[(b, 3)]))))
    assert a.tobytes() == b.tobytes() == content[3:13]


@pytest.mark.parametrize("position,value,error,message", [
    (0, "3", TypeError, "an integer is required"),
    (0, 2**31, OverflowError, "value too large to convert to int"),
    (11, -1, OverflowError, "can't convert negative value to unsigned int"),
    (2, np.zeros(1, np.int64), ValueError, "Buffer dtype mismatch"),
    (7, np.zeros((1, 1), np.uint64), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
])
def test_argument_conversion(hdf5, data_file, position, value, error, message):
    fd, _ = data_file
    args = plan_args(fd)
    args[position] = value
    with pytest.raises(error) as raised:
        hdf5.read_all_datasets(*args)
    assert str(raised.value).startswith(message)


def test_argument_count(hdf5):
    with pytest.raises(TypeError, match=r"^read_all_datasets\(\) takes exactly 12 positional arguments \(1 given\)$"):
        hdf5.read_all_datasets(0)


# ---------------------------------------------------------------------------
# resolve_string_references: its calling conventions and the tables it refuses

RESOLVE_NAMES = ["fd", "reference_tables", "length_size", "offset_size", "num_threads"]


@pytest.fixture
def one_string(tmp_path):
    """A heap of one collection holding b"abc" as object 1, open for
    reading, and a reference table naming it."""
    heap = HeapFile(tmp_path / "h.bin")
    at = heap.add(collection([(1, b"abc")]))
    heap.write()
    fd = os.open(heap.path, os.O_RDONLY)
    yield fd, np.frombuffer(reference(at, 1, 3), np.uint8).copy()
    os.close(fd)


def test_resolve_signature_keywords_and_none(hdf5, one_string):
    fd, table = one_string
    assert hdf5.resolve_string_references.__text_signature__ == \
        "(fd, reference_tables, length_size, offset_size, num_threads)"
    (offsets,), (data,) = hdf5.resolve_string_references(**dict(zip(RESOLVE_NAMES, [fd, [table], 8, 8, 2])))
    assert strings_of(offsets, data) == [b"abc"]
    # Any C-contiguous array of whole references: the planner hands over (n, 16-byte) void elements.
    (offsets,), (data,) = hdf5.resolve_string_references(fd, [np.stack([table] * 3).view("V16")], 8, 8, 3)
    assert strings_of(offsets, data) == [b"abc"] * 3
    assert hdf5.resolve_string_references(fd, None, 8, 8, 1) == ([], [])
    assert hdf5.resolve_string_references(fd, [], 8, 8, 0) == ([], [])
    with pytest.raises(TypeError, match=r"^resolve_string_references\(\) takes exactly 5 positional arguments "
                                        r"\(1 given\)$"):
        hdf5.resolve_string_references(fd)


@pytest.mark.binding
@pytest.mark.parametrize("tables,sizes,error,message", [
    (lambda t: [t[:15]], (8, 8), ValueError,
     "reference_tables entry 0 holds 15 bytes, not a whole number of 16-byte references"),
    (lambda t: [t, t[:12]], (8, 8), ValueError,
     "reference_tables entry 1 holds 12 bytes, not a whole number of 16-byte references"),
    (lambda t: [t], (8, 4), ValueError, "reference_tables entry 0 holds 16 bytes, not a whole number of 12-byte "
                                       "references"),
    (lambda t: [np.stack([t, t], axis=1).reshape(-1)[::2]], (8, 8), ValueError,
     "reference_tables entry 0 is not a C-contiguous array"),
    (lambda t: [np.array([None, None], dtype=object)], (8, 8), ValueError,
     "reference_tables entry 0 holds Python objects"),
    (lambda t: [t.tobytes()], (8, 8), TypeError, "Cannot convert bytes to numpy.ndarray"),
    (lambda t: [t], (8, 0), ValueError, "offset_size must be between 1 and 8, got 0"),
    (lambda t: [t], (9, 8), ValueError, "length_size must be between 1 and 8, got 9"),
])
def test_resolve_refuses_bad_tables_before_reading(hdf5, one_string, tables, sizes, error, message):
    fd, table = one_string
    with pytest.raises(error, match=exactly(message)):
        hdf5.resolve_string_references(fd, tables(table), *sizes, 1)
