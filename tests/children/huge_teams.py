"""Child program: a function that takes num_threads called with team sizes far
beyond the work (2**32 - 1 and 2**31) on small inputs must give the exact
result of its NumPy model without sizing scratch by the requested team; with
--limit the address space is limited to LIMIT bytes first (not under the
sanitizers, whose shadow memory rules that out: the parent limits them
through ASAN_OPTIONS instead), so a kernel that allocates per requested
thread fails instead of swapping the machine.  The case `beyond_the_runtime`
asks for teams of 100,000 and more, which the runtime could never start as
threads.

    python huge_teams.py LEVEL CASE [--limit LIMIT]

Prints "ok" when every check of CASE held (`beyond_the_runtime` prints its
results instead)."""
import ctypes
import importlib
import os
import resource
import sys

import numpy as np
import scipy.sparse as sp

level = sys.argv[1]
parops = importlib.import_module(f"pelma.{level}.parops")
leiden = importlib.import_module(f"pelma.{level}.leiden")
hdf5 = importlib.import_module(f"pelma.{level}.hdf5")
SIZES = (2**32 - 1, 2**31)
M_ARENA_MAX = -8  # mallopt's parameter number (malloc.h)
rng = np.random.default_rng(11)


def same(got, expected):
    assert got.dtype == expected.dtype and np.array_equal(got, expected), (got, expected)


def case_bin_count():
    # n labels and 2,000 bins: one histogram per share would need n * 8 KB.
    for n in (7, 1_000_000):
        arr = rng.integers(0, 2000, n)
        for T in SIZES:
            counts = np.full(2000, 7, np.uint32)
            parops.bin_count(arr, counts, T)
            same(counts, np.bincount(arr, minlength=2000).astype(np.uint32))
            counts = np.full(2000, 7, np.int64)
            parops.bin_count_int64(arr, counts, T)
            same(counts, np.bincount(arr, minlength=2000))
            assert parops.largest_label(arr, T) == arr.max()


def case_weighted_bin_count():
    for n in (7, 1_000_000):
        arr = rng.integers(0, 2000, n).astype(np.uint32)
        weights = rng.integers(-5, 50, n)
        for T in SIZES:
            counts = np.zeros(2000, np.int64)
            parops.weighted_bin_count(arr, weights, counts, T)
            same(counts, np.bincount(arr, weights=weights, minlength=2000).astype(np.int64))
    # Floating-point sums: the last share's element first, then the others in order.
    arr = rng.integers(0, 5, 300).astype(np.int64)
    weights = rng.random(300)
    expected = np.zeros(5)
    expected[arr[-1]] = weights[-1]
    for i in range(len(arr) - 1):
        expected[arr[i]] += weights[i]
    for T in SIZES:
        counts = np.empty(5)
        parops.weighted_bin_count(arr, weights, counts, T)
        same(counts, expected)
    # 200,000 labels into 2,000 bins: a histogram per share would need 3.2 GB
    # of float64 (1.6 GB of float32).  With one label per share the sums are
    # the last label's weight, then every other weight added in label order.
    arr = rng.integers(0, 2000, 200_000).astype(np.int32)
    for dtype in (np.float64, np.float32):
        weights = rng.standard_normal(arr.size).astype(dtype)
        expected = np.zeros(2000, dtype)
        expected[arr[-1]] = weights[-1]
        np.add.at(expected, arr[:-1], weights[:-1])
        for T in SIZES:
            counts = np.empty(2000, dtype)
            parops.weighted_bin_count(arr, weights, counts, T)
            same(counts, expected)


def case_bin_count_nogil():
    import capi
    arr = rng.integers(0, 2000, 1_000_000).astype(np.int64)
    f = capi.bin_count_nogil(parops, 2)
    seen = []
    sys.unraisablehook = lambda args: seen.append(args.exc_value)
    for T in SIZES:
        counts = np.full(2000, 7, np.uint32)
        f(capi.record(arr), capi.record(counts), T)
        assert seen == [], seen
        same(counts, np.bincount(arr, minlength=2000).astype(np.uint32))


