"""Child program: row pointers callers must not pass (no entries) and team
sizes of 0 given to the partition functions of the C-level table.  The row
pointer sits right before (or, empty, between) unreadable pages, so a stray
read crashes this process; each case prints its name first so a crash points
at it.

    python partition_guard.py LEVEL FUSE

Prints "case <name>" lines, then "RESULTS <json>": per case the offsets
written (sentinels after them), each thread's range and the range of a team of 0."""
import importlib
import json
import sys

import numpy as np

import capi

level, fuse = sys.argv[1], int(sys.argv[2])
parops = importlib.import_module(f"pelma.{level}.parops")
dtype = capi.OFFSET_INDEX_DTYPES[fuse]
itemsize = np.dtype(dtype).itemsize
one = capi.thread_offset(parops, fuse)
every = capi.thread_offsets(parops, fuse)
results = {}


def run(name, rec, num_threads):
    print("case", name, flush=True)
    out = np.full(num_threads + 4, 0xDEADBEEF, dtype=np.uint32)
    every(rec, out.ctypes.data, num_threads)
    ranges = [list(one(rec, t, max(num_threads, 1))) for t in range(max(num_threads, 1))]
    zero_team = list(one(rec, 0, 0))
    results[name] = {"offsets": out.tolist(), "ranges": ranges, "zero_team": zero_team}


empty = capi.raw_record(capi.guarded_empty(), 0, itemsize)
for num_threads in (0, 1, 3):
    run(f"empty/{num_threads}", empty, num_threads)
indptr = np.array([0, 2, 2, 5, 9], dtype=dtype)
guarded = capi.raw_record(capi.guarded_copy(indptr), len(indptr), itemsize)
for num_threads in (0, 1, 3):
    run(f"rows/{num_threads}", guarded, num_threads)
print("RESULTS", json.dumps(results))
