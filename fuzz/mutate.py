"""Seeded mutation runs of the whole read path over real HDF5 files.

    python fuzz/mutate.py --variants N --seed S [--threads 1,2] [--timeout SECONDS] [--keep DIR]

Writes small source files with h5py (contiguous and chunked datasets of
several dtypes and chunk shapes, chunks split on axis 0 and on later axes,
gzip, fixed and variable-length strings, library versions 'earliest' and
'latest'), with anndata (an .h5ad with a CSR X, obs/var and categorical
columns) and, when installed, with netCDF4 and PyTables, then damages copies of them, each variant from its own generator
seeded by (S, variant number), in two ways:

  records   chunk records of version-1 B-trees, found by their bytes (chunk
            size, filter mask, rank + 1 coordinates, then the chunk's
            address, as h5py reports them): coordinates moved by chunk
            extents, past the dataset's extent or off the chunk grid, copied
            from another record, sizes, filter masks and addresses changed;
  metadata  bytes and words of the first KiBs and of the structures found by
            their signatures (object headers, B-trees, heaps) flipped or
            overwritten.

Every variant is read in child processes: by h5py (the reference, every
dataset) and by pelma.h5read.read_datasets at each thread count (all
datasets in one plan; after an error each dataset alone, so the error is
attributed).  Children take several variants each and are replaced after a
crash or a hang (no answer within the timeout); the runner goes on with the
next variant.  The pelma children run with glibc's MALLOC_PERTURB_ and
MALLOC_CHECK_, so memory handed back uninitialised shows as a pattern and a
damaged heap stops the child; a child that takes too long that way is asked
again without them before its variant counts as a hang.

Reported: variants, variants h5py reads whole, pelma errors by exception
type, crashes, hangs and MISMATCHES: datasets h5py reads without error for
which pelma returns other bytes without error (or another result at another
thread count).  A variable-length string is compared up to its first NUL:
h5py stops there, pelma keeps the bytes.  Variants behind a crash, hang or
mismatch are kept in --keep (default build/mutate/) with what was changed;
`--only K` reruns variant K alone.  Exit status 1 when any was found.
"""
import argparse
import collections
import hashlib
import json
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from sources import split_chunks

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent
SIGNATURES = [b"OHDR", b"OCHK", b"TREE", b"HEAP", b"SNOD", b"GCOL", b"BTHD", b"BTIN", b"BTLF", b"FAHD", b"FADB",
              b"EAHD", b"EAIB", b"EASB", b"EADB", b"FRHP", b"FSHD"]


# ---------------------------------------------------------------------------
# Source files


