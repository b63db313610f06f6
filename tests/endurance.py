"""Endurance run (./dev endurance [--repeats N] [--level L] [--only SUBSTRING]):
every row of the call table (each function on its success path and on each of
its error paths) is called N times (default 20,000) after a warm-up; the
growth of Python's allocated blocks, open descriptors and resident memory is
printed per row, and the run fails if any row grows.  Takes about 10 minutes
per level at the default count on a 2-core machine."""
import argparse
import gc
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
# Keep the checkout's pelma/ (sources only) off the path: use the installed one.
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != Path(__file__).resolve().parent.parent]

import pelma  # noqa: E402

import call_table  # noqa: E402
from support import open_descriptors, resident_bytes  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=20_000)
    parser.add_argument("--level", choices=pelma.LEVELS, action="append")
    parser.add_argument("--only", default="")
    options = parser.parse_args()
    failures = 0
    for level in options.level or pelma.supported_levels():
        for name, call, error in call_table.calls(level):
            if options.only not in name:
                continue
            call_table.repeat(call, error, 500)
            gc.collect()
            blocks, fds, rss = sys.getallocatedblocks(), open_descriptors(), resident_bytes()
            start = time.perf_counter()
            call_table.repeat(call, error, options.repeats)
            gc.collect()
            grown = (sys.getallocatedblocks() - blocks, open_descriptors() - fds, resident_bytes() - rss)
            bad = grown[0] >= max(100, options.repeats // 100) or grown[1] != 0 or grown[2] >= 8 << 20
            failures += bad
            print(f"{'GROWS' if bad else 'flat ':5} {level} {name:45} blocks {grown[0]:+6d}  fds {grown[1]:+3d}  "
                  f"rss {grown[2] / 2**20:+7.2f} MiB  {time.perf_counter() - start:6.1f} s", flush=True)
    print("endurance:", "FAILED" if failures else "flat", f"({failures} rows grew)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
