"""Child program: reads datasets of a file with pelma.h5read in a process of
its own, so that a reader fault that crashes the process fails a test rather
than the suite.

    python read_plan.py FILE LEVEL THREADS OUT NAME...

THREADS is a count, or a count and ",separately": the plan is then
executed by the three older compiled calls (read_all_datasets,
read_filtered_chunks, resolve_string_references) instead of read_plan.
Writes to OUT a pickle of ("ok", {name: result}) or ("error", type name, message)."""
import pickle
import sys

from pelma import h5read


def main(path, level, threads, out, *names):
    threads, _, entry = threads.partition(",")
    if entry == "separately":
        h5read.ReadPlan.run = h5read.ReadPlan.run_separately
    try:
        outcome = ("ok", h5read.read_datasets(path, list(names), int(threads), level=level))
    except Exception as e:  # every failure is reported to the parent, which judges it
        outcome = ("error", type(e).__name__, str(e))
    with open(out, "wb") as f:
        pickle.dump(outcome, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