def write_sources(directory):
    """Writes the source files; returns their paths."""
    import h5py
    import numpy as np

    rng = np.random.default_rng(0)
    words = ["", "a", "cell", "ÄÖÜ-ß", "x" * 40, "barcode-AACGTTGC", "€" * 9, "gene_" * 12]
    text = [words[i % len(words)] + str(i) for i in range(300)]

    def numbers(f):
        f["i1"] = np.arange(-50, 50, dtype=np.int8)
        f["u2"] = np.arange(200, dtype=np.uint16)
        f["i4"] = rng.integers(-(2**31), 2**31, 500, dtype=np.int32)
        f["i8"] = np.arange(300, dtype=np.int64) * 1_000_003
        f["f4"] = rng.standard_normal((40, 6)).astype(np.float32)
        f["f8"] = rng.standard_normal((25, 4, 3))
        f["be"] = np.arange(64, dtype=">i4")
        f["b"] = rng.integers(0, 2, 77).astype(bool)
        f["scalar"] = np.float64(2.5)
        f["fixed"] = np.array([w.encode()[:8] for w in text[:50]], dtype="S8")

    def chunked(f):
        split_chunks(f)
        f.create_dataset("tall", data=rng.standard_normal((64, 8)), chunks=(8, 8))
        f.create_dataset("blocks", data=np.arange(200, dtype=np.int32).reshape(20, 10), chunks=(7, 5))
        partial = f.create_dataset("partial", shape=(40,), dtype=np.int32, chunks=(10,), fillvalue=-7)
        partial[0:10] = np.arange(10)
        partial[30:40] = np.arange(30, 40)
        f.create_dataset("gzip", data=np.arange(200, dtype=np.int32), chunks=(20,), compression="gzip")
        f.create_dataset("gzip2d", data=rng.standard_normal((30, 4)), chunks=(5, 4), compression="gzip")
        f.create_dataset("chunked_text", data=np.array([w.encode()[:6] for w in text[:60]], dtype="S6"),
                         chunks=(12,))

    def strings(f):
        f.create_dataset("utf8", data=text, dtype=h5py.string_dtype())
        f.create_dataset("ascii", data=np.array([f"s{i}".encode() for i in range(50)], dtype=object).reshape(10, 5),
                         dtype=h5py.string_dtype("ascii"))
        f.create_dataset("empty_strings", data=[""] * 20, dtype=h5py.string_dtype())
        f.create_dataset("chunked_utf8", data=text[:100], dtype=h5py.string_dtype(), chunks=(16,))
        f.create_dataset("gzip_utf8", data=np.array(text[:120], dtype=object).reshape(40, 3),
                         dtype=h5py.string_dtype(), chunks=(7, 2), compression="gzip")
        f.create_dataset("unwritten_utf8", shape=(50,), dtype=h5py.string_dtype(), chunks=(10,),
                         compression="lzf")[10:20] = text[10:20]
        f.create_dataset("fixed16", data=np.array([w.encode()[:16] for w in text[:40]], dtype="S16"))

    def latest(f):
        numbers(f)
        chunked(f)
        strings(f.create_group("text"))

    paths = []
    for name, write, libver in [("numbers", numbers, "earliest"), ("chunked", chunked, "earliest"),
                                ("strings", strings, "earliest"), ("latest", latest, "latest")]:
        path = directory / f"{name}.h5"
        with h5py.File(path, "w", libver=libver) as f:
            write(f)
        paths.append(path)
    paths.append(write_h5ad(directory / "cells.h5ad", rng))
    paths += write_other_writers(directory, text)
    return paths


def write_other_writers(directory, text):
    """Files laid out by writers other than h5py, each through its own copy
    of the library: netCDF-4 (dimension scales, an unlimited dimension,
    compressed and string variables) and PyTables (arrays, chunked and
    extendable arrays, a table of records).  A writer that is not installed
    is left out."""
    import numpy as np

    rng = np.random.default_rng(1)
    paths = []
    try:
        import netCDF4
    except ImportError:
        pass
    else:
        path = directory / "climate.nc"
        with netCDF4.Dataset(path, "w") as f:
            f.createDimension("time", None)
            f.createDimension("cell", 40)
            f.createDimension("gene", 6)
            f.createVariable("cell", "i4", ("cell",))[:] = np.arange(40)
            f.createVariable("counts", "f4", ("time", "cell"), chunksizes=(4, 10))[:] = (
                rng.standard_normal((12, 40)).astype(np.float32))
            f.createVariable("expr", "f8", ("cell", "gene"), zlib=True, complevel=4, shuffle=True)[:] = (
                rng.standard_normal((40, 6)))
            f.createVariable("code", "i2", ("cell",), contiguous=True)[:] = np.arange(40, dtype=np.int16) - 20
            names = f.createVariable("name", str, ("cell",))
            for i in range(40):
                names[i] = text[i]
        paths.append(path)
    try:
        import tables
    except ImportError:
        pass
    else:
        path = directory / "records.h5"
        with tables.open_file(str(path), "w") as f:
            f.create_array("/", "plain", np.arange(120, dtype=np.int32).reshape(30, 4))
            f.create_carray("/", "blocks", obj=rng.standard_normal((50, 8)), chunkshape=(7, 8),
                            filters=tables.Filters(complevel=0))
            f.create_carray("/", "zlib", obj=np.arange(300, dtype=np.int64), chunkshape=(32,),
                            filters=tables.Filters(complevel=5, complib="zlib", shuffle=True))
            grow = f.create_earray("/", "grow", tables.Float32Atom(), (0, 3), chunkshape=(16, 3))
            grow.append(rng.standard_normal((70, 3)).astype(np.float32))
            table = f.create_table("/", "table", {"cell": tables.Int32Col(), "score": tables.Float64Col(),
                                                  "tag": tables.StringCol(8)})
            table.append([(i, i / 7, text[i].encode()[:8]) for i in range(45)])
        paths.append(path)
    return paths


