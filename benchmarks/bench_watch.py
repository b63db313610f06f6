"""The interrupt watch's polls: what they cost a call that polls often, with no
signal and with a signal every millisecond whose bytes the watch passes on.

    python benchmarks/bench_watch.py [--threads 1 2 15] [--repeat 15] [--dir /tmp] [--label NAME]

The call polls after every read request: `read_all_datasets` of a 256 MiB file
from the page cache as 65,536 chunks of 4 KiB, each one pread and one poll
(65,536 polls per call, the most any caller makes per byte).  Each run of the
table is the median of `--repeat` calls after one warm-up call; "signals"
runs have SIGUSR1 (a handler that counts) sent every millisecond by a timer
thread to itself (so each is handled before the next is sent: none merge),
with a wakeup descriptor of this program's installed, whose bytes are counted
after the call: every signal sent must have its byte there.  The file is deleted at
the end.  `--label` names the build in the table (to set two builds' tables
side by side, run the script once with each on the path).
"""
import argparse
import os
import signal
import socket
import statistics
import sys
import threading
import time

import numpy as np

# The checkout's pelma/ holds no compiled modules: use the installed package.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != CHECKOUT]
import pelma  # noqa: E402

SIZE = 256 << 20
CHUNK = 4 << 10


def plan(out, threads):
    n = SIZE // CHUNK
    offsets = np.arange(n, dtype=np.uint64) * CHUNK
    sizes = np.full(n, CHUNK, np.uint64)
    addresses = offsets + np.uint64(out.ctypes.data)
    bounds = np.array([n * t // threads for t in range(threads + 1)], np.uint64)
    empty = np.zeros(0, np.uint64)
    return [[], empty, offsets, sizes, addresses, bounds, empty, empty, 8, 8, threads]


def timed(hdf5, fd, args, repeat, signalled):
    """Median seconds of `repeat` calls; with `signalled`, SIGUSR1 every
    millisecond during each call.  Returns (median, signals sent, bytes passed on)."""
    times, sent, passed = [], 0, 0
    r, w = socket.socketpair()
    r.setblocking(False)
    w.setblocking(False)
    previous = signal.set_wakeup_fd(w.fileno())
    handled = []
    old = signal.signal(signal.SIGUSR1, lambda *_: handled.append(1))
    try:
        hdf5.read_all_datasets(fd, *args)
        for _ in range(repeat):
            stop = threading.Event()
            count = [0]

            def send():
                while not stop.wait(0.001):
                    signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
                    count[0] += 1

            sender = threading.Thread(target=send) if signalled else None
            if sender:
                sender.start()
            start = time.perf_counter()
            hdf5.read_all_datasets(fd, *args)
            times.append(time.perf_counter() - start)
            stop.set()
            if sender:
                sender.join()
            sent += count[0]
            try:
                while chunk := r.recv(65536):
                    passed += len(chunk)
            except BlockingIOError:
                pass
    finally:
        signal.signal(signal.SIGUSR1, old)
        signal.set_wakeup_fd(previous)
        r.close()
        w.close()
    return statistics.median(times), sent, passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, os.cpu_count()])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--label", default="this build")
    parser.add_argument("--signals", choices=["yes", "no", "both"], default="both")
    args = parser.parse_args()
    import importlib

    hdf5 = importlib.import_module(f"pelma.{pelma.best_level()}.hdf5")
    path = os.path.join(args.dir, f"bench_watch_{os.getpid()}.bin")
    np.random.default_rng(0).integers(0, 256, SIZE, np.uint8).tofile(path)
    out = np.zeros(SIZE, np.uint8)
    modes = {"yes": [True], "no": [False], "both": [False, True]}[args.signals]
    print(f"Reads of {SIZE >> 20} MiB in {SIZE // CHUNK:,} chunks of {CHUNK >> 10} KiB (one poll each), "
          f"{os.cpu_count()} cores, median of {args.repeat}: {args.label}\n")
    print("| threads | signals | ms | GB/s | signals sent | bytes passed on |")
    print("|---:|---|---:|---:|---:|---:|")
    try:
        fd = os.open(path, os.O_RDONLY)
        try:
            with open(path, "rb") as f:
                f.read()  # into the page cache
            for threads in args.threads:
                call_args = plan(out, threads)
                for signalled in modes:
                    seconds, sent, passed = timed(hdf5, fd, call_args, args.repeat, signalled)
                    print(f"| {threads} | {'every ms' if signalled else 'none'} | {seconds * 1e3:.2f} | "
                          f"{SIZE / seconds / 1e9:.2f} | {sent:,} | {passed:,} |", flush=True)
        finally:
            os.close(fd)
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