def case_concatenate_dense():
    parts = [rng.random((n, 3)) for n in (4, 0, 1000, 9)]
    for T in SIZES:
        same(parops.concatenate_dense(parts, T), np.concatenate(parts))


def case_concatenate_indptrs():
    for name, dtype in (("concatenate_indptrs_int32", np.int32), ("concatenate_indptrs_int64", np.int64)):
        parts = [np.concatenate(([0], np.cumsum(rng.integers(0, 4, n)))).astype(dtype) for n in (3, 0, 900, 5)]
        expected, total = [np.zeros(1, dtype)], 0
        for p in parts:
            expected.append(p[1:] + dtype(total))
            total += int(p[-1])
        for T in SIZES:
            same(getattr(parops, name)(parts, T), np.concatenate(expected))


def case_csr_hstack():
    mats = [sp.random(40, w, density=0.3, format="csr", random_state=w, dtype=np.float64) for w in (3, 5, 2)]
    parts = [sp.csr_matrix(((m.data * 100).astype(np.uint32), m.indices.astype(np.int32), m.indptr.astype(np.int32)),
                           shape=m.shape) for m in mats]
    offsets = np.array([0, 3, 8], np.int32)
    expected = sp.hstack(parts, format="csr")
    nnz = expected.nnz
    for T in SIZES:
        data, indices, indptr = np.empty(nnz, np.uint32), np.empty(nnz, np.int32), np.empty(41, np.int32)
        parops.csr_hstack(parts, offsets, data, indices, indptr, 40, T)
        same(data, expected.data.astype(np.uint32))
        same(indices, expected.indices.astype(np.int32))
        same(indptr, expected.indptr.astype(np.int32))


def case_row_counts():
    m = sp.random(300, 20, density=0.2, format="csr", random_state=3, dtype=np.float64)
    indptr = m.indptr.astype(np.int64)
    lengths = np.diff(indptr)
    values = rng.integers(0, 4, m.nnz).astype(np.int32)
    sums = np.add.reduceat(np.append(values, 0), indptr[:-1])[:300] * (lengths > 0)
    for T in SIZES:
        out = np.empty(300, np.uint32)
        parops.getnnz_csr(indptr, out, T)
        same(out, lengths.astype(np.uint32))
        out = np.empty(300, np.int64)
        parops.getnnz_csr_int64(indptr, out, T)
        same(out, lengths)
        flags = np.full(300, 9, np.uint8)
        parops.getnnz_at_least_threshold_csr(indptr, 4, flags, T)
        same(flags, (lengths >= 4).astype(np.uint8))
        flags = np.full(300, 9, np.uint8)
        parops.get_count_at_least_threshold_csr(values, indptr, 6, flags, T)
        same(flags, (sums >= 6).astype(np.uint8))


def case_csr_take_rows():
    m = sp.random(300, 20, density=0.2, format="csr", random_state=4, dtype=np.float32)
    picks = rng.integers(0, 300, 1000).astype(np.int32)
    expected = m[picks]
    for T in SIZES:
        out = np.empty(expected.nnz, np.uint32), np.empty(expected.nnz, np.int32), np.empty(1001, np.int32)
        parops.csr_take_rows(m.data.view(np.uint32), m.indices, m.indptr, picks, *out, T)
        same(out[0].view(np.float32), expected.data)
        same(out[1], expected.indices)
        same(out[2], expected.indptr)


def case_csr_take_entries():
    m = sp.random(300, 20, density=0.2, format="csr", random_state=4, dtype=np.float32)
    picks = rng.integers(0, 300, 1000).astype(np.int32)
    table = np.full(20, 0xFFFFFFFF, np.uint32)
    table[[1, 4, 5, 19]] = np.arange(4)
    expected = m[picks][:, [1, 4, 5, 19]]
    for T in SIZES:
        data, indices, indptr = parops.csr_take_entries(m.data.view(np.uint32), m.indices, m.indptr, picks, table, T)
        same(data.view(np.float32), expected.data)
        same(indices, expected.indices)
        same(indptr, expected.indptr)


