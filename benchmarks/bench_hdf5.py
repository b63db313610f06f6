"""Parallel HDF5 reads beside h5py, both from the page cache.

    python benchmarks/bench_hdf5.py [--threads 2] [--repeat 5] [--dir /tmp] [--keep]
    python benchmarks/bench_hdf5.py --sparse FILE.h5ad... [--thread-counts 1 2 15] [--repeat 9]

Writes the test files (2,000,000 barcode-like strings; a 1 GiB float32 matrix
of 4,000,000 x 64, contiguous and in 4 MiB chunks of 16,384 x 64), reads each
once to bring it into the page cache, then times, alternating and after one
warm-up call each: h5py (`dataset[:]` for strings, `read_direct` into an
already touched array for the matrices) and `read_all_datasets` alone with a
plan built before the timing (the same destination arrays every time).  The
builder's end-to-end time (plan, read, close) is shown beside it.  Medians of
`--repeat` runs.  The pread bound is a plain loop of 32 MiB `os.preadv` calls
on 1 and on N Python threads into a touched buffer.  Files are deleted at the
end unless --keep.

--sparse: X of each .h5ad file (its data, indices and indptr) read as
read_h5ad reads it, by its parts, alternating (bench_h5ad's
time_alternating; plans built before each timed call where the part is a
compiled read): X alone (plan, read, index check from the extremes the read
found, csr_matrix), the same with the index check as a second pass over the
indices, the plan alone (built and closed), the compiled read into new
arrays with and without the scan of the indices, the second pass alone on
indices just read, and the csr_matrix alone.
"""
import argparse
import os
import statistics
import sys
import threading
import time

import h5py
import numpy as np

# The checkout's pelma/ holds no compiled modules: use the installed package.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != CHECKOUT]
from pelma import h5read  # noqa: E402

ROWS, COLS, CHUNK_ROWS = 4_000_000, 64, 16_384
NUM_STRINGS = 2_000_000


def barcodes(n, seed=0):
    """Cell names like "ACGTACGTACGTACGT-1-042": 22 bytes."""
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, (n, 16))]
    suffix = np.char.mod("-1-%03d", rng.integers(0, 1000, n))
    names = np.char.add(letters.view("S16").ravel().astype(str), suffix)
    return names.astype(object)


def write_files(directory):
    strings_path = os.path.join(directory, "bench_strings.h5")
    dense_path = os.path.join(directory, "bench_dense.h5")
    if not os.path.exists(strings_path):
        with h5py.File(strings_path, "w") as f:
            f.create_dataset("obs_names", data=barcodes(NUM_STRINGS), dtype=h5py.string_dtype())
    if not os.path.exists(dense_path):
        block = np.random.default_rng(1).random((CHUNK_ROWS * 8, COLS), dtype=np.float32)
        with h5py.File(dense_path, "w") as f:
            contiguous = f.create_dataset("contiguous", (ROWS, COLS), np.float32)
            chunked = f.create_dataset("chunked", (ROWS, COLS), np.float32, chunks=(CHUNK_ROWS, COLS))
            for start in range(0, ROWS, len(block)):
                stop = min(ROWS, start + len(block))
                contiguous[start:stop] = block[: stop - start]
                chunked[start:stop] = block[: stop - start]
    return strings_path, dense_path


def cache(path):
    with open(path, "rb") as f:
        while f.read(64 << 20):
            pass


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def alternate(fns, repeat):
    """{name: median seconds}, the functions taking turns after one warm-up each."""
    for fn in fns.values():
        fn()
    times = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            times[name].append(timed(fn))
    return {name: statistics.median(t) for name, t in times.items()}


