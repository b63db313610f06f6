"""pelma.read_h5ad beside anndata.read_h5ad, on the demo's data sets, per part.

    python benchmarks/bench_h5ad.py [--cells 100000 1000000] [--threads 2] [--repeat 5] [--compression gzip]
    python benchmarks/bench_h5ad.py --small FOLDER [--threads 0]
    python benchmarks/bench_h5ad.py --fixed [--cells ...] [--threads 1 2 15] [--compression none gzip lzf zstd]
                                    [--before OLD_H5AD.py]
    python benchmarks/bench_h5ad.py --phases [--cells ...] [--threads 1 15] [--compression none gzip]
    python benchmarks/bench_h5ad.py --names [--cells ...] [--threads 1 2 15]

For each size the demo's generator writes (or finds in its cache) an
uncompressed .h5ad file, which is read once to bring it into the page cache.
Then, alternating every call after one warm-up call each (every other round
in the reverse order; with --heat-mib N, N MiB touched and freed right
before each timed call, see time_alternating), medians of `--repeat` runs
of:

- the whole object: pelma.read_h5ad (num_threads=--threads) and
  anndata.read_h5ad;
- X: pelma's read plan of X's three datasets end to end (open, plan, read)
  plus the sparse matrix built from them (checked as read_h5ad checks it),
  beside anndata's read of the X element; and the plan end to end without
  the matrix beside the compiled read of the same datasets alone (plan built
  before the timing): into new arrays (a plan built afresh before each
  timed call: the read pays for the first touch of the result's pages, as
  any read into a new result does) and into the arrays of one plan read
  again and again (pages already touched);
- string columns (every variable-length string dataset: the obs and var
  indexes, string columns, categories): pelma's plan giving Python strings,
  the indexes made pandas Index objects as anndata makes them, beside
  anndata's read of the same elements; and beside the same pandas objects
  built from the (offsets, bytes) pairs already in memory, decoded the way
  the plan decodes them (h5read's bulk decoding);
- everything else: every other dataset read_h5ad reads (categorical codes,
  numeric columns, ...), read by a plan of those alone beside anndata's read
  of the same elements;
- assembly: the whole minus the three parts above, for each tool (the
  elements anndata's dispatch builds, the AnnData object, and for pelma the
  opening of the file and the walk that lists its datasets).

--fixed: for each file and thread count, alternating medians of the whole
object (pelma.read_h5ad), X alone (the plan of X's three datasets end to
end, the index check and the csr_matrix, as above), anndata.read_h5ad, and
the compiled read of X's pieces alone into new arrays; the fixed cost is
whole minus X.  With --before, the read_h5ad of an older `pelma/_h5ad.py`
(e.g. `git show main:pelma/_h5ad.py > old.py`) is timed beside it, under
pandas' Python string storage (as it ran without pyarrow) unless
--before-storage says otherwise.  Beside X: the machine's bounds for its
bytes on the same thread count, a plain pread loop into touched memory
(bench_hdf5's pread_bound, over as many bytes of the file as X's datasets
take in it)
and, for gzip files, T x libdeflate's one-thread rate on X's own chunks
(bench_decompress's decoders, on the first 256 chunks of X/data and
X/indices), measured in the same run.

--names: whether the demo files' obs names are unique, decided by parops'
distinct_strings (the check read_h5ad hands to pandas) on each --threads
count, beside pandas' own is_unique of the same Arrow-backed names (a new
Index each call) and pyarrow's unique, alternating.

--phases: each phase of read_h5ad timed inside the call (the walk, the
plan, the compiled read, the strings made pandas objects, the index check,
the names' uniqueness decided from their bytes;
the rest is anndata's assembly and the file's opening), medians of
--repeat calls; with --before, the older read_h5ad's phases beside.

Peak memory of each part: a fresh interpreter per (tool, part) makes the
call once to warm up, then once more after resetting the kernel's peak
resident set (/proc/self/clear_refs); the figure is that peak minus the
resident set just before the call, with glibc's mmap threshold fixed
(MALLOC_MMAP_THRESHOLD_) so freed arrays go back to the system alike for
both tools.  It counts every allocation, the HDF5 library's included.
"""
import argparse
import gc
import importlib.metadata
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