def case_greater_than_or_equal():
    nnz = rng.integers(0, 100, 500).astype(np.uint64)
    for T in SIZES:
        flags = np.full(500, 9, np.uint8)
        parops.greater_than_or_equal(nnz, 50, flags, T)
        same(flags, (nnz >= 50).astype(np.uint8))


def case_parallel_subset():
    source = rng.integers(0, 2**32, 700).astype(np.uint32)
    matrix = rng.integers(0, 2**63, (50, 4)).astype(np.uint64)
    indices = rng.integers(0, 50, 333).astype(np.int32)
    for T in SIZES:
        out = np.empty(333, np.uint32)
        parops.parallel_subset_1d_native(source, indices, out, T)
        same(out, source[indices])
        rows = np.empty((333, 4), np.uint64)
        parops.parallel_subset_2d_native(matrix, indices, rows, T)
        same(rows, matrix[indices])


def case_leiden_multiresolution():
    from leiden_support import gaussian_mixture_knn
    graph, neighbors, _ = gaussian_mixture_knn(400, 4, 3, 8, seed=4)
    resolutions = np.array([0.5, 1.0, 2.0], np.float32)
    expected = []
    for r in resolutions:
        out = np.empty(graph.num_cells, np.uint32)
        leiden.leiden(graph.data, graph.indices, graph.indptr, neighbors, out, float(r), 2, 5, False)
        expected.append(out)
    for T in SIZES:
        rows = np.full((3, graph.num_cells), 0xFFFFFFFF, np.uint32)
        found = np.zeros(3, np.uint32)
        leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, found, resolutions,
                                      2, 5, T)
        same(rows, np.array(expected))
        assert found.all()


def case_read_all_datasets():
    import tempfile, h5py
    from pelma import h5read
    from hdf5_support import HeapFile, collection, plan_args, reference, strings_of, with_lengths
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "f.h5")
    values = {"large": [f"s{i}" * (i % 5) for i in range(12_000)], "small": ["a", "", "bcd" * 9] * 10}
    numbers = rng.random(5000)
    with h5py.File(path, "w") as f:
        for key, strings in values.items():
            f.create_dataset(key, data=strings, dtype=h5py.string_dtype())
        f.create_dataset("numbers", data=numbers)
    offset_size, length_size, _ = h5read.superblock_sizes(path)
    with h5py.File(path, "r") as f:
        at = {key: f[key].id.get_offset() for key in f}
    fd = os.open(path, os.O_RDONLY)
    for T in SIZES:
        into = np.empty(5000)
        (o1, o2), (d1, d2) = hdf5.read_all_datasets(*plan_args(
            fd, fixed=[(into, at["numbers"])], boundaries=[], vlen_offsets=[at["large"], at["small"]],
            vlen_counts=[12_000, 30], length_size=length_size, offset_size=offset_size, num_threads=T))
        same(into, numbers)
        assert strings_of(o1, d1) == [s.encode() for s in values["large"]]
        assert strings_of(o2, d2) == [s.encode() for s in values["small"]]
    os.close(fd)
    # Recorded lengths the heap contradicts: the strings are resolved again from
    # the heap's own lengths (the second string phase and the copy phase).
    heap = HeapFile(os.path.join(directory, "h.bin"))
    a = heap.add(collection([(1, b"one"), (2, b"two!")]))
    b = heap.add(collection([(1, b"three")], total=8192))
    expected = [b"three", b"two!", b"one", b""] * 3000
    table = with_lengths([reference(b, 1), reference(a, 2), reference(a, 1), reference(0, 0)] * 3000, expected, "zero")
    tables = [table, table[:7]]
    offsets = [heap.add(b"".join(t)) for t in tables]
    heap.write()
    fd = os.open(heap.path, os.O_RDONLY)
    for T in SIZES:
        (o1, o2), (d1, d2) = hdf5.read_all_datasets(*plan_args(fd, boundaries=[], vlen_offsets=offsets,
                                                               vlen_counts=[len(t) for t in tables], num_threads=T))
        assert strings_of(o1, d1) == expected and strings_of(o2, d2) == expected[:7]
    os.close(fd)


