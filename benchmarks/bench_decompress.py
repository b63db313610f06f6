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

- single-thread decode rates on the same chunks, held in memory (X/data and
  X/indices of the gzip file; the first 256 stored chunks of the 1 GiB
  dataset): libdeflate (the library pelma's
  build links, through ctypes) and zlib's inflate (the libz.so.1 that h5py's
  HDF5 loads, through Python's zlib module); and libdeflate on --threads
  Python threads at once (ctypes releases the lock), what the cores give
  together at the time;
- X from path to scipy.sparse.csr_array: pelma's read_csr (--threads) beside
  h5py (the three datasets read whole, then the matrix built), for the
  uncompressed, gzip and lzf files; the gzip target is 1.6 x the libdeflate /
  zlib ratio on X's own chunks, the lzf one 1.6;
- the string columns of the gzip and lzf files (every variable-length
  string dataset: obs/_index, var/_index, the categories; anndata stores
  them in compressed chunks): pelma's read_datasets as Python strings and
  as (offsets, bytes) pairs (--threads) beside h5py (asstr, dataset by
  dataset) and anndata's read_elem of each (--strings-only runs this part
  alone);
- the 1 GiB dataset: read_datasets end to end and the compiled reads alone
  (plan built before the timing), beside h5py's read_direct into an array
  already touched, alternating with the decode-rate calls again, whose
  medians there give the limit the reads are compared with.
"""
import argparse
import ctypes
import ctypes.util
import importlib.metadata
import os
import sys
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

from bench_hdf5 import alternate  # noqa: E402  (the alternating medians of the other read benchmark)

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


def steal_ticks():
    """(stolen, all) CPU ticks so far (/proc/stat): time the hypervisor gave
    to other machines while this one wanted to run."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    return fields[7], sum(fields[:8])