# The checkout's pelma/ holds no compiled modules: use the installed package.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != CHECKOUT]
sys.path.append(os.path.join(CHECKOUT, "examples"))
import anndata  # noqa: E402
import h5py  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import pelma  # noqa: E402
from pelma import _h5ad, h5read  # noqa: E402

X_NAMES = ["/X/data", "/X/indices", "/X/indptr"]
PARTS = ("whole", "X", "strings", "else")


class Parts:
    """The dataset names of each part of one file, and the calls that read
    them with each tool."""

    def __init__(self, path, threads):
        self.path, self.threads = path, threads
        with h5py.File(path, "r") as f:
            planned = _h5ad._wanted(h5py, str(path), f, None).names
            self.strings = [n for n in planned if h5py.check_string_dtype(f[n].dtype) is not None]
        self.others = [n for n in planned if n not in self.strings and n not in X_NAMES]
        self.indexes = {n for n in self.strings if n.endswith("/_index")}
        with h5py.File(path, "r") as f:
            self.shape = tuple(int(s) for s in f["X"].attrs["shape"])

    # pelma

    def pelma_whole(self):
        return pelma.read_h5ad(self.path, num_threads=self.threads)

    def pelma_x_datasets(self):
        return h5read.read_datasets(self.path, X_NAMES, self.threads)

    def pelma_X(self):
        import scipy.sparse

        values = self.pelma_x_datasets()
        data, indices, indptr = (values[n] for n in X_NAMES)
        # The extremes the read found as the indices landed, as read_h5ad uses them.
        h5read.check_compressed(data, indices, indptr, self.shape, "X", num_threads=self.threads,
                                extremes=values.extremes.get("/X/indices"))
        return scipy.sparse.csr_matrix((data, indices, indptr), shape=self.shape)

    def pelma_strings(self):
        values = h5read.read_datasets(self.path, self.strings, self.threads, strings="str")
        return [pd.Index(v) if n in self.indexes else v for n, v in values.items()]

    def pelma_else(self):
        return h5read.read_datasets(self.path, self.others, self.threads)

    def strings_from_bytes(self, pairs):
        """The pandas objects of pelma_strings from (offsets, bytes) pairs in memory."""
        out = []
        for n in self.strings:
            offsets, data = pairs[n]
            values = h5read._decode_joined(offsets, data, "utf-8")
            out.append(pd.Index(values) if n in self.indexes else values)
        return out

    # anndata

    def anndata_whole(self):
        return anndata.read_h5ad(self.path)

    def _elements(self, names):
        with h5py.File(self.path, "r") as f:
            return [anndata.io.read_elem(f[n]) for n in names]

    def anndata_X(self):
        return self._elements(["/X"])

    def anndata_strings(self):
        return [pd.Index(v) if n in self.indexes else v for n, v in zip(self.strings, self._elements(self.strings))]

    def anndata_else(self):
        return self._elements(self.others)