def write_h5ad(path, rng):
    import warnings

    import anndata
    import numpy as np
    import pandas as pd
    import scipy.sparse as sp

    cells, genes = 60, 25
    X = sp.random(cells, genes, density=0.2, format="csr", random_state=1, dtype=np.float32)
    obs = pd.DataFrame({
        "cluster": pd.Categorical(rng.choice(["T cell", "B cell", "NK", "monocyte"], cells)),
        "batch": pd.Categorical(rng.choice(["a", "b"], cells)),
        "n_counts": rng.integers(100, 5000, cells),
        "score": rng.standard_normal(cells),
    }, index=[f"AACG{i:04d}-1" for i in range(cells)])
    var = pd.DataFrame({"kind": pd.Categorical(rng.choice(["protein_coding", "lncRNA"], genes))},
                       index=[f"GENE{i}" for i in range(genes)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.AnnData(X=X, obs=obs, var=var).write_h5ad(path)
    return path


def dataset_names(path):
    import h5py

    names = []
    with h5py.File(path, "r") as f:
        f.visititems(lambda name, obj: names.append(name) if isinstance(obj, h5py.Dataset) else None)
    return sorted(names)


def chunk_records(path):
    """Version-1 B-tree chunk records of every chunked dataset, found by their
    bytes: [(position of the key, dataset name, rank, chunk shape, shape)]."""
    import h5py

    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != CHECKOUT]
    from pelma import h5read

    offset_size, _, base = h5read.superblock_sizes(path)
    data = path.read_bytes()
    records = []
    with h5py.File(path, "r") as f:
        for name in dataset_names(path):
            ds = f[name]
            if ds.chunks is None:
                continue
            for i in range(ds.id.get_num_chunks()):
                info = ds.id.get_chunk_info(i)
                key = struct.pack("<II", info.size, info.filter_mask)
                key += b"".join(struct.pack("<Q", c) for c in info.chunk_offset) + struct.pack("<Q", 0)
                key += (info.byte_offset - base).to_bytes(offset_size, "little")
                at = data.find(key)
                if at >= 0 and data.find(key, at + 1) < 0:
                    records.append((at, name, ds.ndim, ds.chunks, ds.shape))
    return records


def metadata_regions(data):
    """Byte ranges worth damaging: the first KiBs (superblock, root group,
    object headers of small files) and windows at structure signatures."""
    regions = [(0, min(len(data), 4096))]
    for sig in SIGNATURES:
        at = data.find(sig)
        while at >= 0:
            regions.append((at, min(len(data), at + 512)))
            at = data.find(sig, at + 4)
    return regions


# ---------------------------------------------------------------------------
# Mutations


EXTREMES = [0, 1, 0x7F, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 2**63, 2**64 - 1, 2**40]


def mutate_records(data, records, rng):
    """Changes one or two chunk records; returns a description."""
    done = []
    for _ in range(rng.choice([1, 1, 1, 2])):
        at, name, rank, chunks, shape = rng.choice(records)
        same = [r for r in records if r[1] == name and r[0] != at]
        coords_at = at + 8
        address_at = coords_at + 8 * (rank + 1)
        coords = [struct.unpack_from("<Q", data, coords_at + 8 * a)[0] for a in range(rank)]
        what = rng.choice(["step", "step", "step", "past", "huge", "off grid", "duplicate", "swap", "size",
                           "mask", "address"])
        axis = rng.randrange(rank)
        if what == "step":
            k = rng.choice([-2, -1, 1, 1, 2, 3])
            value = max(0, coords[axis] + k * chunks[axis]) % 2**64  # an earlier change may have left it huge
            struct.pack_into("<Q", data, coords_at + 8 * axis, value)
            note = f"axis {axis}: {coords[axis]} -> {value}"
        elif what == "past":
            value = -(-shape[axis] // chunks[axis]) * chunks[axis] + chunks[axis] * rng.choice([0, 1, 5])
            struct.pack_into("<Q", data, coords_at + 8 * axis, value)
            note = f"axis {axis}: {coords[axis]} -> {value} (past the extent {shape[axis]})"
        elif what == "huge":
            value = chunks[axis] * rng.choice([2**20, 2**40, (2**64 - 1) // chunks[axis]])
            struct.pack_into("<Q", data, coords_at + 8 * axis, value)
            note = f"axis {axis}: {coords[axis]} -> {value}"
        elif what == "off grid":
            value = (coords[axis] + rng.randrange(1, max(2, chunks[axis]))) % 2**64
            struct.pack_into("<Q", data, coords_at + 8 * axis, value)
            note = f"axis {axis}: {coords[axis]} -> {value} (off the chunk grid)"
        elif what in ("duplicate", "swap") and same:
            other = rng.choice(same)[0]
            mine, theirs = bytes(data[coords_at:coords_at + 8 * rank]), bytes(data[other + 8:other + 8 + 8 * rank])
            data[coords_at:coords_at + 8 * rank] = theirs
            if what == "swap":
                data[other + 8:other + 8 + 8 * rank] = mine
            note = f"coordinates {what} with the record at byte {other}"
        elif what == "size":
            size = struct.unpack_from("<I", data, at)[0]
            value = rng.choice([0, size - 1, size + 1, size * 2, size // 2, 0xFFFFFFFF]) & 0xFFFFFFFF
            struct.pack_into("<I", data, at, value)
            note = f"size {size} -> {value}"
        elif what == "mask":
            value = rng.choice([1, 2, 0xFFFFFFFF])
            struct.pack_into("<I", data, at + 4, value)
            note = f"filter mask -> {value:#x}"
        else:
            address = struct.unpack_from("<Q", data, address_at)[0]
            choices = [address + 8, address - 8, address + 1, len(data), len(data) - 4, 2**63, 0]
            if same:
                choices.append(struct.unpack_from("<Q", data, rng.choice(same)[0] + 8 + 8 * (rank + 1))[0])
            value = rng.choice(choices) % 2**64
            struct.pack_into("<Q", data, address_at, value)
            note = f"address {address} -> {value}"
        done.append(f"{name} record at byte {at} ({tuple(coords)}): {note}")
    return "; ".join(done)


def mutate_metadata(data, rng):
    """Changes 1 to 4 bytes or words of the metadata; returns a description."""
    regions = metadata_regions(data)
    done = []
    for _ in range(rng.randint(1, 4)):
        lo, hi = rng.choice(regions)
        width = rng.choice([1, 1, 2, 4, 8])
        if hi - lo < width:
            continue
        at = rng.randrange(lo, hi - width + 1)
        old = int.from_bytes(data[at:at + width], "little")
        how = rng.choice(["bit", "random", "extreme", "small"])
        if how == "bit":
            value = old ^ (1 << rng.randrange(8 * width))
        elif how == "random":
            value = rng.getrandbits(8 * width)
        elif how == "extreme":
            value = rng.choice(EXTREMES) % 2**(8 * width)
        else:
            value = (old + rng.choice([-8, -1, 1, 8, 16, 4096])) % 2**(8 * width)
        data[at:at + width] = value.to_bytes(width, "little")
        done.append(f"{width} bytes at {at}: {old:#x} -> {value:#x}")
    return "metadata " + "; ".join(done)


def make_variant(sources, seed, k):
    """Variant k: (source index, mutated bytes, description)."""
    rng = random.Random(f"{seed}:{k}")
    slots = [(i, kind) for i, s in enumerate(sources) for kind in (["records"] * 3 if s["records"] else [])]
    slots += [(i, "metadata") for i in range(len(sources))]
    i, kind = slots[k % len(slots)]
    data = bytearray(sources[i]["bytes"])
    if kind == "records":
        what = mutate_records(data, sources[i]["records"], rng)
    else:
        what = mutate_metadata(data, rng)
    return i, bytes(data), what


# ---------------------------------------------------------------------------
# Children: read every dataset of a file, answer with digests


def _strings_digest(values):
    h = hashlib.sha1()
    for v in values:
        if isinstance(v, str):
            v = v.encode("utf-8", "surrogateescape")
        v = bytes(v).split(b"\0", 1)[0]  # h5py stops at the first NUL
        h.update(len(v).to_bytes(8, "little") + v)
    return f"strings {len(values)} {h.hexdigest()}"


def _array_digest(value):
    import numpy as np

    a = np.asarray(value)
    if a.dtype.kind == "O":
        return _strings_digest(list(a.reshape(-1)))
    if a.dtype.byteorder not in ("=", "|"):
        a = a.astype(a.dtype.newbyteorder("="))
    a = np.ascontiguousarray(a)
    return f"array {a.shape} {a.dtype.str} {hashlib.sha1(a.tobytes()).hexdigest()}"


def _pelma_digest(value):
    if isinstance(value, tuple):  # (offsets, bytes) of a variable-length string dataset
        offsets, data = value
        bounds, raw = offsets.tolist(), data.tobytes()
        return _strings_digest([raw[a:b] for a, b in zip(bounds[:-1], bounds[1:])])
    return _array_digest(value)


def _error(e):
    return ["error", type(e).__name__, str(e)[:200]]


def read_with_h5py(path, names):
    import h5py

    out = {}
    try:
        f = h5py.File(path, "r")
    except Exception as e:
        return {name: _error(e) for name in names}
    with f:
        for name in names:
            try:
                # [...] rather than [()]: a scalar dataset then reads as a 0-d array of
                # its stored elements, as pelma returns it (with [()] a fixed-size
                # string comes back as a numpy bytes scalar, trailing NULs dropped).
                value = f[name][...]
                out[name] = ["ok", _strings_digest([value]) if isinstance(value, (bytes, str)) else
                             _array_digest(value)]
            except Exception as e:
                out[name] = _error(e)
    return out


def read_with_pelma(path, names, num_threads):
    from pelma import h5read

    def answers(got):
        out = {name: ["ok", _pelma_digest(got[name])] for name in got}
        # The extremes the read found as a sparse group's indices landed
        # must be those of the indices it returns (else: a mismatch).
        for name, found in got.extremes.items():
            a = got[name]
            if found != ((int(a.min()), int(a.max())) if a.size else None):
                out[name] = ["ok", f"scanned extremes {found}, indices from {a.min()} to {a.max()}"]
        return out

    try:
        return answers(h5read.read_datasets(path, names, num_threads=num_threads))
    except Exception:
        pass
    out = {}
    for name in names:
        try:
            out.update(answers(h5read.read_datasets(path, [name], num_threads=num_threads)))
        except Exception as e:
            out[name] = _error(e)
    return out


def child(reader):
    """Answers one JSON line per job line of stdin."""
    import warnings

    warnings.simplefilter("ignore")
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != CHECKOUT]
    for line in sys.stdin:
        job = json.loads(line)
        if reader == "h5py":
            out = read_with_h5py(job["path"], job["names"])
        else:
            out = read_with_pelma(job["path"], job["names"], int(reader))
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


class Worker:
    """A child process that answers jobs; started on demand, replaced after a
    crash or a hang."""

    def __init__(self, reader, env, log_dir):
        self.reader = reader
        self.env = env
        self.log = log_dir / f"child-{reader}-{id(self)}.log"
        self.proc = None
        self.buffer = b""

    def start(self):
        self.stderr = open(self.log, "wb")
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--child", self.reader],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=self.env, cwd=str(HERE))
        self.buffer = b""

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            for stream in (self.proc.stdin, self.proc.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
            self.stderr.close()
            self.proc = None

    def last_words(self):
        try:
            return self.log.read_bytes()[-600:].decode(errors="replace").strip()
        except OSError:
            return ""

    def ask(self, job, timeout):
        """("ok", answer), ("crash", description) or ("hang", None)."""
        if self.proc is None:
            self.start()
        try:
            self.proc.stdin.write((json.dumps(job) + "\n").encode())
            self.proc.stdin.flush()
        except OSError:
            pass  # the child is gone: reported below
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                return "hang", None
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                code = self.proc.wait()
                self.stderr.flush()
                words = self.last_words()
                self.stop()
                how = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
                return "crash", f"{how}: {words[-300:]}"
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return "ok", json.loads(line)


# ---------------------------------------------------------------------------
# The run


# The kernel's answer to a read into memory that is not mapped: the plan
# pointed somewhere no result array lies.
WILD = "Bad address"


def compare(names, reference, answers, threads):
    """What one variant's answers show: mismatches (dataset, threads, what)
    where h5py read the dataset, disagreements between thread counts where
    it did not, and pelma's errors as (type, message)."""
    mismatches, disagreements, errors = [], [], []
    for name in names:
        ref = reference.get(name, ["error"])
        for T in threads:
            got = answers[T][name]
            if got[0] == "error":
                errors.append((name, T, got[1], got[2] if len(got) > 2 else ""))
            elif ref[0] == "ok" and got[1] != ref[1]:
                mismatches.append((name, T, f"h5py {ref[1]}, pelma {got[1]}"))
        first = answers[threads[0]][name]
        for T in threads[1:]:
            other = answers[T][name]
            if ref[0] != "ok" and first[0] == other[0] == "ok" and first[1] != other[1]:
                disagreements.append((name, T, f"{threads[0]} threads {first[1]}, {T} threads {other[1]}"))
    return mismatches, disagreements, errors


def check_sources(sources, workers, threads, timeout, found):
    """The unmutated sources: every dataset must read alike in h5py and pelma."""
    for s in sources:
        job = {"path": str(s["path"]), "names": s["names"]}
        ref = workers["h5py"].ask(job, timeout)
        answers = {T: workers[T].ask(job, timeout) for T in threads}
        bad = [a for a in [ref, *answers.values()] if a[0] != "ok"]
        if bad:
            found.append((s["path"].name, "source", f"{bad[0][0]}: {bad[0][1]}"))
            continue
        mismatches, _, _ = compare(s["names"], ref[1], {T: a[1] for T, a in answers.items()}, threads)
        for name, T, what in mismatches:
            found.append((s["path"].name, "source mismatch", f"{name} at {T} threads: {what}"))
        assert not any(v[0] == "error" for v in ref[1].values()), ref[1]


def run_variant(k, sources, workers, threads, options, work, counts, errors, examples, found):
    """Variant k: written, read by h5py and by pelma at every thread count, compared; anything
    troubling is kept on disk and added to found."""
    mutant = work / "variant.h5"
    i, data, what = make_variant(sources, options.seed, k)
    source = sources[i]
    mutant.write_bytes(data)
    job = {"path": str(mutant), "names": source["names"]}
    counts["variants"] += 1
    trouble = []
    status, reference = workers["h5py"].ask(job, options.timeout)
    if status != "ok":
        counts[f"h5py {status}"] += 1
        trouble.append((f"h5py {status}", reference or f"no answer within {options.timeout} s"))
        reference = {}
    elif all(v[0] == "ok" for v in reference.values()):
        counts["h5py whole"] += 1
    counts["h5py datasets"] += sum(v[0] == "ok" for v in reference.values())
    answers = {}
    for T in threads:
        status, answer = workers[T].ask(job, options.timeout)
        if status == "hang":
            # libhdf5 allocates what damaged metadata asks for before
            # it checks it; MALLOC_PERTURB_ fills those gigabytes.
            status, answer = workers[f"{T} plain"].ask(job, options.timeout)
            counts["perturb slow"] += status == "ok"
        if status != "ok":
            counts[f"pelma {status}"] += 1
            trouble.append((f"pelma {status} at {T} threads",
                            answer or f"no answer within {options.timeout} s"))
            answer = {name: ["error", status.upper()] for name in source["names"]}
        answers[T] = answer
    mismatches, disagreements, pelma_errors = compare(source["names"], reference, answers, threads)
    for name, T, kind, message in pelma_errors:
        errors[kind] += 1
        examples.setdefault(kind, message)
        if WILD in message:
            counts["wild"] += 1
            trouble.append((f"WILD WRITE {name} at {T} threads", f"{kind}: {message}"))
    if mismatches:
        # libhdf5 itself returns undefined bytes for some damaged
        # chunks (a stored size below the chunk's): a second read
        # with other heap contents tells those apart.
        status, again = workers["h5py again"].ask(job, options.timeout)
        undefined = {n for n in source["names"]
                     if status == "ok" and again[n] != reference.get(n) and reference[n][0] == "ok"}
        counts["h5py undefined"] += sum(name in undefined for name, _, _ in mismatches)
        mismatches = [m for m in mismatches if m[0] not in undefined]
    counts["mismatches"] += len(mismatches)
    counts["disagreements"] += len(disagreements)
    trouble += [(f"MISMATCH {name} at {T} threads", text) for name, T, text in mismatches]
    trouble += [(f"threads disagree on {name}", text) for name, T, text in disagreements]
    if trouble:
        kept = options.keep / f"variant-{options.seed}-{k}-{source['path'].name}"
        kept.write_bytes(data)
        for kind, text in trouble:
            found.append((k, kind, f"{source['path'].name}: {what}\n      {text}\n      kept: {kept}"))


def report(options, threads, start, counts, errors, examples, found):
    """The run's figures and every variant that went wrong; 1 when pelma was at fault."""
    print(f"\nseed {options.seed}, threads {threads}: {time.perf_counter() - start:.0f} s")
    for key, label in [("variants", "variants"), ("h5py whole", "variants h5py reads whole"),
                       ("h5py datasets", "datasets h5py reads"), ("h5py crash", "h5py crashes"),
                       ("h5py hang", "h5py hangs"), ("pelma crash", "pelma crashes (child processes)"),
                       ("pelma hang", "pelma hangs"),
                       ("perturb slow", "pelma answers only without MALLOC_PERTURB_ in time (not hangs)"),
                       ("wild", f"pelma reads into unmapped memory ({WILD}, dataset x thread count)"),
                       ("mismatches", "MISMATCHES (dataset x thread count)"),
                       ("h5py undefined", "differences where h5py's own bytes change from read to read"),
                       ("disagreements", "thread counts disagreeing where h5py fails")]:
        print(f"  {label}: {counts[key]:,}")
    print("  pelma errors by type (dataset x thread count): " +
          (", ".join(f"{t} {n:,}" for t, n in errors.most_common()) or "none"))
    for kind, message in sorted(examples.items()):
        print(f"    e.g. {kind}: {message[:160]}")
    for k, kind, text in found:
        print(f"variant {k}: {kind}: {text}")
    faults = [f for f in found if not f[1].startswith("h5py")]  # libhdf5's own troubles are reported only
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--variants", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", default="1,2", help="pelma's thread counts, comma-separated")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds a child may take for one variant")
    parser.add_argument("--keep", type=Path, default=CHECKOUT / "build" / "mutate",
                        help="where variants behind a crash, hang or mismatch are kept")
    parser.add_argument("--only", type=int, default=None, help="run this variant alone")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        return child(options.child)

    threads = [int(t) for t in options.threads.split(",")]
    work = Path(tempfile.mkdtemp(prefix="pelma-mutate-"))
    options.keep.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)  # under ./dev sanitize the children run on the sanitizer build
    pelma_env = dict(env, MALLOC_PERTURB_="165", MALLOC_CHECK_="3")
    workers = {"h5py": Worker("h5py", env, work), "h5py again": Worker("h5py", pelma_env, work)}
    workers.update({T: Worker(str(T), pelma_env, work) for T in threads})
    workers.update({f"{T} plain": Worker(str(T), env, work) for T in threads})
    start = time.perf_counter()
    try:
        sources = []
        (work / "sources").mkdir()
        for path in write_sources(work / "sources"):
            sources.append({"path": path, "bytes": path.read_bytes(), "names": dataset_names(path),
                            "records": chunk_records(path)})
        for s in sources:
            print(f"source {s['path'].name}: {len(s['bytes']):,} bytes, {len(s['names'])} datasets, "
                  f"{len(s['records'])} chunk records found")
        counts = collections.Counter()
        errors = collections.Counter()
        examples = {}
        found = []  # (variant, kind, text)

        check_sources(sources, workers, threads, options.timeout, found)
        variants = range(options.variants) if options.only is None else [options.only]
        for k in variants:
            run_variant(k, sources, workers, threads, options, work, counts, errors, examples, found)
            if counts["variants"] % 100 == 0:
                print(f"... {counts['variants']:,} variants, {time.perf_counter() - start:.0f} s", flush=True)
    finally:
        for w in workers.values():
            w.stop()
        shutil.rmtree(work, ignore_errors=True)

    return report(options, threads, start, counts, errors, examples, found)


if __name__ == "__main__":
    sys.exit(main())
