"""Child program: the parent runs a team in one module; the children of a fork
pool import another module for the first time (it saw no fork) and run teams
in it.  The OpenMP runtime is one per process, so the parent's parked workers
are the child's problem whichever module meets them.  Each call is checked
against a result made without a team.

    python first_import_in_child.py FIRST FIRST_LEVEL SECOND SECOND_LEVEL

Prints "parent True" and "children [True, True, True, True]" when all agree."""
import importlib
import multiprocessing
import os
import sys
import tempfile

import numpy as np


def parops_call(level):
    parops = importlib.import_module(f"pelma.{level}.parops")
    labels = np.arange(200_003) % 7
    counts = np.empty(7, np.uint32)
    parops.bin_count(labels, counts, 2)
    return counts.tolist() == np.bincount(labels).tolist()


def leiden_call(level):
    from leiden_support import gaussian_mixture_knn
    leiden = importlib.import_module(f"pelma.{level}.leiden")
    graph, neighbors, _ = gaussian_mixture_knn(300, 3, 3, 6, seed=1)
    resolutions = np.array([0.5, 1.0], np.float32)
    rows = np.zeros((2, graph.num_cells), np.uint32)
    found = np.zeros(2, np.uint32)
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, rows, found, resolutions,
                                  1, 3, 2)
    one = np.empty(graph.num_cells, np.uint32)
    leiden.leiden(graph.data, graph.indices, graph.indptr, neighbors, one, 1.0, 1, 3, False)
    return np.array_equal(rows[1], one)


def hdf5_call(level):
    from hdf5_support import plan_args
    hdf5 = importlib.import_module(f"pelma.{level}.hdf5")
    data = os.urandom(1 << 16)
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.flush()
        into = np.empty(len(data), np.uint8)
        hdf5.read_all_datasets(*plan_args(f.fileno(), fixed=[(into, 0)], num_threads=2))
    return into.tobytes() == data


CALLS = {"parops": parops_call, "leiden": leiden_call, "hdf5": hdf5_call}
first, first_level, second, second_level = sys.argv[1:5]


def in_child(_):
    return CALLS[second](second_level)


if __name__ == "__main__":
    print("parent", CALLS[first](first_level))
    assert f"pelma.{second_level}.{second}" not in sys.modules
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print("children", pool.map(in_child, range(4)))
