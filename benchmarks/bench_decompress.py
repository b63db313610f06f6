"""Compressed HDF5 reads beside h5py, from the page cache.

    python benchmarks/bench_decompress.py [--cells 100000] [--threads 2] [--repeat 5] [--prepare]

Files (made once, kept in the demo's cache folder): the demo's .h5ad written
again by anndata with compression="gzip" and with "lzf", and a 1 GiB float32
dataset of the demo's log-normalised values (each cell scaled to 10,000
counts, log1p; the values repeated to fill 1 GiB) in 1 MiB chunks with
shuffle and deflate level 4.  --prepare makes them and stops (so that the
timed run can be shielded alone, e.g. under `chrt -f 10`).

Every file is read once into the page cache; then, alternating after one
warm-up call each, medians of --repeat runs of:

- single-thread decode rates on the same chunks (the first 256 stored chunks
  of the 1 GiB dataset, held in memory): libdeflate (the library pelma's
  build links, through ctypes) and zlib's inflate (the libz.so.1 that h5py's
  HDF5 loads, through Python's zlib module);
- X from path to scipy.sparse.csr_array: pelma's read_csr (--threads) beside
  h5py (the three datasets read whole, then the matrix built), for the
  uncompressed, gzip and lzf files;
- the 1 GiB dataset: read_datasets end to end and the compiled reads alone
  (plan built before the timing), beside h5py's read_direct into an array
  already touched.
"""
import argparse
import ctypes
import ctypes.util
import importlib.metadata
import os
import statistics
import sys
import time
import zlib
from pathlib import Path

# The checkout's pelma/ holds no compiled modules: use the installed package.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != CHECKOUT]
sys.path.append(os.path.join(CHECKOUT, "examples"))
import h5py  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import pelma  # noqa: E402
from pelma import h5read  # noqa: E402

GIB = 1 << 30
CHUNK_VALUES = (1 << 20) // 4  # 1 MiB of float32
RATE_CHUNKS = 256


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def compressed_copies(demo, compressions):
    """The demo's .h5ad written again by anndata with each compression."""
    import anndata

    paths = {}
    for compression in compressions:
        path = demo.with_name(demo.stem + f"-{compression}.h5ad")
        if not path.exists():
            log(f"writing {path} (anndata, compression={compression!r})")
            adata = anndata.read_h5ad(demo)
            adata.write_h5ad(path.with_suffix(".partial"), compression=compression)
            path.with_suffix(".partial").rename(path)
        paths[compression] = path
    return paths


def log_normalised_file(demo):
    """1 GiB of the demo's log-normalised values in 1 MiB chunks, shuffle + deflate 4."""
    path = demo.with_name(demo.stem + "-lognorm-1gib-shuffle-deflate4.h5")
    if path.exists():
        return path
    log(f"writing {path} (1 GiB, shuffle + deflate level 4)")
    X = h5read.read_csr(demo, "X")
    sums = np.add.reduceat(X.data.astype(np.float64), X.indptr[:-1]) if X.nnz else np.zeros(0)
    rows = np.repeat(np.arange(X.shape[0]), np.diff(X.indptr))
    values = np.log1p(X.data / sums[rows] * 1e4).astype(np.float32)
    total = GIB // 4
    partial = path.with_suffix(".partial")
    with h5py.File(partial, "w") as f:
        ds = f.create_dataset("x", (total,), np.float32, chunks=(CHUNK_VALUES,), shuffle=True, compression="gzip",
                              compression_opts=4)
        step = len(values) - len(values) % CHUNK_VALUES
        for start in range(0, total, step):
            stop = min(total, start + step)
            ds[start:stop] = values[: stop - start]
    partial.rename(path)
    return path


def warm(path):
    with open(path, "rb") as f:
        while f.read(64 << 20):
            pass


def alternating(calls, repeat):
    """{name: median seconds} over `repeat` rounds, each call once first as warm-up."""
    for call in calls.values():
        call()
    times = {name: [] for name in calls}
    for _ in range(repeat):
        for name, call in calls.items():
            started = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - started)
    return {name: statistics.median(t) for name, t in times.items()}


def decode_rates(path, repeat):
    """(libdeflate, zlib) single-thread GB/s of decompressed bytes on the same stored chunks."""
    with h5py.File(path, "r") as f:
        dsid = f["x"].id
        chunks = [dsid.read_direct_chunk((k * CHUNK_VALUES,))[1] for k in range(RATE_CHUNKS)]
    name = ctypes.util.find_library("deflate")
    library = ctypes.CDLL(name or "libdeflate.so.0")
    library.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    library.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                   ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    decompressor = library.libdeflate_alloc_decompressor()
    out = np.empty(CHUNK_VALUES * 4, np.uint8)
    address = out.ctypes.data

    def libdeflate():
        for chunk in chunks:
            if library.libdeflate_zlib_decompress(decompressor, chunk, len(chunk), address, len(out), None) != 0:
                raise RuntimeError("libdeflate failed")

    def inflate():
        for chunk in chunks:
            zlib.decompress(chunk)

    medians = alternating({"libdeflate": libdeflate, "zlib": inflate}, repeat)
    decoded = RATE_CHUNKS * CHUNK_VALUES * 4
    stored = sum(len(c) for c in chunks)
    return decoded / medians["libdeflate"] / 1e9, decoded / medians["zlib"] / 1e9, stored / decoded


