"""File fuzzing of the hdf5 reader core (./dev fuzz).

    ./dev fuzz                 coverage-guided run with libFuzzer: 1,000,000
                               executions (clang++-16 with ASan+UBSan+libFuzzer)
    ./dev fuzz --runs N        another number of executions
    ./dev fuzz --ci            the short seeded run of CI: every seed and 20,000
                               damaged copies, built with g++ and the sanitizers

Seeds are real files written by h5py (variable-length string datasets of
several sizes, so the reference tables and global heap collections are real;
contiguous and chunked datasets of numbers for the fixed-size entry; the
stored chunks of compressed datasets for the decoding entry; the chunk
indexes of chunked datasets for the tree entry)
prefixed with the read plan pelma.h5read makes for them; see
fuzz/hdf5_strings_fuzzer.cpp for the input formats and what counts as a failure.
Build products, seeds and the corpus go to build/fuzz/.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from sources import split_chunks

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent
OUT = CHECKOUT / "build" / "fuzz"
FLAGS = ["-std=c++20", "-O1", "-g", "-fno-omit-frame-pointer", f"-I{CHECKOUT / 'src'}"]
# Damaged files may claim any size; a single allocation beyond this many MiB
# (a thousand times the largest input) counts as a failure.
MALLOC_LIMIT_MB = 128
MAX_LEN = 131072


def seed_files():
    """Writes the h5py files and returns [(name, plan header + file bytes)]."""
    import h5py
    import numpy as np

    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != CHECKOUT]
    from pelma import h5read

    rng = np.random.default_rng(0)
    words = ["", "a", "cell", "ÄÖÜ-ß", "x" * 40, "barcode-AACGTTGC", "€" * 9, "gene_" * 12]

    def strings(n, long_every=0):
        out = [words[i % len(words)] + str(i) * (i % 3) for i in range(n)]
        if long_every:
            for i in range(0, n, long_every):
                out[i] = "L" * int(rng.integers(200, 3000))
        return out

    layouts = {
        "small": {"a": strings(5), "b": strings(60), "c": strings(400, long_every=97)},
        "empties": {"e": [""] * 30, "f": ["", "z", ""] * 20},
        "collections": {"many": strings(900, long_every=41)},
        "large": {"big": strings(10_500)},
    }
    seeds = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, datasets in layouts.items():
            path = Path(tmp) / f"{name}.h5"
            with h5py.File(path, "w") as f:
                for key, values in datasets.items():
                    f.create_dataset(key, data=values, dtype=h5py.string_dtype())
            with h5read.build_plan(path, list(datasets), num_threads=2) as plan:
                assert set(plan.how().values()) == {"string"}, plan.how()
                args = plan.arguments
                offsets, counts = args[7], args[8]
                length_size, offset_size = args[9], args[10]
            tables = b"".join(struct.pack("<QQ", o, c) for o, c in zip(offsets.tolist(), counts.tolist()))
            for threads, suffix in ((2, ""), (0x80 | 2, "-memory")):  # bit 7: the tables handed over in memory
                header = bytes([threads, length_size, offset_size, len(offsets)])
                seeds.append((name + suffix, header + tables + path.read_bytes()))
    return seeds


def fixed_seed_files():
    """Seeds of the fixed-size entry: h5py files of contiguous and chunked
    datasets with the plan pelma.h5read makes for them, its destinations
    turned into offsets of the result arrays laid out one after another; and
    two plans damaged by hand (a chunk moved onto its neighbour, a chunk
    written twice), so the refusals are in the corpus from the start."""
    import h5py
    import numpy as np

    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != CHECKOUT]
    from pelma import h5read

    def contiguous(f):
        f["i"] = np.arange(1000, dtype=np.int32)
        f["d"] = np.linspace(0, 1, 210).reshape(30, 7)
        f["s"] = np.array([b"cell%d" % i for i in range(40)], dtype="S8")

    def chunked(f):
        split_chunks(f)

    def mixed(f):
        contiguous(f)
        chunked(f)
        f.create_dataset("unwritten", shape=(40,), dtype=np.int32, chunks=(10,))

    seeds = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, write in [("contiguous", contiguous), ("chunked", chunked), ("mixed", mixed)]:
            path = Path(tmp) / f"{name}.h5"
            with h5py.File(path, "w") as f:
                write(f)
                names = list(f)
            with h5read.build_plan(path, names, num_threads=2) as plan:
                assert set(plan.how().values()) == {"fixed"}, plan.how()
                placed, at = [], 0  # (address, size, offset in the buffer) of every result array
                for t in plan.targets:
                    placed.append((t.array.ctypes.data, t.array.nbytes, at))
                    at += -(-t.array.nbytes // 16) * 16

                def offset(address):
                    for a, n, o in placed:
                        if a <= address <= a + n:
                            return address - a + o
                    raise AssertionError("a destination outside every result array")

                args = plan.arguments
                large = [(offset(a.ctypes.data), a.nbytes, int(o)) for a, o in zip(args[1], args[2].tolist())]
                chunks = [(int(o), int(n), offset(d)) for o, n, d in zip(*(args[k].tolist() for k in (3, 4, 5)))]
                boundaries = args[6].tolist()
            variants = {name: chunks}
            if len(chunks) > 1:
                variants[f"{name}-moved"] = [chunks[0][:2] + (chunks[1][2],)] + chunks[1:]
                variants[f"{name}-twice"] = chunks + [chunks[-1]]
            for variant, cs in variants.items():
                bounds = boundaries[:-1] + [len(cs)]
                T = len(bounds) - 1
                header = bytes([T - 1, len(large), len(cs), 0xFF]) + struct.pack("<Q", at)
                header += b"".join(struct.pack("<QQQ", *r) for r in large + cs)
                header += b"".join(struct.pack("<Q", b) for b in bounds)
                seeds.append((f"fixed-{variant}", header + path.read_bytes()))
    return seeds


def decoders():
    """(compiler flags, linker flags) for the filter libraries the installed
    build decodes with: the fuzz target decodes with the same ones."""
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != CHECKOUT]
    import importlib

    import pelma

    found = set(importlib.import_module(f"pelma.{pelma.best_level()}.hdf5").decoded_filters)
    libraries = {1: ("PELMA_HAVE_LIBDEFLATE", "-ldeflate"), 32000: ("PELMA_HAVE_LZF", "-llzf"),
                 32015: ("PELMA_HAVE_ZSTD", "-lzstd"), 32001: ("PELMA_HAVE_BLOSC", "-lblosc")}
    defines = [f"-D{macro}={int(code in found)}" for code, (macro, _) in libraries.items()]
    return defines + ["-I/usr/include/liblzf"], [flag for code, (_, flag) in libraries.items() if code in found]


def filtered_seed_files():
    """Seeds of the decoding entry: the stored chunks of datasets written by
    h5py and hdf5plugin with each filter pipeline the reader decodes, as
    pelma.h5read plans them (the pipeline's ids and client values)."""
    import h5py
    import hdf5plugin
    import numpy as np

    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != CHECKOUT]
    from pelma import h5read

    rng = np.random.default_rng(3)
    smooth = (rng.lognormal(size=1200) * (rng.random(1200) < 0.4)).astype(np.float32)
    noise = rng.integers(0, 2**62, 600)  # lzf gives up on some of these chunks
    pipelines = {
        "shuffle-deflate-fletcher32": (smooth, dict(compression="gzip", shuffle=True, fletcher32=True)),
        "deflate9": (smooth, dict(compression="gzip", compression_opts=9)),
        "lzf-noise": (noise, dict(compression="lzf")),
        "shuffle-lzf": (smooth, dict(compression="lzf", shuffle=True)),
        "zstd": (smooth, dict(hdf5plugin.Zstd())),
        "blosc-lz4": (smooth, dict(hdf5plugin.Blosc(cname="lz4"))),
        "blosc-zstd-bitshuffle": (smooth, dict(hdf5plugin.Blosc(cname="zstd", shuffle=hdf5plugin.Blosc.BITSHUFFLE))),
    }
    seeds = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, (values, options) in pipelines.items():
            path = Path(tmp) / f"{name}.h5"
            with h5py.File(path, "w") as f:
                f.create_dataset("x", data=values, chunks=(len(values) // 6,), **options)
            with h5read.build_plan(path, ["x"], num_threads=2) as plan:
                assert plan.how() == {"x": "fixed"}, plan.reasons()
                fd, _, _, _, words, _, _, offsets, sizes, masks, _ = plan.filtered_arguments
                words = words.tolist()
            rank, itemsize, _, elements, _, count = words[:6]
            assert rank == 1
            filters, at = [], 6
            for _ in range(count):
                code, n = words[at], words[at + 1]
                # Only shuffle reads its client value (the element size): the
                # others' values are kept to the first, as the input has room for one.
                filters.append((code, min(n, 1), words[at + 2] if n else 0))
                at += 2 + n
            data = path.read_bytes()
            header = bytes([1, len(filters), len(offsets), 0xFE]) + struct.pack("<QQ", itemsize, elements)
            header += b"".join(struct.pack("<QQQ", *f) for f in filters)
            header += b"".join(struct.pack("<QQ", n, m) for n, m in zip(sizes.tolist(), masks.tolist()))
            chunks = b"".join(data[o:o + n] for o, n in zip(offsets.tolist(), sizes.tolist()))
            seeds.append((f"decode-{name}", header + chunks))
    return seeds


def tree_seed_files():
    """Seeds of the tree entry: the chunk index (a version 1 B-tree) of h5py
    files of rank-1 chunked datasets, of one, two and three levels."""
    import h5py
    import numpy as np

    seeds = []
    with tempfile.TemporaryDirectory() as folder:
        for name, count, chunk in (("one-level", 40, 4), ("two-levels", 2000, 10), ("three-levels", 9000, 2)):
            path = Path(folder) / f"{name}.h5"
            with h5py.File(path, "w") as f:
                f.create_dataset("x", data=np.arange(count, dtype=np.int16), chunks=(chunk,))
            data = path.read_bytes()
            level = max(data[at + 5] for at in _find_all(data, b"TREE\x01"))
            root = data.find(b"TREE\x01" + bytes([level]))
            seeds.append((f"tree-{name}", bytes([0, 0, 0, 0xFD]) + struct.pack("<QQ", root, chunk) + data))
    return seeds


def _find_all(data, needle):
    at = data.find(needle)
    while at >= 0:
        yield at
        at = data.find(needle, at + 1)


def write_seeds(directory):
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for name, data in seed_files() + fixed_seed_files() + filtered_seed_files() + tree_seed_files():
        path = directory / f"{name}.seed"
        path.write_bytes(data)
        paths.append(path)
        print(f"seed {name}: {len(data):,} bytes")
    return paths


def build(compiler, flags, sources, target):
    defines, libraries = decoders()
    command = [compiler, *FLAGS, *defines, *flags, *map(str, sources), "-o", str(target), *libraries]
    subprocess.run(command, check=True)
    return target


def sanitizer_env():
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=1:allocator_may_return_null=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    env.pop("LD_PRELOAD", None)
    return env


def run_ci(seeds, mutations, seed):
    binary = build("g++", ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"],
                   [HERE / "hdf5_strings_fuzzer.cpp", HERE / "replay_main.cpp"], OUT / "replay")
    start = time.perf_counter()
    subprocess.run([str(binary), "--seed", str(seed), "--mutations", str(mutations), *map(str, seeds)],
                   check=True, env=sanitizer_env())
    print(f"seeded run: {time.perf_counter() - start:.1f} s")


def run_libfuzzer(seeds, runs, seed, jobs):
    compiler = shutil.which("clang++-16") or shutil.which("clang++")
    if compiler is None:
        sys.exit("clang++-16 is needed for the coverage-guided run (./dev fuzz installs it)")
    binary = build(compiler, ["-fsanitize=fuzzer,address,undefined", "-fno-sanitize-recover=all"],
                   [HERE / "hdf5_strings_fuzzer.cpp"], OUT / "hdf5_strings_fuzzer")
    corpus = OUT / "corpus"
    corpus.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    command = [str(binary), f"-runs={runs}", f"-seed={seed}", f"-max_len={MAX_LEN}",
               f"-malloc_limit_mb={MALLOC_LIMIT_MB}", "-rss_limit_mb=2048", "-timeout=30",
               "-print_final_stats=1", f"-artifact_prefix={OUT}/", str(corpus), str(seeds[0].parent)]
    subprocess.run(command, check=True, env=sanitizer_env())
    print(f"libFuzzer run: {runs:,} executions in {time.perf_counter() - start:.0f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ci", action="store_true", help="the short seeded run, without libFuzzer")
    parser.add_argument("--runs", type=int, default=1_000_000, help="executions of the libFuzzer run")
    parser.add_argument("--mutations", type=int, default=20_000, help="damaged copies in the --ci run")
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    seeds = write_seeds(OUT / "seeds")
    if options.ci:
        run_ci(seeds, options.mutations, options.seed)
    else:
        run_libfuzzer(seeds, options.runs, options.seed, 1)


if __name__ == "__main__":
    main()
