"""Kernel benchmarks: median times of pelma's kernels beside the numpy/scipy way
of doing the same job, printed as a Markdown table.

    ./dev bench                      # every case at 1 and 2 threads
    ./dev bench --only bin_count     # cases whose name contains the text
    ./dev bench --peers --threads 2  # the other kernels beside numpy/scipy, alternating
    ./dev bench --subset [--busy]    # subset_csr's 20,000 x 2,000 case beside scipy, at 1 to 15 threads
    ./dev bench --leiden ...         # the clustering comparison (bench_leiden.py)
    ./dev bench --hdf5 ...           # reads beside h5py (bench_hdf5.py)
    ./dev bench --decompress ...     # compressed reads beside h5py (bench_decompress.py)

Two timings per case: "first" is the first call on freshly allocated outputs in
this process (thread team start-up and first touch of new pages included);
"warm" is the median of the following calls.
"""
import argparse
import importlib
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pelma  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def measure(fn, repeat):
    first = timed(fn)
    warm = statistics.median(timed(fn) for _ in range(repeat))
    return first, warm


def counting_cases(parops, n, bins, threads):
    rng = np.random.default_rng(0)
    labels = rng.integers(0, bins, n, dtype=np.int32)
    weights = rng.random(n)
    counts = np.zeros(bins, np.uint32)
    wcounts = np.zeros(bins, np.float64)
    expected = np.bincount(labels, minlength=bins)
    parops.bin_count(labels, counts, 1)
    assert (counts == expected).all()
    yield (
        f"bin_count int32 n={n:.0e} bins={bins}",
        n,
        lambda: np.bincount(labels, minlength=bins),
        {t: (lambda t=t: parops.bin_count(labels, counts, t)) for t in threads},
    )
    yield (
        f"weighted_bin_count int32/float64 n={n:.0e} bins={bins}",
        n,
        lambda: np.bincount(labels, weights, minlength=bins),
        {t: (lambda t=t: parops.weighted_bin_count(labels, weights, wcounts, t)) for t in threads},
    )


# ---------------------------------------------------------------------------
# Kernels beside their peers: alternating calls, medians, ratio against a target


def alternate(peer, ours, repeat):
    """One warm-up call of each, then `repeat` rounds of (peer, ours); returns
    the two medians."""
    peer()
    ours()
    peer_times, our_times = [], []
    for _ in range(repeat):
        peer_times.append(timed(peer))
        our_times.append(timed(ours))
    return statistics.median(peer_times), statistics.median(our_times)


PEER_CASE_GROUPS = []  # filled below: (names of the functions a group times, group)


def peer_cases(parops, threads, only=""):
    """(case, peer name, peer call, {threads: our call}, target ratio or None).
    Outputs that a call (or its peer) allocates are allocated inside the timed
    call; functions that fill a caller's output get it from np.empty inside
    the timed call too, as a caller would.  Groups whose functions do not
    match `only` are not built."""
    for names, group in PEER_CASE_GROUPS:
        if any(only in name for name in names.split()):
            yield from group(parops, threads, np.random.default_rng(0))


def concatenation_dense_cases(parops, threads, rng):
    # Dense concatenation: 8 float32 arrays of 32 Mi elements, 1 GiB out.
    parts = [np.full(1 << 25, i, np.float32) for i in range(8)]
    assert np.array_equal(parops.concatenate_dense(parts, 2), np.concatenate(parts))
    yield ("concatenate_dense 8 x 32 Mi float32 (1 GiB), new output", "np.concatenate",
           lambda: np.concatenate(parts), {t: (lambda t=t: parops.concatenate_dense(parts, t)) for t in threads}, 1.6)
    del parts


def concatenation_indptrs_cases(parops, threads, rng):
    # Index-pointer concatenation: 100 row pointers of 1,000,001 entries.
    for dtype, name in ((np.int64, "concatenate_indptrs_int64"), (np.int32, "concatenate_indptrs_int32")):
        ptrs = [(np.arange(1_000_001, dtype=np.int64) * 20).astype(dtype) for _ in range(100)]

        def numpy_way(ptrs=ptrs, dtype=dtype):
            shifts = np.cumsum([0] + [int(p[-1]) for p in ptrs[:-1]])
            return np.concatenate([np.zeros(1, dtype)] + [p[1:] + dtype(s) for p, s in zip(ptrs, shifts)])

        f = getattr(parops, name)
        assert np.array_equal(f(ptrs, 2), numpy_way())
        yield (f"{name} 100 x 1,000,001", "shift and np.concatenate", numpy_way,
               {t: (lambda t=t, f=f, ptrs=ptrs: f(ptrs, t)) for t in threads}, 1.6)
        del ptrs