def pread_bound(path, nbytes, threads, repeat):
    """GB/s of a plain 32 MiB pread loop over the first nbytes of the file."""
    fd = os.open(path, os.O_RDONLY)
    buffer = np.ones(nbytes, np.uint8)
    view = memoryview(buffer)
    step = 32 << 20

    def part(t):
        lo, hi = nbytes * t // threads, nbytes * (t + 1) // threads
        for at in range(lo, hi, step):
            os.preadv(fd, [view[at:min(hi, at + step)]], at)

    def run():
        workers = [threading.Thread(target=part, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    seconds = alternate({"pread": run}, repeat)["pread"]
    os.close(fd)
    return nbytes / seconds / 1e9


X_NAMES = ["X/data", "X/indices", "X/indptr"]


def sparse_parts(paths, thread_counts, repeat):
    """The --sparse table."""
    import scipy.sparse

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_h5ad import Prepared, time_alternating

    print("| file | threads | X alone (ms) | X, index check as a second pass (ms) | plan (ms) | "
          "compiled read, new arrays (ms) | the same without the scan (ms) | second pass alone (ms) | "
          "csr_matrix (ms) | X / compiled |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for path in paths:
        cache(path)
        with h5py.File(path, "r") as f:
            shape = tuple(int(v) for v in f["X"].attrs["shape"])
        for T in thread_counts:
            def x(scanned=True):
                values = h5read.read_datasets(path, X_NAMES, T)
                data, indices, indptr = (values[n] for n in X_NAMES)
                extremes = values.extremes.get("X/indices") if scanned else None
                h5read.check_compressed(data, indices, indptr, shape, "X", num_threads=T, extremes=extremes)
                return scipy.sparse.csr_matrix((data, indices, indptr), shape=shape)

            def unscanned(plan):
                pieces = list(plan.pieces)
                pieces[-2] = None
                return plan._planner.module.read_plan(*pieces)

            def read(_=None):
                return [h5read.read_datasets(path, X_NAMES, T)[n] for n in X_NAMES]

            def plan_of():
                return h5read.build_plan(path, X_NAMES, T)

            def close(plan):
                plan.close()

            calls = {
                "X": x, "X second pass": lambda: x(False),
                "plan": lambda: h5read.build_plan(path, X_NAMES, T).close(),
                "compiled": Prepared(plan_of, lambda plan: plan.run(), close),
                "unscanned": Prepared(plan_of, unscanned, close),
                "second pass": Prepared(read, lambda a: h5read.check_compressed(*a, shape, "X", num_threads=T),
                                        lambda a: None),
                "csr_matrix": Prepared(read, lambda a: scipy.sparse.csr_matrix(tuple(a), shape=shape),
                                       lambda a: None),
            }
            ms = {k: v * 1e3 for k, v in time_alternating(calls, repeat).items()}
            print(f"| {os.path.basename(path)} | {T} | " + " | ".join(
                f"{ms[k]:,.1f}" for k in ("X", "X second pass", "plan", "compiled", "unscanned", "second pass",
                                          "csr_matrix")) + f" | {ms['X'] / ms['compiled']:.2f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sparse", nargs="+", metavar="FILE.h5ad", help="X's parts (see above)")
    parser.add_argument("--thread-counts", type=int, nargs="+", default=[1, 2, 15])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--only", choices=["strings", "dense"], default=None)
    args = parser.parse_args()
    if args.sparse:
        return sparse_parts(args.sparse, args.thread_counts, args.repeat)
    T, R = args.threads, args.repeat
    strings_path, dense_path = write_files(args.dir)
    rows = []
    try:
        if args.only in (None, "strings"):
            cache(strings_path)
            f = h5py.File(strings_path, "r")
            ds = f["obs_names"]
            plan = h5read.build_plan(strings_path, ["obs_names"], T)
            assert plan.how() == {"obs_names": "string"}
            offsets, data = plan.execute()["obs_names"]
            expected = ds[:]
            assert offsets[-1] == sum(len(s) for s in expected)
            assert bytes(data[offsets[1000]:offsets[1001]]) == expected[1000]
            t = alternate({
                "h5py": lambda: ds[:],
                "pelma": plan.run,
                "builder": lambda: h5read.read_datasets(strings_path, ["obs_names"], T),
            }, R)
            rows.append((f"{NUM_STRINGS:,} strings, dataset[:]", t, NUM_STRINGS / t["pelma"] / 1e6, "M strings/s"))
            plan.close()
            f.close()
        if args.only in (None, "dense"):
            cache(dense_path)
            f = h5py.File(dense_path, "r")
            nbytes = ROWS * COLS * 4
            for name in ("contiguous", "chunked"):
                ds = f[name]
                target = np.ones((ROWS, COLS), np.float32)
                plan = h5read.build_plan(dense_path, [name], T)
                assert plan.how() == {name: "fixed"}
                got = plan.execute()[name]
                ds.read_direct(target)
                assert np.array_equal(got, target)
                t = alternate({
                    "h5py": lambda: ds.read_direct(target),
                    "pelma": plan.run,
                    "builder": lambda: h5read.read_datasets(dense_path, [name], T),
                }, R)
                rows.append((f"1 GiB float32 {name}, read_direct", t, nbytes / t["pelma"] / 1e9, "GB/s"))
                del got, target
                plan.close()
            f.close()
            bounds = {n: pread_bound(dense_path, nbytes, n, R) for n in sorted({1, T})}
        print(f"threads={T}, median of {R} after one warm-up, page cache\n")
        print("| case | h5py (ms) | read_all_datasets (ms) | vs h5py | rate | builder end-to-end (ms) |")
        print("|---|---:|---:|---:|---:|---:|")
        for label, t, rate, unit in rows:
            print(f"| {label} | {t['h5py'] * 1e3:.1f} | {t['pelma'] * 1e3:.1f} | {t['h5py'] / t['pelma']:.1f}x | "
                  f"{rate:.2f} {unit} | {t['builder'] * 1e3:.1f} |")
        if args.only in (None, "dense"):
            print("\npread bound (plain 32 MiB preadv loop): " +
                  ", ".join(f"{b:.1f} GB/s on {n} thread{'s' if n > 1 else ''}" for n, b in bounds.items()))
    finally:
        if not args.keep:
            for path in (strings_path, dense_path):
                if os.path.exists(path):
                    os.remove(path)


if __name__ == "__main__":
    main()