def warm_page_cache(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


class Prepared:
    """A call whose set-up (`prepare`, untimed) runs before each timed call
    (`run` of what prepare returned), and `finish` after it."""

    def __init__(self, prepare, run, finish):
        self.prepare, self.run, self.finish = prepare, run, finish


def heat(mib):
    """Touches and frees `mib` MiB, so that the pages of the next call's
    allocations were used a moment ago (see time_alternating)."""
    if mib:
        block = np.empty(mib << 20, np.uint8)
        block[::4096] = 1
        del block


def time_alternating(calls, repeat, heat_mib=0):
    """{name: median seconds}: each call once as warm-up, then `repeat`
    rounds calling each in turn, every other round in the reverse order,
    `heat_mib` MiB touched and freed right before each timed call.  (On a
    virtual machine whose host takes freed pages back within a second,
    touching them again costs up to 20 ms per MiB, against well under 1 ms
    for pages freed a moment ago; which call comes after the one that freed
    a result then decides much of its time.  The reversed rounds keep a
    fixed order from favouring the same calls; the heat gives every call
    recently used pages, as a machine without such a host does.)"""
    times = {name: [] for name in calls}
    for round in range(repeat + 1):
        for name, call in (list(calls.items()) if round % 2 == 0 else reversed(calls.items())):
            prepared = call.prepare() if isinstance(call, Prepared) else None
            gc.collect()
            heat(heat_mib)
            start = time.perf_counter()
            result = call.run(prepared) if isinstance(call, Prepared) else call()
            elapsed = time.perf_counter() - start
            del result  # freed outside the timing, as a prepared call's arrays are
            if isinstance(call, Prepared):
                call.finish(prepared)
            if round:
                times[name].append(elapsed)
    return {name: statistics.median(t) for name, t in times.items()}


def _status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def peak_child(path, threads, tool, part):
    """Run in a fresh interpreter: the peak resident set one call adds."""
    parts = Parts(path, threads)
    call = getattr(parts, f"{tool}_{part}")
    call()  # imports and first-time set-up
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set to the current one
    before = _status("VmRSS")
    result = call()
    print(_status("VmHWM") - before)
    del result


def peak_memory(path, threads, tool, part):
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(1 << 17))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak", str(path), tool, part,
                          "--threads", str(threads)], env=env, check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def bench(path, threads, repeat, heat_mib=0, memory=True):
    warm_page_cache(path)
    parts = Parts(path, threads)
    x_plan = h5read.build_plan(path, X_NAMES, threads)
    pairs = h5read.read_datasets(path, parts.strings, threads)
    calls = {}
    for part in PARTS:
        calls[f"pelma {part}"] = getattr(parts, f"pelma_{part}")
        calls[f"anndata {part}"] = getattr(parts, f"anndata_{part}")
    calls["pelma X datasets"] = parts.pelma_x_datasets
    calls["compiled X read alone"] = x_plan.run
    calls["compiled X read alone, new arrays"] = Prepared(lambda: h5read.build_plan(path, X_NAMES, threads),
                                                          lambda plan: plan.run(), lambda plan: plan.close())
    calls["strings from bytes in memory"] = lambda: parts.strings_from_bytes(pairs)
    medians = time_alternating(calls, repeat, heat_mib)
    x_plan.close()
    memory = {(tool, part): peak_memory(path, threads, tool, part) if memory else float("nan")
              for part in PARTS for tool in ("pelma", "anndata")}
    return parts, medians, memory


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def report(cells, genes, path, parts, medians, memory):
    size = os.path.getsize(path) / 2**20
    print(f"### {cells:,} cells x {genes:,} genes ({size:,.0f} MiB; {len(parts.strings)} string datasets, "
          f"{len(parts.others)} other datasets; load average after: {load()})\n")
    print("| part | pelma (ms) | anndata (ms) | anndata / pelma | pelma peak (MiB) | anndata peak (MiB) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    ms = {k: v * 1e3 for k, v in medians.items()}
    assembly = {tool: ms[f"{tool} whole"] - sum(ms[f"{tool} {p}"] for p in ("X", "strings", "else"))
                for tool in ("pelma", "anndata")}
    names = {"whole": "whole object", "X": "X (csr_matrix)", "strings": "string columns and indexes",
             "else": "everything else"}
    for part in PARTS:
        p, a = ms[f"pelma {part}"], ms[f"anndata {part}"]
        mp, ma = memory["pelma", part] / 2**20, memory["anndata", part] / 2**20
        print(f"| {names[part]} | {p:,.1f} | {a:,.1f} | {a / p:.2f} | {mp:,.0f} | {ma:,.0f} |")
    print(f"| assembly (whole - the parts above) | {assembly['pelma']:,.1f} | {assembly['anndata']:,.1f} | "
          f"{assembly['anndata'] / assembly['pelma']:.2f} | | |")
    print()
    print("| pelma part | pelma (ms) | reference | reference (ms) | pelma / reference |")
    print("| --- | ---: | --- | ---: | ---: |")
    x, alone, fresh = ms["pelma X datasets"], ms["compiled X read alone"], ms["compiled X read alone, new arrays"]
    s, mem = ms["pelma strings"], ms["strings from bytes in memory"]
    print(f"| X datasets, read plan end to end | {x:,.1f} | compiled read alone, into new arrays | {fresh:,.1f} | "
          f"{x / fresh:.2f} |")
    print(f"| X datasets, read plan end to end | {x:,.1f} | compiled read alone, into arrays read before | "
          f"{alone:,.1f} | {x / alone:.2f} |")
    print(f"| string columns and indexes | {s:,.1f} | same pandas objects from bytes in memory | {mem:,.1f} | "
          f"{s / mem:.2f} |")
    print()


def compressed_copy(path, compression):
    """The demo file rewritten by anndata with every dataset compressed
    (zstd through hdf5plugin), beside the original."""
    target = path.with_name(f"{path.stem}.{compression}.h5ad")
    if compression == "zstd":
        import hdf5plugin  # noqa: F401  (h5py's reads of zstd chunks, anndata's among them, need its filter)
    if not target.exists():
        adata = anndata.read_h5ad(path)
        if compression == "zstd":
            import hdf5plugin

            adata.write_h5ad(target, compression=hdf5plugin.Zstd(clevel=3))
        else:
            adata.write_h5ad(target, compression=compression)
    return target


def small_files(folder, threads, repeat):
    """read_h5ad of small files (scanpy's bundled data sets as .h5ad, plain
    and gzip, and a 700-cell file) beside anndata.read_h5ad, and
    read_datasets of one 50,000-value dataset beside h5py: medians of
    `repeat` alternating rounds of 5 calls each."""
    import scanpy
    import scipy.sparse

    folder.mkdir(parents=True, exist_ok=True)
    krumsiek = scanpy.datasets.krumsiek11()
    krumsiek.uns.pop("highlights", None)  # integer keys anndata cannot write
    toggle = scanpy.datasets.toggleswitch()
    toggle.obs_names_make_unique()
    rng = np.random.default_rng(0)
    cells = anndata.AnnData(X=scipy.sparse.random(700, 2000, density=0.05, format="csr", dtype=np.float32,
                                                  random_state=0))
    cells.obs_names = [f"cell{i}" for i in range(700)]
    cells.var_names = [f"gene{i}" for i in range(2000)]
    cells.obs["group"] = pd.Categorical(rng.choice(["a", "b", "c"], 700))
    files = {}
    for name, adata in (("krumsiek11", krumsiek), ("toggleswitch", toggle),
                        ("pbmc68k_reduced", scanpy.datasets.pbmc68k_reduced()), ("700 cells", cells)):
        for compression in (None, "gzip"):
            path = folder / f"{name.replace(' ', '_')}_{compression or 'plain'}.h5ad"
            if not path.exists():
                adata.write_h5ad(path, compression=compression)
            files[f"{name}, {compression or 'plain'}"] = path
    one = folder / "one_dataset.h5"
    with h5py.File(one, "w") as f:
        f.create_dataset("x", data=np.arange(50_000, dtype=np.float64))

    def h5py_one():
        with h5py.File(one, "r") as f:
            return f["x"][()]

    def five(call):
        return lambda: [call() for _ in range(5)]

    print(f"| file | size (KiB) | anndata (ms) | pelma (ms) | pelma / anndata |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for label, path in files.items():
        medians = time_alternating({"anndata": five(lambda: anndata.read_h5ad(path)),
                                    "pelma": five(lambda: pelma.read_h5ad(path, num_threads=threads))}, repeat)
        a, p = medians["anndata"] * 200, medians["pelma"] * 200
        print(f"| {label} | {os.path.getsize(path) / 1024:,.0f} | {a:.2f} | {p:.2f} | {p / a:.2f} |")
    medians = time_alternating({"h5py": five(h5py_one),
                                "pelma": five(lambda: pelma.read_datasets(one, "x", num_threads=threads))}, repeat)
    a, p = medians["h5py"] * 200, medians["pelma"] * 200
    print(f"| read_datasets, one dataset of 50,000 float64 (beside h5py) | {os.path.getsize(one) / 1024:,.0f} | "
          f"{a:.3f} | {p:.3f} | {p / a:.2f} |")
    print()


def phase_times(path, threads, repeat, module=None, storage=None):
    """{phase: median ms} of read_h5ad's phases (see --phases): pelma's, or
    that of an older _h5ad `module` under pandas' string `storage`."""
    from pelma.h5read import execution

    module = module or _h5ad
    strings = (module, "_strings") if hasattr(module, "_strings") else (execution.ReadPlan, "_string_result")

    spent = {}

    def wrap(owner, name, phase):
        original = getattr(owner, name)

        def timed(*a, **k):
            start = time.perf_counter()
            try:
                return original(*a, **k)
            finally:
                spent[phase] = spent.get(phase, 0.0) + time.perf_counter() - start

        setattr(owner, name, timed)
        return owner, name, original

    wrapped = [wrap(*w) for w in ((module, "_wanted", "walk"), (h5read, "build_plan", "plan"),
                                  (execution.ReadPlan, "run", "compiled read"), (*strings, "strings"),
                                  (h5read, "check_compressed", "index check"), (module, "_names_unique", "names"))
               if hasattr(w[0], w[1])]
    rows = []
    try:
        for round in range(repeat + 1):
            spent.clear()
            gc.collect()
            start = time.perf_counter()
            if module is _h5ad:
                result = pelma.read_h5ad(path, num_threads=threads)
            else:
                with pd.option_context("mode.string_storage", storage):
                    result = module.read_h5ad(path, threads, pelma.level())
            total = time.perf_counter() - start
            del result
            if round:
                rows.append(dict(spent, total=total, rest=total - sum(spent.values())))
    finally:
        for owner, name, original in wrapped:
            setattr(owner, name, original)
    keys = ("walk", "plan", "compiled read", "strings", "index check", "names", "rest", "total")
    return {k: statistics.median(r.get(k, 0.0) for r in rows) * 1e3 for k in keys}


def x_bytes(path, stored=False):
    """The bytes of X's three datasets in memory, or (`stored`) in the file."""
    with h5py.File(path, "r") as f:
        return sum(f[n].id.get_storage_size() if stored else f[n].size * f[n].dtype.itemsize for n in X_NAMES)


def deflate_bound(path, threads, repeat):
    """Seconds T x libdeflate's one-thread rate takes for X's decoded bytes
    (the rate measured on X/data's and X/indices' first 256 chunks), and
    the seconds of libdeflate on T Python threads at once on those chunks,
    scaled alike."""
    import bench_decompress

    chunks, decoded = bench_decompress.stored_chunks(path, ["/X/data", "/X/indices"], most=256)
    calls = bench_decompress.decoders(chunks, threads)
    medians = time_alternating({k: calls[k] for k in ("libdeflate", "threads")}, repeat)
    total = x_bytes(path)
    return medians["libdeflate"] * total / decoded / threads, medians["threads"] * total / decoded


def load_before(path):
    """read_h5ad of an older _h5ad module (see --before)."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("pelma._h5ad_before", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def table_cases(args):
    """(cells, compression, file, threads) for every row of a --fixed or
    --phases table: each demo file (and its compressed copies) made once and
    its pages warmed before its rows."""
    import demo_data

    for cells in args.cells:
        plain = Path(demo_data.ensure(cells, args.genes, 20, log=lambda *a: print(*a, file=sys.stderr)))
        for compression in args.compression or ["none"]:
            path = plain if compression == "none" else compressed_copy(plain, compression)
            warm_page_cache(path)
            for threads in args.threads:
                yield cells, compression, path, threads


def fixed_costs(args):
    """The --fixed table."""
    import bench_hdf5

    before = load_before(args.before) if args.before else None
    print("| cells | file | threads | whole (ms) | X alone (ms) | fixed: whole - X (ms) | fixed per 100,000 cells | "
          "whole / X | before: whole (ms) | before: fixed per 100,000 | anndata (ms) | anndata / whole | "
          "compiled read of X's pieces, new arrays (ms) | X / compiled | X's bound (ms) |")
    print("| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for cells, compression, path, threads in table_cases(args):
        parts = Parts(path, threads)
        calls = {"whole": parts.pelma_whole, "X": parts.pelma_X, "anndata": parts.anndata_whole,
                 "compiled": Prepared(lambda: h5read.build_plan(path, X_NAMES, threads),
                                      lambda plan: plan.run(), lambda plan: plan.close())}
        if before is not None:
            def old(p=path, t=threads):
                with pd.option_context("mode.string_storage", args.before_storage):
                    return before.read_h5ad(p, t, pelma.level())
            calls["before"] = old
        ms = {k: v * 1e3 for k, v in time_alternating(calls, args.repeat, args.heat_mib).items()}
        nbytes = min(x_bytes(path, stored=True), os.path.getsize(path))
        bounds = [f"pread {nbytes / bench_hdf5.pread_bound(path, nbytes, threads, args.repeat) / 1e6:,.1f}"]
        if compression == "gzip":
            alone, together = deflate_bound(path, threads, args.repeat)
            bounds.append(f"T x libdeflate {alone * 1e3:,.1f} (on {threads} threads at once "
                          f"{together * 1e3:,.1f})")
        fixed = ms["whole"] - ms["X"]
        per = 1e5 / cells
        old_whole = f"{ms['before']:,.1f}" if before is not None else "-"
        old_fixed = f"{(ms['before'] - ms['X']) * per:,.1f}" if before is not None else "-"
        print(f"| {cells:,} | {compression} | {threads} | {ms['whole']:,.1f} | {ms['X']:,.1f} | {fixed:,.1f} | "
              f"{fixed * per:,.1f} | {ms['whole'] / ms['X']:.2f} | {old_whole} | {old_fixed} | "
              f"{ms['anndata']:,.1f} | {ms['anndata'] / ms['whole']:.1f} | {ms['compiled']:,.1f} | "
              f"{ms['X'] / ms['compiled']:.2f} | {'; '.join(bounds)} |", flush=True)


def phases(args):
    """The --phases table."""
    before = load_before(args.before) if args.before else None
    print("| cells | file | threads | read_h5ad | walk | plan | compiled read | strings | index check | names' "
          "uniqueness | the rest (assembly, opening) | total |")
    print("| ---: | --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for cells, compression, path, threads in table_cases(args):
        tools = [("this", None, None)] + ([("before", before, args.before_storage)] if before else [])
        for label, module, storage in tools:
            t = phase_times(path, threads, args.repeat, module, storage)
            print(f"| {cells:,} | {compression} | {threads} | {label} | " + " | ".join(
                f"{t[k]:,.1f}" for k in ("walk", "plan", "compiled read", "strings", "index check", "names",
                                          "rest", "total")) + " |", flush=True)


def names_check(args):
    """The --names table."""
    import demo_data
    import pyarrow as pa
    import pyarrow.compute as pc

    from pelma import _levels

    parops = _levels.module("parops")
    print("| names | distinct_strings, " + ", ".join(f"{t} thread{'s' * (t > 1)}" for t in args.threads)
          + " (ms) | pandas is_unique (ms) | pyarrow unique (ms) | pandas / distinct_strings on "
          f"{args.threads[0]} |")
    print("| ---: |" + " ---: |" * (len(args.threads) + 3))
    for cells in args.cells:
        path = Path(demo_data.ensure(cells, args.genes, 20, log=lambda *a: print(*a, file=sys.stderr)))
        with h5py.File(path, "r") as f:
            names = pd.array(f["obs/_index"].asstr()[()], dtype=pd.StringDtype("pyarrow"))
        strings = pa.array(names)
        _, offsets, data = strings.buffers()
        offsets = np.frombuffer(offsets, np.int64)[: len(strings) + 1]
        data = np.frombuffer(data, np.uint8)
        calls = {f"T{t}": (lambda t=t: parops.distinct_strings(offsets, data, t)) for t in args.threads}
        calls["pandas"] = lambda: pd.Index(names).is_unique
        calls["pyarrow"] = lambda: len(pc.unique(strings)) == len(strings)
        ms = {k: v * 1e3 for k, v in time_alternating(calls, args.repeat).items()}
        print(f"| {cells:,} | " + " | ".join(f"{ms[f'T{t}']:,.2f}" for t in args.threads)
              + f" | {ms['pandas']:,.2f} | {ms['pyarrow']:,.2f} | {ms['pandas'] / ms[f'T{args.threads[0]}']:.1f} |",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[2])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--heat-mib", type=int, default=0,
                        help="MiB touched and freed right before every timed call (default 0: none)")
    parser.add_argument("--peak", nargs=3, metavar=("PATH", "TOOL", "PART"), help=argparse.SUPPRESS)
    parser.add_argument("--small", metavar="FOLDER", type=Path,
                        help="time small files (scanpy's data sets, a 700-cell file) written to FOLDER instead; "
                             "--threads 0 is num_threads=None")
    parser.add_argument("--no-memory", action="store_true", help="times only, no peak memory")
    parser.add_argument("--compression", choices=["none", "gzip", "lzf", "zstd"], nargs="+",
                        help="the demo's files rewritten with this compression of every dataset")
    parser.add_argument("--fixed", action="store_true", help="the fixed cost table (see above)")
    parser.add_argument("--phases", action="store_true", help="read_h5ad's phases (see above)")
    parser.add_argument("--names", action="store_true", help="the names' uniqueness check (see above)")
    parser.add_argument("--before", metavar="OLD_H5AD.py", help="--fixed: an older pelma/_h5ad.py timed beside")
    parser.add_argument("--before-storage", default="python", choices=["python", "pyarrow"],
                        help="pandas' string storage for --before (default python: as without pyarrow)")
    args = parser.parse_args()
    if args.fixed or args.phases:
        print(f"threads {args.threads} on {os.cpu_count()} cores, medians of {args.repeat} alternating rounds, "
              f"warm page cache; pelma level {pelma.level()}, anndata {importlib.metadata.version('anndata')}, "
              f"pandas {pd.__version__} (strings stored by {pd.api.types.pandas_dtype('str').storage}), "
              f"h5py {h5py.__version__}; load average before: {load()}\n")
        (fixed_costs if args.fixed else phases)(args)
        print(f"\nload average after: {load()}")
        return
    if args.names:
        print(f"threads {args.threads} on {os.cpu_count()} cores, medians of {args.repeat} alternating rounds; "
              f"pandas {pd.__version__}; load average before: {load()}\n")
        names_check(args)
        print(f"\nload average after: {load()}")
        return
    if args.small:
        print(f"num_threads {args.threads[0] or None} on {os.cpu_count()} cores, medians of {args.repeat} alternating "
              f"rounds of 5 calls; load average before: {load()}\n")
        small_files(args.small, args.threads[0] or None, args.repeat)
        return
    if args.peak:
        path, tool, part = args.peak
        peak_child(path, args.threads[0], tool, part)
        return
    import demo_data

    threads = args.threads[0]
    print(f"threads {threads}, medians of {args.repeat} alternating runs, warm page cache, "
          f"{args.heat_mib} MiB heated before each call; "
          f"pelma {pelma.__version__} (level {pelma.level()}), anndata {importlib.metadata.version('anndata')}, "
          f"h5py {h5py.__version__} (HDF5 {h5py.version.hdf5_version}), pandas {pd.__version__}, "
          f"numpy {np.__version__}; load average before: {load()}\n")
    for cells in args.cells:
        path = Path(demo_data.ensure(cells, args.genes, 20, log=lambda *a: print(*a, file=sys.stderr)))
        if args.compression and args.compression[0] != "none":
            path = compressed_copy(path, args.compression[0])
        parts, medians, memory = bench(path, threads, args.repeat, args.heat_mib, not args.no_memory)
        report(cells, args.genes, path, parts, medians, memory)


if __name__ == "__main__":
    main()