def hstack_cases(parops, threads, rng):
    # CSR horizontal stacking: 4 parts of 1,000,000 rows, 25 entries per row.
    import scipy.sparse as sp

    rows, per_row, width = 1_000_000, 25, 2000
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int32)
    mats = [sp.csr_matrix((rng.integers(0, 1000, rows * per_row, dtype=np.uint32),
                           np.sort(rng.integers(0, width, (rows, per_row)), axis=1).astype(np.int32).ravel(),
                           indptr), shape=(rows, width)) for _ in range(4)]
    offsets = np.arange(4, dtype=np.int32) * width
    nnz = sum(m.nnz for m in mats)

    def hstack(t):
        data, indices, out_indptr = np.empty(nnz, np.uint32), np.empty(nnz, np.int32), np.empty(rows + 1, np.int32)
        parops.csr_hstack(mats, offsets, data, indices, out_indptr, rows, t)
        return data, indices, out_indptr

    expected = sp.hstack(mats, format="csr")
    got = hstack(2)
    assert np.array_equal(got[2], expected.indptr) and np.array_equal(got[1], expected.indices)
    del expected, got
    yield (f"csr_hstack 4 x (1,000,000 rows, 25/row) int32/uint32, new outputs", "sp.hstack(format='csr')",
           lambda: sp.hstack(mats, format="csr"), {t: (lambda t=t: hstack(t)) for t in threads}, 4.0)


def row_counts_cases(parops, threads, rng):
    # Row counts and thresholds: 4,000,000 rows of 25 entries.
    rows, per_row = 1_000_000, 25
    data = rng.integers(0, 1000, 4 * rows * per_row).astype(np.float32)
    indptr = np.arange(0, 4 * rows * per_row + 1, per_row, dtype=np.int64)
    n = len(indptr) - 1

    def getnnz(t):
        out = np.empty(n, np.uint32)
        parops.getnnz_csr(indptr, out, t)
        return out

    def nnz_flags(t):
        out = np.empty(n, np.bool_)
        parops.getnnz_at_least_threshold_csr(indptr, 25, out, t)
        return out

    def sum_flags(t):
        out = np.empty(n, np.bool_)
        parops.get_count_at_least_threshold_csr(data, indptr, 12500, out, t)
        return out

    assert np.array_equal(sum_flags(2), np.add.reduceat(data, indptr[:-1]) >= 12500)
    yield ("getnnz_csr 4,000,000 rows int64", "np.diff(indptr)", lambda: np.diff(indptr),
           {t: (lambda t=t: getnnz(t)) for t in threads}, 1.6)
    yield ("getnnz_at_least_threshold_csr 4,000,000 rows int64", "np.diff(indptr) >= 25",
           lambda: np.diff(indptr) >= 25, {t: (lambda t=t: nnz_flags(t)) for t in threads}, 1.6)
    yield ("get_count_at_least_threshold_csr 4,000,000 rows, 10^8 float32", "np.add.reduceat(data, indptr[:-1]) >= t",
           lambda: np.add.reduceat(data, indptr[:-1]) >= 12500, {t: (lambda t=t: sum_flags(t)) for t in threads},
           1.6)
    del data, indptr