def case_resolve_string_references():
    from hdf5_support import HeapFile, collection, reference, strings_of, with_lengths
    import tempfile
    heap = HeapFile(os.path.join(tempfile.mkdtemp(), "h.bin"))
    a = heap.add(collection([(1, b"one"), (2, b"two!")]))
    heap.write()
    expected = [b"two!", b"one", b""] * 4000
    table = [reference(a, 2), reference(a, 1), reference(0, 0)] * 4000
    fd = os.open(heap.path, os.O_RDONLY)
    for how in ("right", "zero"):  # the recorded lengths used, or the heap's taken
        tables = [np.frombuffer(b"".join(with_lengths(table, expected, how)), np.uint8)]
        tables.append(tables[0][:16 * 5])
        for T in SIZES:
            (o1, o2), (d1, d2) = hdf5.resolve_string_references(fd, tables, 8, 8, T)
            assert strings_of(o1, d1) == expected and strings_of(o2, d2) == expected[:5]
    os.close(fd)


def case_h5read():
    # The plan made by the Python layer: chunk boundaries come one per thread.
    import tempfile, h5py
    from pelma import h5read
    path = os.path.join(tempfile.mkdtemp(), "f.h5")
    chunked, plain = rng.random((300, 7)), rng.integers(0, 9, 4000)
    names = [f"n{i}" for i in range(50)]
    with h5py.File(path, "w") as f:
        f.create_dataset("chunked", data=chunked, chunks=(16, 7))
        f.create_dataset("plain", data=plain)
        f.create_dataset("names", data=names, dtype=h5py.string_dtype())
        f.create_dataset("gzip", data=chunked, chunks=(16, 3), compression="gzip")
        f.create_dataset("names_chunked", data=names, dtype=h5py.string_dtype(), chunks=(8,))
        f.create_dataset("names_gzip", data=names, dtype=h5py.string_dtype(), chunks=(8,), compression="gzip")
    strings = ["names", "names_chunked", "names_gzip"]
    for T in SIZES:
        out = h5read.read_datasets(path, ["chunked", "plain", "gzip", *strings], num_threads=T, strings="str",
                                   level=level)
        same(out["chunked"], chunked)
        same(out["plain"], plain)
        same(out["gzip"], chunked)
        for name in strings:
            assert out[name].tolist() == names, name


def case_beyond_the_runtime():
    """The runtime ends the process when it cannot create a thread; a team of
    100,000 must not be asked of it as 100,000 threads."""
    out = np.zeros(3, np.uint32)
    for num_threads in (100_000, 1_000_000):
        parops.parallel_subset_1d_native(np.arange(5, dtype=np.uint32), np.array([4, 0, 2]), out, num_threads)
        print(num_threads, out.tolist())
    labels = np.arange(300_000, dtype=np.int64) % 7
    counts = np.zeros(7, np.uint32)
    parops.bin_count(labels, counts, 200_000)
    print("bin_count", counts.tolist() == np.bincount(labels).tolist())


CASES = {name[len("case_"):]: f for name, f in list(globals().items()) if name.startswith("case_")}

if __name__ == "__main__":
    case = sys.argv[2]
    if sys.argv[3:4] == ["--limit"]:
        # glibc's malloc gives each new thread an arena of its own, up to 8
        # per core, and each arena reserves 64 MiB of address space: a team
        # of 64 threads on a 15-core machine reserved the whole 4 GiB without
        # pelma sizing anything by the team.  Bounding the arenas keeps the
        # limit a measure of what the kernels allocate.
        ctypes.CDLL(None).mallopt(M_ARENA_MAX, 4)
        limit = int(sys.argv[4])
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    CASES[case]()
    if case != "beyond_the_runtime":
        print("ok")
