"""Kernel benchmarks: median times of pelma's kernels beside the numpy/scipy way
of doing the same job, printed as a Markdown table.

    ./dev bench                      # every case at 1 and 2 threads
    ./dev bench --only bin_count     # cases whose name contains the text
    ./dev bench --leiden ...         # the clustering comparison (bench_leiden.py)
    ./dev bench --hdf5 ...           # reads beside h5py (bench_hdf5.py)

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--level", default=pelma.best_level())
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--n", type=float, default=1e8, help="labels per counting case")
    parser.add_argument("--only", default="")
    parser.add_argument("--leiden", nargs=argparse.REMAINDER, help="run the clustering comparison instead")
    parser.add_argument("--hdf5", nargs=argparse.REMAINDER, help="run the HDF5 read comparison instead")
    args = parser.parse_args()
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