def other_realtime():
    """Other processes running under a real-time policy (chrt), which take a
    core from these timings whatever their own priority: their pids."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        kernel_thread = int(fields[6]) & 0x00200000  # PF_KTHREAD: the kernel's own workers
        if fields[38] in ("1", "2") and not kernel_thread:  # SCHED_FIFO, SCHED_RR
            found.append(int(entry))
    return found


def stored_chunks(path, names, most=None):
    """The stored bytes of the chunks of rank-1 datasets `names` (the first
    `most` of each), and their decompressed byte count."""
    chunks, decoded = [], 0
    with h5py.File(path, "r") as f:
        for name in names:
            ds = f[name]
            step = ds.chunks[0]
            starts = range(0, ds.shape[0], step)[:most]
            chunks += [ds.id.read_direct_chunk((start,))[1] for start in starts]
            decoded += sum(min(step, ds.shape[0] - start) for start in starts) * ds.dtype.itemsize
    return chunks, decoded


def decoders(chunks, threads):
    """{name: call} decoding the same stored chunks: libdeflate on one thread,
    zlib on one thread, libdeflate on `threads` threads at once."""
    name = ctypes.util.find_library("deflate")
    library = ctypes.CDLL(name or "libdeflate.so.0")
    library.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    library.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                   ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    decompressors = [library.libdeflate_alloc_decompressor() for _ in range(threads)]
    outs = [np.empty(4 * CHUNK_VALUES, np.uint8) for _ in range(threads)]

    def libdeflate(part=chunks, t=0):
        address, size = outs[t].ctypes.data, outs[t].nbytes
        written = ctypes.c_size_t(0)
        for chunk in part:
            if library.libdeflate_zlib_decompress(decompressors[t], chunk, len(chunk), address, size,
                                                  ctypes.byref(written)) != 0:
                raise RuntimeError("libdeflate failed")

    def on_threads():
        # ctypes releases the interpreter lock around each call: the
        # threads decode at once, each its own run of the chunks.
        import threading

        parts = [chunks[t * len(chunks) // threads:(t + 1) * len(chunks) // threads] for t in range(threads)]
        team = [threading.Thread(target=libdeflate, args=(parts[t], t)) for t in range(threads)]
        for thread in team:
            thread.start()
        for thread in team:
            thread.join()

    def inflate():
        for chunk in chunks:
            zlib.decompress(chunk)

    return {"libdeflate": libdeflate, "zlib": inflate, "threads": on_threads}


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
        medians = alternate({"pelma": lambda p=path: h5read.read_csr(p, "X", threads),
                               "h5py": lambda p=path: h5py_csr(p)}, repeat)
        rows.append((label, medians["pelma"], medians["h5py"]))
    return rows


def string_names(path):
    with h5py.File(path, "r") as f:
        names = []
        f.visititems(lambda name, node: names.append(name) if isinstance(node, h5py.Dataset) and (
            (info := h5py.check_string_dtype(node.dtype)) is not None and info.length is None) else None)
    return names


def string_times(paths, threads, repeat):
    """Medians of reading every string dataset of each file: pelma (Python
    strings, and pairs), h5py's asstr and anndata's read_elem."""
    from anndata.io import read_elem

    rows = []
    for label, path in paths.items():
        warm(path)
        names = string_names(path)
        with h5read.build_plan(path, names, threads) as plan:
            how = plan.how()
            reasons = plan.reasons()
        assert set(how.values()) == {"string"}, reasons

        def with_h5py(read, p=path):
            with h5py.File(p, "r") as f:
                return {name: read(f[name]) for name in names}

        ours = h5read.read_datasets(path, names, threads, strings="str")
        theirs = with_h5py(lambda ds: ds.asstr()[()])
        assert all(ours[name].tolist() == theirs[name].tolist() for name in names)
        medians = alternate({
            "pelma str": lambda p=path: h5read.read_datasets(p, names, threads, strings="str"),
            "pelma pairs": lambda p=path: h5read.read_datasets(p, names, threads),
            "h5py": lambda: with_h5py(lambda ds: ds.asstr()[()]),
            "anndata": lambda: with_h5py(read_elem),
        }, repeat)
        rows.append((label, names, reasons[names[0]], medians))
    return rows


def big_times(path, threads, repeat, calls):
    """Medians of the reads of the 1 GiB dataset, alternating with `calls`."""
    warm(path)
    out = np.empty(GIB // 4, np.float32)
    out[:] = 0
    with h5py.File(path, "r") as f:
        ds = f["x"]
        plan = h5read.build_plan(path, ["x"], threads)
        try:
            assert plan.how() == {"x": "fixed"}, plan.reasons()
            medians = alternate({
                "compiled": plan.run,
                "end to end": lambda: h5read.read_datasets(path, ["x"], threads),
                "h5py": lambda: ds.read_direct(out),
                **calls,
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
    parser.add_argument("--strings-only", action="store_true", help="time the string columns alone")
    args = parser.parse_args()
    import demo_data

    demo = Path(demo_data.ensure(args.cells, args.genes, 20, log=log))
    copies = compressed_copies(demo, ["gzip", "lzf"])
    big = log_normalised_file(demo)
    if args.prepare:
        return
    load_before = os.getloadavg()
    steal_before = steal_ticks()
    realtime_before = other_realtime()
    level = pelma.level()
    hdf5 = __import__(f"pelma.{level}.hdf5", fromlist=["hdf5"])
    print(f"threads {args.threads}, medians of {args.repeat} alternating runs, warm page cache; pelma "
          f"{pelma.__version__} (level {level}, filters decoded: {', '.join(map(str, hdf5.decoded_filters))}), "
          f"h5py {h5py.__version__} over HDF5 {h5py.version.hdf5_version}, anndata "
          f"{importlib.metadata.version('anndata')}, zlib {zlib.ZLIB_RUNTIME_VERSION}, numpy {np.__version__}\n")
    if args.strings_only:
        print_strings(copies, args.threads, args.repeat)
        print_load(load_before, steal_before, realtime_before)
        return
    sources = {
        "X/data and X/indices of the gzip file": stored_chunks(copies["gzip"], ["X/data", "X/indices"]),
        f"the first {RATE_CHUNKS} chunks of 1 MiB of the 1 GiB dataset (shuffle + deflate 4)":
            stored_chunks(big, ["x"], RATE_CHUNKS),
    }
    print("Decode rates on the same chunks, held in memory (GB/s of decompressed bytes):\n")
    print(f"| chunks | stored in | libdeflate | zlib inflate (h5py's) | libdeflate / zlib | libdeflate on "
          f"{args.threads} threads at once |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    ratios = []
    for label, (chunks, decoded) in sources.items():
        medians = alternate(decoders(chunks, args.threads), args.repeat)
        deflate_rate, zlib_rate, threads_rate = (decoded / medians[k] / 1e9 for k in ("libdeflate", "zlib", "threads"))
        ratios.append(deflate_rate / zlib_rate)
        print(f"| {label} | {sum(map(len, chunks)) / decoded:.0%} | {deflate_rate:.3f} | {zlib_rate:.3f} | "
              f"{deflate_rate / zlib_rate:.2f}x | {threads_rate:.3f} |")
    print()

    paths = {"uncompressed": demo, **copies}
    print(f"X from path to scipy.sparse.csr_array ({args.cells:,} cells x {args.genes:,} genes):\n")
    print("| file | pelma read_csr (ms) | h5py (ms) | h5py / pelma | target |")
    print("| --- | ---: | ---: | ---: | --- |")
    for label, ours, theirs in x_times(paths, args.threads, args.repeat):
        want = {"gzip": 1.6 * ratios[0], "lzf": 1.6}.get(label)
        target = "" if want is None else f"≥ {want:.2f}x: {'met' if theirs / ours >= want else 'not met'}"
        print(f"| {label} | {ours * 1e3:,.1f} | {theirs * 1e3:,.1f} | {theirs / ours:.2f}x | {target} |")
    print()

    print_strings(copies, args.threads, args.repeat)

    chunks, decoded = sources[list(sources)[1]]
    calls = decoders(chunks, args.threads)
    medians = big_times(big, args.threads, args.repeat, {"libdeflate": calls["libdeflate"],
                                                          "threads": calls["threads"]})
    deflate_rate, threads_rate = (decoded / medians[k] / 1e9 for k in ("libdeflate", "threads"))
    limit = args.threads * deflate_rate
    print("1 GiB float32 of log-normalised values in 1 MiB chunks, shuffle + deflate 4:\n")
    print("| read | ms | decompressed GB/s | of threads x libdeflate rate |")
    print("| --- | ---: | ---: | ---: |")
    for name in ("compiled", "end to end", "h5py"):
        rate = GIB / medians[name] / 1e9
        label = {"compiled": "read_filtered_chunks alone (plan built before)", "end to end":
                 "h5read.read_datasets end to end", "h5py": "h5py read_direct"}[name]
        print(f"| {label} | {medians[name] * 1e3:,.1f} | {rate:.3f} | {rate / limit:.0%} |")
    print(f"\nLimit: {args.threads} x {deflate_rate:.3f} = {limit:.3f} GB/s, libdeflate's single-thread rate "
          f"measured alternating with these reads (libdeflate on {args.threads} threads at once: {threads_rate:.3f} "
          f"GB/s); target ≥ 80 % for the compiled read.")
    print_load(load_before, steal_before, realtime_before)


def print_strings(copies, threads, repeat):
    print("String columns of the compressed files, every variable-length string dataset read whole "
          "(ms; pelma as Python strings and as (offsets, bytes) pairs):\n")
    print("| file | datasets (strings) | pelma str | pelma pairs | h5py asstr | anndata read_elem | h5py / pelma str "
          "| anndata / pelma str |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for label, names, reason, m in string_times(copies, threads, repeat):
        with h5py.File(copies[label], "r") as f:
            count = sum(f[name].size for name in names)
        print(f"| {label} | {', '.join(names)} ({count:,}) | {m['pelma str'] * 1e3:,.1f} | "
              f"{m['pelma pairs'] * 1e3:,.1f} | {m['h5py'] * 1e3:,.1f} | {m['anndata'] * 1e3:,.1f} | "
              f"{m['h5py'] / m['pelma str']:.2f}x | {m['anndata'] / m['pelma str']:.2f}x |")
    print(f"\nHow pelma reads them: {reason}.\n")


def print_load(load_before, steal_before, realtime_before):
    stolen, ticks = (after - before for after, before in zip(steal_ticks(), steal_before))
    print(f"Load average before {load_before[0]:.2f}, after {os.getloadavg()[0]:.2f}; CPU time stolen by the "
          f"hypervisor during the timings: {stolen / max(ticks, 1):.0%}; other real-time processes at the start "
          f"{len(realtime_before)}, at the end {len(other_realtime())}.")


if __name__ == "__main__":
    main()