def h5py_csr(path):
    with h5py.File(path, "r") as f:
        g = f["X"]
        shape = tuple(int(s) for s in g.attrs["shape"])
        return sp.csr_array((g["data"][:], g["indices"][:], g["indptr"][:]), shape=shape)


def x_times(paths, threads, repeat):
    rows = []
    for label, path in paths.items():
        warm(path)
        ours = h5read.read_csr(path, "X", threads)
        theirs = h5py_csr(path)
        assert (ours != theirs).nnz == 0 and ours.dtype == theirs.dtype
        medians = alternating({"pelma": lambda p=path: h5read.read_csr(p, "X", threads),
                               "h5py": lambda p=path: h5py_csr(p)}, repeat)
        rows.append((label, medians["pelma"], medians["h5py"]))
    return rows


def big_times(path, threads, repeat):
    warm(path)
    out = np.empty(GIB // 4, np.float32)
    out[:] = 0
    with h5py.File(path, "r") as f:
        ds = f["x"]
        plan = h5read.build_plan(path, ["x"], threads)
        try:
            assert plan.how() == {"x": "fixed"}, plan.reasons()
            medians = alternating({
                "compiled": plan.run,
                "end to end": lambda: h5read.read_datasets(path, ["x"], threads),
                "h5py": lambda: ds.read_direct(out),
            }, repeat)
            assert plan.targets[0].array.tobytes() == out.tobytes()
        finally:
            plan.close()
    return medians


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--prepare", action="store_true", help="make the files and stop")
    args = parser.parse_args()
    import demo_data

    demo = Path(demo_data.ensure(args.cells, args.genes, 20, log=log))
    copies = compressed_copies(demo, ["gzip", "lzf"])
    big = log_normalised_file(demo)
    if args.prepare:
        return
    load_before = os.getloadavg()
    level = pelma.level()
    hdf5 = __import__(f"pelma.{level}.hdf5", fromlist=["hdf5"])
    print(f"threads {args.threads}, medians of {args.repeat} alternating runs, warm page cache; pelma "
          f"{pelma.__version__} (level {level}, filters decoded: {', '.join(map(str, hdf5.decoded_filters))}), "
          f"h5py {h5py.__version__} over HDF5 {h5py.version.hdf5_version}, anndata "
          f"{importlib.metadata.version('anndata')}, zlib {zlib.ZLIB_RUNTIME_VERSION}, numpy {np.__version__}\n")
    deflate_rate, zlib_rate, ratio = decode_rates(big, args.repeat)
    print(f"Single-thread decode rates on the same {RATE_CHUNKS} chunks of 1 MiB (shuffle + deflate 4, stored in "
          f"{ratio:.0%} of their size), decompressed bytes:\n")
    print("| decoder | GB/s |")
    print("| --- | ---: |")
    print(f"| libdeflate | {deflate_rate:.3f} |")
    print(f"| zlib inflate (h5py's) | {zlib_rate:.3f} |")
    print(f"| libdeflate / zlib | {deflate_rate / zlib_rate:.2f}x |\n")

    paths = {"uncompressed": demo, **copies}
    print(f"X from path to scipy.sparse.csr_array ({args.cells:,} cells x {args.genes:,} genes):\n")
    print("| file | pelma read_csr (ms) | h5py (ms) | h5py / pelma | target |")
    print("| --- | ---: | ---: | ---: | --- |")
    for label, ours, theirs in x_times(paths, args.threads, args.repeat):
        want = {"gzip": 1.6 * deflate_rate / zlib_rate, "lzf": 1.6}.get(label)
        target = "" if want is None else f"≥ {want:.2f}x: {'met' if theirs / ours >= want else 'not met'}"
        print(f"| {label} | {ours * 1e3:,.1f} | {theirs * 1e3:,.1f} | {theirs / ours:.2f}x | {target} |")
    print()

    medians = big_times(big, args.threads, args.repeat)
    limit = args.threads * deflate_rate
    print("1 GiB float32 of log-normalised values in 1 MiB chunks, shuffle + deflate 4:\n")
    print("| read | ms | decompressed GB/s | of threads x libdeflate rate |")
    print("| --- | ---: | ---: | ---: |")
    for name in ("compiled", "end to end", "h5py"):
        rate = GIB / medians[name] / 1e9
        label = {"compiled": "read_filtered_chunks alone (plan built before)", "end to end":
                 "h5read.read_datasets end to end", "h5py": "h5py read_direct"}[name]
        print(f"| {label} | {medians[name] * 1e3:,.1f} | {rate:.3f} | {rate / limit:.0%} |")
    print(f"\nLimit: {args.threads} x {deflate_rate:.3f} = {limit:.3f} GB/s; target ≥ 80 % for the compiled read. "
          f"Load average before {load_before[0]:.2f}, after {os.getloadavg()[0]:.2f}.")


if __name__ == "__main__":
    main()