def thresholds_and_gathers_cases(parops, threads, rng):
    # Thresholds: 10^8 uint32.
    values = rng.integers(0, 100, 100_000_000, dtype=np.uint32)

    def at_least(t):
        out = np.empty(len(values), np.bool_)
        parops.greater_than_or_equal(values, 50, out, t)
        return out

    assert np.array_equal(at_least(2), values >= 50)
    yield ("greater_than_or_equal 10^8 uint32", "data >= t", lambda: values >= 50,
           {t: (lambda t=t: at_least(t)) for t in threads}, 1.6)

    # Gathers by a random int64 permutation.
    perm = rng.permutation(len(values))

    def gather_1d(t):
        out = np.empty(len(perm), np.uint32)
        parops.parallel_subset_1d_native(values, perm, out, t)
        return out

    assert np.array_equal(gather_1d(2), values[perm])
    yield ("parallel_subset_1d_native 10^8 uint32, random permutation", "x[perm]", lambda: values[perm],
           {t: (lambda t=t: gather_1d(t)) for t in threads}, 3.0)
    del values, perm

    X = rng.integers(0, 1000, (2_000_000, 50), dtype=np.uint32)
    perm = rng.permutation(len(X))

    def gather_2d(t):
        out = np.empty(X.shape, np.uint32)
        parops.parallel_subset_2d_native(X, perm, out, t)
        return out

    assert np.array_equal(gather_2d(2), X[perm])
    yield ("parallel_subset_2d_native 2,000,000 x 50 uint32, random permutation", "X[perm]", lambda: X[perm],
           {t: (lambda t=t: gather_2d(t)) for t in threads}, 3.0)
    del X, perm


def unthreaded_cases(parops, threads, rng):
    # No thread count: has_all_zero_columns and partial_distances.
    counts = (rng.random((1_000_000, 100)) < 0.1).astype(np.float32)  # 90% zeros, no zero column
    assert parops.has_all_zero_columns(counts) == bool((counts == 0).all(axis=0).any())
    yield ("has_all_zero_columns 1,000,000 x 100 float32, 10% non-zero", "(X == 0).all(axis=0).any()",
           lambda: (counts == 0).all(axis=0).any(), {1: lambda: parops.has_all_zero_columns(counts)}, None)
    counts[:] = 0
    counts[-1, :-1] = 1  # every column but the last non-zero only in the last row: every element read
    assert parops.has_all_zero_columns(counts) is True
    yield ("has_all_zero_columns 1,000,000 x 100 float32, worst case", "(X == 0).all(axis=0).any()",
           lambda: (counts == 0).all(axis=0).any(), {1: lambda: parops.has_all_zero_columns(counts)}, None)
    del counts

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import capi

    pd = capi.partial_distances(parops)
    queries = rng.standard_normal((1000, 64)).astype(np.float32)
    points = rng.standard_normal((20_000, 64)).astype(np.float32)
    sq_norms = (points * points).sum(axis=1)

    def ours_pd():
        out = np.empty((len(queries), len(points)), np.float32)
        pd(queries, points, sq_norms, out, len(queries), len(points), len(points), 64)
        return out

    def numpy_pd():
        return sq_norms[None, :] - 2 * (queries @ points.T)

    np.testing.assert_allclose(ours_pd(), numpy_pd(), rtol=1e-3, atol=1e-2)
    yield ("partial_distances 1,000 x 20,000 points, 64 dims", "sq_norms - 2 * Q @ P.T", numpy_pd, {1: ours_pd},
           None)


PEER_CASE_GROUPS[:] = [
    ("concatenate_dense", concatenation_dense_cases),
    ("concatenate_indptrs_int64 concatenate_indptrs_int32", concatenation_indptrs_cases),
    ("csr_hstack", hstack_cases),
    ("getnnz_csr getnnz_at_least_threshold_csr get_count_at_least_threshold_csr", row_counts_cases),
    ("greater_than_or_equal parallel_subset_1d_native parallel_subset_2d_native", thresholds_and_gathers_cases),
    ("has_all_zero_columns partial_distances", unthreaded_cases),
]


def run_peer_cases(parops, args):
    print("| case | peer | peer (s) | threads | pelma (s) | peer / pelma | target |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name, peer_name, peer, ours, target in peer_cases(parops, args.threads, args.only):
        if args.only not in name:
            continue
        for t, fn in ours.items():
            peer_s, ours_s = alternate(peer, fn, args.repeat)
            target_text = f"{target:.1f}x" if target else "-"
            print(f"| {name} | {peer_name} | {peer_s:.4f} | {t} | {ours_s:.4f} | {peer_s / ours_s:.2f}x "
                  f"| {target_text} |", flush=True)


def warm_copy_rates(parops, threads, repeat):
    """Copy rate of concatenate_dense into memory the allocator hands back
    already touched (outputs below glibc's 32 MiB mmap limit come back from
    the heap on the second call), beside memcpy (np.copyto) between touched
    buffers of the same size."""
    parts = [np.ones(3 << 20, np.uint8) for _ in range(8)]  # 24 MiB out
    total = sum(p.nbytes for p in parts)
    # Freeing a mapped block raises glibc's mapping threshold to its size, so
    # later blocks up to 31 MiB come from (and go back to) the heap.
    big = np.empty(31 << 20, np.uint8)
    del big
    src, dst = np.ones(total, np.uint8), np.zeros(total, np.uint8)
    import ctypes

    rows = [("memcpy", 1, lambda: ctypes.memmove(dst.ctypes.data, src.ctypes.data, total))]
    rows += [("concatenate_dense, warm allocator", t, lambda t=t: parops.concatenate_dense(parts, t))
             for t in threads]
    print("\n| copy of 24 MiB | threads | GB/s |")
    print("|---|---:|---:|")
    for name, t, fn in rows:
        for _ in range(3):
            fn()  # the allocator now keeps a touched block of this size
        seconds = statistics.median(timed(fn) for _ in range(max(repeat, 21)))
        print(f"| {name} | {t} | {total / seconds / 1e9:.1f} |", flush=True)


# ---------------------------------------------------------------------------
# The least work per thread (src/frame/work.hpp's table)


def team_kernels(parops, rng):
    """{kind: build(amount) -> call(T)}: one kernel per kind of work of the
    table, its input built for `amount` units."""
    def labels(amount, weighted):
        arr = rng.integers(0, 1000, amount, dtype=np.int32)
        if weighted:
            w, out = rng.random(amount), np.empty(1000)
            return lambda t: parops.weighted_bin_count(arr, w, out, t)
        out = np.empty(1000, np.int64)
        return lambda t: parops.bin_count_int64(arr, out, t)

    def copy(amount):
        parts = [np.ones(amount // 4, np.uint8) for _ in range(4)]
        return lambda t: parops.concatenate_dense(parts, t)

    def gather(amount):
        values, perm = rng.integers(0, 100, amount, dtype=np.uint32), rng.permutation(amount).astype(np.int32)
        out = np.empty(amount, np.uint32)
        return lambda t: parops.parallel_subset_1d_native(values, perm, out, t)

    def rows(amount):
        indptr, out = np.arange(amount + 1, dtype=np.int64) * 25, np.empty(amount, np.int64)
        return lambda t: parops.getnnz_csr_int64(indptr, out, t)

    def entries(amount):
        data = rng.random(amount).astype(np.float32)
        indptr = np.arange(0, amount + 1, 25, dtype=np.int64)
        out = np.empty(len(indptr) - 1, np.bool_)
        return lambda t: parops.get_count_at_least_threshold_csr(data, indptr, 12, out, t)

    def compare(amount):
        values, out = rng.integers(0, 100, amount, dtype=np.uint32), np.empty(amount, np.bool_)
        return lambda t: parops.greater_than_or_equal(values, 50, out, t)

    return {"count_labels": lambda a: labels(a, False), "weighted_count": lambda a: labels(a, True),
            "copy_bytes": copy, "gather_elements": gather, "csr_rows": rows, "csr_entries": entries,
            "compare_elements": compare}


def run_teams(parops, args):
    """For every kind of work: medians of alternating calls on 1 and on 2
    threads over amounts 2**10 .. 2**24, and the least amount from which 2
    threads are at least 1.25 times as fast as 1 at every larger amount
    measured (the row's figure: a thread is worth that much work)."""
    rng = np.random.default_rng(0)
    table = parops.work_per_thread
    print("| kind of work | table now | 2 threads pay from | 1 thread at that amount (us) | "
          "2 threads (us) |")
    print("|---|---:|---:|---:|---:|")
    for kind, build in team_kernels(parops, rng).items():
        if args.only not in kind:
            continue
        found = []
        for power in range(10, 25):
            call = build(1 << power)
            one, two = alternate(lambda: call(1), lambda: call(2), max(args.repeat, 15))
            found.append((1 << power, one, two))
        pays_from = None
        for i in range(len(found)):
            if all(one >= 1.25 * two for _, one, two in found[i:]):
                pays_from = found[i]
                break
        if pays_from is None:
            print(f"| {kind} | {table[kind]:,} | beyond {found[-1][0]:,} | - | - |", flush=True)
        else:
            amount, one, two = pays_from
            print(f"| {kind} | {table[kind]:,} | {amount:,} | {one * 1e6:.1f} | {two * 1e6:.1f} |", flush=True)


# ---------------------------------------------------------------------------
# The user functions at three sizes, beside their numpy/scipy peers


def user_cases(size, rng):
    """(name, peer name, peer call, call(num_threads), bytes read and written)
    for every array and CSR user function at `size`: "tiny" (100 elements or
    rows) or a number of input bytes."""
    import scipy.sparse as sp

    def units(per):
        return 100 if size == "tiny" else max(1, size // per)

    n = units(4)
    labels = rng.integers(0, 1000, n, dtype=np.int32)
    yield ("bincount int32", "np.bincount", lambda: np.bincount(labels),
           lambda t: pelma.bincount(labels, num_threads=t), n * 4 + 8000)
    del labels
    n = units(12)
    labels, weights = rng.integers(0, 1000, n, dtype=np.int32), rng.random(n)
    yield ("bincount int32, float64 weights", "np.bincount(weights=)", lambda: np.bincount(labels, weights),
           lambda t: pelma.bincount(labels, weights=weights, num_threads=t), n * 12 + 8000)
    del labels, weights
    n = units(4)
    parts = [np.ones(-(-n // 4), np.float32) for _ in range(4)]
    yield ("concatenate 4 float32 parts", "np.concatenate", lambda: np.concatenate(parts),
           lambda t: pelma.concatenate(parts, num_threads=t), 2 * 4 * sum(p.size for p in parts))
    del parts
    n = units(12)
    values, order = rng.random(n), rng.permutation(n).astype(np.int32)
    yield ("take float64 by int32 permutation", "x[perm]", lambda: values[order],
           lambda t: pelma.take(values, order, num_threads=t), n * 20)
    del values, order
    n = units(4)
    values = rng.integers(0, 100, n, dtype=np.int32)
    yield ("greater_equal int32", "x >= t", lambda: values >= 50,
           lambda t: pelma.greater_equal(values, 50, num_threads=t), n * 5)
    del values
    rows = units(4)
    lengths = rng.integers(0, 4, rows) // 3  # a quarter of the rows hold an entry
    indptr = np.zeros(rows + 1, np.int32)
    np.cumsum(lengths, out=indptr[1:])
    m = sp.csr_matrix((np.ones(indptr[-1], np.float32), np.zeros(indptr[-1], np.int32), indptr), shape=(rows, 1))
    yield ("row_nnz int32 row pointer", "np.diff(indptr)", lambda: np.diff(m.indptr),
           lambda t: pelma.row_nnz(m, num_threads=t), rows * 12)
    yield ("rows_with_nnz_at_least", "np.diff(indptr) >= 1", lambda: np.diff(m.indptr) >= 1,
           lambda t: pelma.rows_with_nnz_at_least(m, 1, num_threads=t), rows * 5)
    del m, indptr, lengths
    per_row = 25
    nnz = units(8) // per_row * per_row or per_row
    rows = nnz // per_row

    def csr(rows, seed):
        g = np.random.default_rng(seed)
        return sp.csr_matrix((g.integers(0, 10, rows * per_row).astype(np.float32),
                              np.tile(np.arange(0, 2 * per_row, 2, dtype=np.int32), rows),
                              np.arange(0, rows * per_row + 1, per_row, dtype=np.int32)), shape=(rows, 2 * per_row))

    m = csr(rows, 1)
    yield ("rows_with_sum_at_least float32, 25 per row", "np.add.reduceat(data, indptr[:-1]) >= t",
           lambda: np.add.reduceat(m.data, m.indptr[:-1]) >= 100,
           lambda t: pelma.rows_with_sum_at_least(m, 100, num_threads=t), nnz * 4 + rows * 5)
    halves = [csr(max(1, rows // 2), 2), csr(max(1, rows // 2), 3)]
    half_bytes = 2 * sum(h.nnz * 8 + h.shape[0] * 4 for h in halves)
    yield ("hstack 2 parts, float32", "sp.hstack(format='csr')", lambda: sp.hstack(halves, format="csr"),
           lambda t: pelma.hstack(halves, num_threads=t), half_bytes)
    yield ("vstack 2 parts, float32", "sp.vstack(format='csr')", lambda: sp.vstack(halves, format="csr"),
           lambda t: pelma.vstack(halves, num_threads=t), half_bytes)
    del halves
    picked = np.sort(rng.choice(rows, max(1, rows // 2), replace=False)).astype(np.int32)
    yield ("subset_csr half the rows", "m[rows]", lambda: m[picked],
           lambda t: pelma.subset_csr(m, picked, num_threads=t), picked.size * per_row * 16)


def copy_bound(parops):
    """All-core memory bandwidth in bytes per second: rows of 4 KiB gathered
    in order between touched buffers of 512 MiB on every core (read plus
    written), the best of 5."""
    rows = (512 << 20) // 4096
    source = np.ones((rows, 1024), np.uint32)
    out = np.zeros_like(source)
    order = np.arange(rows, dtype=np.int32)
    threads = pelma.default_threads()
    parops.parallel_subset_2d_native(source, order, out, threads)
    best = min(timed(lambda: parops.parallel_subset_2d_native(source, order, out, threads)) for _ in range(5))
    return 2 * source.nbytes / best


def run_table(parops, args):
    """Medians of alternating calls (the peer, then pelma at 1, 2, 4 threads
    and the default) per function and size; with --busy every core also runs
    a busy loop at normal priority for the whole run."""
    busy = busy_loops(args.busy)
    try:
        bound = copy_bound(parops)
        state = "every core busy" if args.busy else "quiet"
        print(f"{os.cpu_count()} cores, {state}; all-core copy bandwidth {bound / 1e9:.1f} GB/s "
              "(read + written)\n")
        print("| function | size | peer | peer | 1 | 2 | 4 | None | None / best | peer / None | bound / None |")
        print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        sizes = [("tiny", "tiny"), (1 << 20, "1 MB"), (args.largest, f"{args.largest / 2**30:g} GB")]
        for size, label in sizes:
            repeat = {"tiny": 301, 1 << 20: 41}.get(size, args.repeat)
            for name, peer_name, peer, ours, moved in user_cases(size, np.random.default_rng(0)):
                if args.only not in name:
                    continue
                calls = {"peer": peer, 1: lambda: ours(1), 2: lambda: ours(2), 4: lambda: ours(4),
                         None: lambda: ours(None)}
                for call in calls.values():
                    call()
                times = {key: [] for key in calls}
                for _ in range(repeat):
                    for key, call in calls.items():
                        times[key].append(timed(call))
                med = {key: statistics.median(v) for key, v in times.items()}
                best = min(med[k] for k in (1, 2, 4, None))

                def show(seconds):
                    return f"{seconds * 1e6:.1f} us" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"

                fraction = f"{moved / bound / med[None]:.2f}" if size != "tiny" else "-"
                print(f"| {name} | {label} | {peer_name} | {show(med['peer'])} | {show(med[1])} | {show(med[2])} "
                      f"| {show(med[4])} | {show(med[None])} | {med[None] / best:.2f} | "
                      f"{med['peer'] / med[None]:.2f}x | {fraction} |", flush=True)
    finally:
        stop_loops(busy)


def busy_loops(on):
    """A busy loop at normal priority on every core when `on` (a list of the
    processes, to be passed to stop_loops).  The loops leave a real-time
    policy the benchmark was started with (chrt), which they would inherit."""
    import subprocess

    loop = "import os\nos.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))\nwhile 1: pass"
    return [subprocess.Popen([sys.executable, "-c", loop]) for _ in range(os.cpu_count() or 1)] if on else []


def stop_loops(busy):
    for process in busy:
        process.kill()
        process.wait()


def run_subset(parops, args):
    """subset_csr on a 20,000 x 2,000 CSR matrix of 6,000,000 float32 entries:
    19,140 rows (sorted, random), alone and with 1,000 of the 2,000 columns
    (sorted, random), beside scipy's m[rows] and m[rows][:, columns]: medians
    of alternating calls at 1, 2, 8, 11 threads and the default; with --busy
    every core also runs a busy loop at normal priority."""
    import scipy.sparse as sp

    rng = np.random.default_rng(0)
    m = sp.random(20000, 2000, density=0.15, format="csr", random_state=1, dtype=np.float32)
    rows = np.sort(rng.choice(20000, 19140, replace=False))
    columns = np.sort(rng.choice(2000, 1000, replace=False))
    cases = [("rows", lambda: m[rows], lambda t: pelma.subset_csr(m, rows, num_threads=t)),
             ("rows and columns", lambda: m[rows][:, columns],
              lambda t: pelma.subset_csr(m, rows, columns, num_threads=t))]
    busy = busy_loops(args.busy)
    try:
        state = "every core busy" if args.busy else "quiet"
        print(f"{os.cpu_count()} cores, {state}; {m.nnz:,} entries, {rows.size:,} rows, {columns.size:,} columns\n")
        teams = (1, 2, 8, 11, None)
        print("| subset_csr | scipy | " + " | ".join(str(t) for t in teams) + " |")
        print("|---|" + "---:|" * (len(teams) + 1))
        for name, peer, ours in cases:
            calls = {"peer": peer, **{t: (lambda t=t: ours(t)) for t in teams}}
            for call in calls.values():
                call()
            times = {key: [] for key in calls}
            for _ in range(args.repeat):
                for key, call in calls.items():
                    times[key].append(timed(call))
            shown = [f"{statistics.median(times[key]) * 1e3:.2f} ms" for key in calls]
            print(f"| {name} | " + " | ".join(shown) + " |", flush=True)
    finally:
        stop_loops(busy)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--level", default=pelma.best_level())
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--n", type=float, default=1e8, help="labels per counting case")
    parser.add_argument("--only", default="")
    parser.add_argument("--peers", action="store_true",
                        help="run the kernels beside their numpy/scipy peers (alternating) instead of counting")
    parser.add_argument("--table", action="store_true",
                        help="the user functions at a tiny size, 1 MB and --largest bytes beside their peers")
    parser.add_argument("--busy", action="store_true", help="with --table or --subset: a busy loop on every core")
    parser.add_argument("--subset", action="store_true",
                        help="subset_csr's rows and columns of a 20,000 x 2,000 matrix beside scipy")
    parser.add_argument("--largest", type=int, default=1 << 30, help="with --table: the largest input in bytes")
    parser.add_argument("--teams", action="store_true",
                        help="measure the least work per thread of every kind (src/frame/work.hpp)")
    parser.add_argument("--leiden", nargs=argparse.REMAINDER, help="run the clustering comparison instead")
    parser.add_argument("--hdf5", nargs=argparse.REMAINDER, help="run the HDF5 read comparison instead")
    parser.add_argument("--decompress", nargs=argparse.REMAINDER,
                        help="run the compressed HDF5 read comparison instead")
    args = parser.parse_args()
    if args.decompress is not None:
        import bench_decompress

        sys.argv = [sys.argv[0], *args.decompress]
        return bench_decompress.main()
    if args.hdf5 is not None:
        import bench_hdf5

        sys.argv = [sys.argv[0], *args.hdf5]
        return bench_hdf5.main()
    if args.leiden is not None:
        import bench_leiden

        sys.argv = [sys.argv[0], *args.leiden]
        return bench_leiden.main()

    parops = importlib.import_module(f"pelma.{args.level}.parops")
    print(f"pelma.{args.level}, numpy {np.__version__}, {os.cpu_count()} CPUs\n")
    if args.teams:
        return run_teams(parops, args)
    if args.table:
        pelma.set_level(args.level)
        return run_table(parops, args)
    if args.subset:
        pelma.set_level(args.level)
        return run_subset(parops, args)
    if args.peers:
        run_peer_cases(parops, args)
        if "copy" in args.only or not args.only:
            warm_copy_rates(parops, args.threads, args.repeat)
        return
    print("| case | numpy warm (s) | threads | pelma first (s) | pelma warm (s) | G items/s | speed-up vs numpy |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, items, reference, ours in counting_cases(parops, int(args.n), 1000, args.threads):
        if args.only not in name:
            continue
        _, ref_warm = measure(reference, args.repeat)
        for t, fn in ours.items():
            first, warm = measure(fn, args.repeat)
            print(
                f"| {name} | {ref_warm:.4f} | {t} | {first:.4f} | {warm:.4f} | {items / warm / 1e9:.2f} "
                f"| {ref_warm / warm:.1f}x |",
                flush=True,
            )


if __name__ == "__main__":
    main()
