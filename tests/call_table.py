"""Every Python-callable function on its success path and on each of its error
paths, as zero-argument calls; shared by the leak tests and the endurance run.

`calls(level)` returns (name, call, expected exception type or None) rows.
Each call builds nothing large: the arrays are made once, here."""
import importlib
import socket
import tempfile
import zlib

import numpy as np

from hdf5_support import collection, reference
from leiden_support import clique_edges, graph_from_edges


class Refused(Exception):
    pass


def _refuse(*args):
    raise Refused("no sockets")


def calls(level):
    # One piece: a table whose rows share the few arrays made at its top; split by module, the
    # pieces would pass those arrays around for nothing.
    parops = importlib.import_module(f"pelma.{level}.parops")
    leiden = importlib.import_module(f"pelma.{level}.leiden")
    rng = np.random.default_rng(0)
    labels = rng.integers(0, 64, 50_000).astype(np.int32)
    weights = rng.random(labels.size)
    counts = np.empty(64, np.uint32)
    sums = np.empty(64, np.float64)
    bad_labels = labels.copy()
    bad_labels[-1] = 64
    read_only = np.empty(64, np.uint32)
    read_only.flags.writeable = False
    rows = []

    def add(name, call, error=None):
        rows.append((name, call, error))

    add("bin_count", lambda: parops.bin_count(labels, counts, 2))
    add("bin_count sequential", lambda: parops.bin_count(labels, counts, 1))
    add("bin_count bad label", lambda: parops.bin_count(bad_labels, counts, 2), ValueError)
    add("bin_count no signature", lambda: parops.bin_count(labels.astype(np.int16), counts, 2), TypeError)
    add("bin_count dtype mismatch", lambda: parops.bin_count(labels, sums, 2), ValueError)
    add("bin_count big-endian", lambda: parops.bin_count(labels, counts.astype(">u4"), 2), ValueError)
    add("bin_count read-only output", lambda: parops.bin_count(labels, read_only, 2), (ValueError, BufferError))
    add("bin_count not contiguous", lambda: parops.bin_count(labels[::2], counts, 2), (ValueError, BufferError))
    add("bin_count overlap", lambda: parops.bin_count(labels, labels.view(np.uint32), 2), ValueError)
    add("bin_count negative threads", lambda: parops.bin_count(labels, counts, -1), OverflowError)
    add("bin_count keyword", lambda: parops.bin_count(labels, counts, num_threads=2, extra=1), TypeError)
    add("bin_count missing", lambda: parops.bin_count(counts=counts), TypeError)
    add("weighted_bin_count", lambda: parops.weighted_bin_count(labels, weights, sums, 2))
    add("weighted_bin_count short weights", lambda: parops.weighted_bin_count(labels, weights[:10], sums, 2),
        ValueError)
    add("weighted_bin_count ambiguous", lambda: parops.weighted_bin_count(labels, [1.0], sums, 2), TypeError)
    add("weighted_bin_count bad label", lambda: parops.weighted_bin_count(bad_labels, weights, sums, 2),
        ValueError)

    cliques = graph_from_edges(10, clique_edges(0, 5) + clique_edges(5, 5) + [(4, 5)], [1.0] * 20 + [0.001])
    lonely = graph_from_edges(4, np.zeros((0, 2), np.int64))
    pairs = graph_from_edges(4, [(0, 1), (2, 3)])
    pair_neighbors = np.array([[1], [0], [3], [2]], np.uint32)
    out10 = np.empty(10, np.uint32)
    out4 = np.empty(4, np.uint32)
    broken = cliques.indptr.copy()
    broken[3] = broken[4] + 1
    rows10 = np.empty((3, 10), np.uint32)
    found3 = np.empty(3, np.uint32)
    resolutions = np.array([0.5, 1.0, 2.0], np.float32)

    def single(graph, out, neighbors=None, min_size=1, indptr=None):
        return lambda: leiden.leiden(graph.data, graph.indices, graph.indptr if indptr is None else indptr,
                                     neighbors, out, 1.0, min_size, 0, False)

    add("leiden", single(cliques, out10))
    add("leiden broken graph", single(cliques, out10, indptr=broken), ValueError)
    add("leiden every cell alone", single(lonely, out4), ValueError)
    add("leiden cannot assign", single(pairs, out4, pair_neighbors, 3), ValueError)
    add("leiden neighbors missing", single(pairs, out4, None, 3), TypeError)
    add("leiden overlap", lambda: leiden.leiden(cliques.data, cliques.indices, cliques.indptr, None,
                                                cliques.indices[:10].view(np.uint32), 1.0, 1, 0, False),
        ValueError)

    def many(graph, out, found, res, neighbors=None, min_size=1, threads=2):
        return lambda: leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, out,
                                                     found, res, min_size, 0, threads)

    add("leiden_multiresolution", many(cliques, rows10, found3, resolutions))
    add("leiden_multiresolution one thread", many(cliques, rows10, found3, resolutions, threads=1))
    # One run of the two fails (nothing moves at resolution 100) on a worker thread.
    add("leiden_multiresolution failing run",
        many(cliques, rows10[:2], found3[:2], np.array([1.0, 100.0], np.float32)), ValueError)
    add("leiden_multiresolution failing runs in order",
        many(pairs, np.empty((3, 4), np.uint32), found3, resolutions, pair_neighbors, 3, threads=1), ValueError)
    add("leiden_multiresolution outputs too small", many(cliques, rows10[:2], found3, resolutions), ValueError)

    def watch_refused(call, module=leiden):
        """call with the module unable to open its Ctrl-C watch."""
        def refused():
            module.socketpair = _refuse
            try:
                call()
            finally:
                module.socketpair = socket.socketpair

        return refused

    add("leiden_multiresolution watch refused", watch_refused(many(cliques, rows10, found3, resolutions)), Refused)

    points = rng.normal(size=(600, 8)).astype(np.float32)
    holed = points.copy()
    holed[5, 2] = np.nan
    knn_ids = np.empty((600, 6), np.int32)
    knn_dists = np.empty((600, 6), np.float32)

    def knn(x=points, ids=knn_ids, dists=knn_dists, cosine=False, threads=2):
        return lambda: parops.knn_search(x, ids, dists, cosine, threads)

    add("knn_search", knn())
    add("knn_search cosine one thread", knn(cosine=True, threads=1))
    add("knn_search duplicates", knn(x=np.zeros((600, 8), np.float32)))
    add("knn_search not finite", knn(x=holed), ValueError)
    add("knn_search shapes", knn(dists=knn_dists[:, :5]), ValueError)
    add("knn_search too many neighbours", knn(x=points[:6]), ValueError)
    add("knn_search watch refused", watch_refused(knn(), parops), Refused)
    table_ids = ((np.arange(600)[:, None] + np.arange(6)) % 600).astype(np.int32)
    table_dists = np.sort(rng.random((600, 6)).astype(np.float32), axis=1)
    table_dists[:, 0] = 0
    members = np.empty((600, 6), np.float32)
    bandwidths = np.empty(600, np.float32)
    add("umap_memberships", lambda: parops.umap_memberships(table_ids, table_dists, 0.5, members, bandwidths,
                                                            bandwidths.copy(), 2))
    kernel_weights = np.empty((600, 5), np.float32)
    kernel_ids = ((np.arange(600)[:, None] + np.arange(1, 6)) % 600).astype(np.int32)
    kernel_dists = table_dists[:, 1:].copy()
    add("gauss_weights", lambda: parops.gauss_weights(kernel_ids, kernel_dists, kernel_weights, bandwidths, 2))
    add("gauss_weights outside", lambda: parops.gauss_weights(kernel_ids + 600, kernel_dists, kernel_weights,
                                                              bandwidths, 2), ValueError)
    add("umap_memberships shapes", lambda: parops.umap_memberships(table_ids, table_dists[:5], 0.5, members,
                                                                   bandwidths, bandwidths, 2), ValueError)

    alone3 = np.empty(3, np.uint8)
    membership10 = np.array([0, 0, 0, 9, 9, 9, 9, 9, 2, 2], np.uint32)
    outside10 = membership10.copy()
    outside10[4] = 10

    def passes(graph, out, found, res, n_iterations=2, membership=None, neighbors=None, min_size=1, threads=2):
        return lambda: leiden.leiden_iterations(graph.data, graph.indices, graph.indptr, neighbors, membership, out,
                                                found, alone3, res, n_iterations, min_size, 0, threads, False)

    add("leiden_iterations", passes(cliques, rows10, found3, resolutions))
    add("leiden_iterations until stable from a membership, one thread",
        passes(cliques, rows10, found3, resolutions, -1, membership10, threads=1))
    # Every cell alone is a status here, not an error.
    add("leiden_iterations every cell alone", passes(lonely, np.empty((3, 4), np.uint32), found3, resolutions))
    add("leiden_iterations failing run",
        passes(pairs, np.empty((3, 4), np.uint32), found3, resolutions, 3, None, pair_neighbors, 3), ValueError)
    add("leiden_iterations neighbors missing",
        passes(pairs, np.empty((3, 4), np.uint32), found3, resolutions, 1, None, None, 3), TypeError)
    add("leiden_iterations bad n_iterations", passes(cliques, rows10, found3, resolutions, 0), ValueError)
    add("leiden_iterations membership outside", passes(cliques, rows10, found3, resolutions, 2, outside10),
        ValueError)
    add("leiden_iterations membership too short",
        passes(cliques, rows10, found3, resolutions, 2, membership10[:9]), ValueError)
    add("leiden_iterations outputs too small", passes(cliques, rows10[:2], found3, resolutions), ValueError)

    add("leiden_iterations watch refused", watch_refused(passes(cliques, rows10, found3, resolutions)), Refused)

    def parallel(graph, out, found, res, n_iterations=2, membership=None, neighbors=None, min_size=1, threads=2):
        return lambda: leiden.leiden_parallel(graph.data, graph.indices, graph.indptr, neighbors, membership, out,
                                              found, alone3, res, n_iterations, min_size, 0, threads, False)

    add("leiden_parallel", parallel(cliques, rows10, found3, resolutions))
    add("leiden_parallel until stable from a membership, one thread",
        parallel(cliques, rows10, found3, resolutions, -1, membership10, threads=1))
    add("leiden_parallel every cell alone", parallel(lonely, np.empty((3, 4), np.uint32), found3, resolutions))
    add("leiden_parallel failing run",
        parallel(pairs, np.empty((3, 4), np.uint32), found3, resolutions, 3, None, pair_neighbors, 3), ValueError)
    add("leiden_parallel neighbors missing",
        parallel(pairs, np.empty((3, 4), np.uint32), found3, resolutions, 1, None, None, 3), TypeError)
    add("leiden_parallel bad n_iterations", parallel(cliques, rows10, found3, resolutions, 0), ValueError)
    add("leiden_parallel membership outside", parallel(cliques, rows10, found3, resolutions, 2, outside10),
        ValueError)
    add("leiden_parallel outputs too small", parallel(cliques, rows10[:2], found3, resolutions), ValueError)
    add("leiden_parallel watch refused", watch_refused(parallel(cliques, rows10, found3, resolutions)), Refused)
    spread = graph_from_edges(4, [(0, 1), (1, 2), (2, 3)], weights=[3e38, 1e-30, 1.0])
    add("leiden_parallel weights too spread", parallel(spread, np.empty((3, 4), np.uint32), found3, resolutions),
        ValueError)

    asymmetric = graph_from_edges(10, clique_edges(0, 5) + clique_edges(5, 5))
    asymmetric.data[3] = 2.0
    add("first_asymmetric_entry", lambda: leiden.first_asymmetric_entry(cliques.data, cliques.indices,
                                                                       cliques.indptr, 2))
    add("first_asymmetric_entry asymmetric", lambda: leiden.first_asymmetric_entry(
        asymmetric.data, asymmetric.indices, asymmetric.indptr, 2))
    add("first_asymmetric_entry broken graph", lambda: leiden.first_asymmetric_entry(cliques.data, cliques.indices,
                                                                                    broken, 2), ValueError)

    # Strings whose references are in memory, resolved through a heap in a
    # temporary file that lives as long as the rows.
    hdf5 = importlib.import_module(f"pelma.{level}.hdf5")
    heap = tempfile.TemporaryFile()
    heap.write(bytes(64) + collection([(i, f"string {i}".encode()) for i in range(1, 300)], total=16384))
    heap.flush()
    table = np.frombuffer(b"".join(reference(64, k % 299 + 1) for k in range(20_000)), np.uint8)
    missing = np.frombuffer(reference(64, 1) + reference(64, 400), np.uint8)
    past_the_end = np.frombuffer(reference(1 << 40, 1), np.uint8)

    def resolve(*tables, threads=2):
        return lambda: (heap, hdf5.resolve_string_references(heap.fileno(), list(tables), 8, 8, threads))

    add("resolve_string_references", resolve(table, table[:160]))
    add("resolve_string_references one thread", resolve(table, threads=1))
    add("resolve_string_references missing object", resolve(table, missing), ValueError)
    add("resolve_string_references heap past the end", resolve(past_the_end), EOFError)
    add("resolve_string_references partial reference", resolve(table[:15]), ValueError)
    add("resolve_string_references watch refused", watch_refused(resolve(table), hdf5), Refused)

    # read_plan: a byte range, a compressed chunk and the strings of a table
    # in the heap file, then the same strings from memory, in one call.
    u64 = lambda v: np.array(v, dtype=np.uint64)  # noqa: E731
    fixed = np.zeros(64, np.uint8)
    in_file = tempfile.TemporaryFile()
    in_file.write(bytes(64) + collection([(i, f"string {i}".encode()) for i in range(1, 300)], total=16384))
    at = in_file.tell()
    in_file.write(table.tobytes())
    packed = zlib.compress(bytes(range(64)))
    chunk_at = in_file.tell()
    in_file.write(packed)
    in_file.flush()
    words = u64([1, 1, 0, 64, 64, 1, 1, 0])

    def whole(strings=(at, 20_000), tables=(table,), chunk=(0, chunk_at, len(packed), 0), threads=2, scanned=None):
        decoded = np.zeros(64, np.uint8)
        compressed = ([decoded], ["x"], u64([0, len(words)]), words, u64([chunk]), u64([0])) if chunk else \
            (None,) * 6
        return lambda: (in_file, fixed, decoded, hdf5.read_plan(
            in_file.fileno(), [fixed], u64([0]), None, *compressed, u64([strings]), list(tables), u64([8, 8]),
            None if scanned is None else u64([[fixed.ctypes.data, 64, 4, scanned]]), threads))

    if 1 in hdf5.decoded_filters:
        add("read_plan", whole())
        add("read_plan one thread", whole(threads=1))
        add("read_plan damaged chunk", whole(chunk=(0, 0, 16, 0)), ValueError)
    add("read_plan scanned", whole(chunk=None, scanned=1))
    add("read_plan scanned refused", whole(chunk=None, scanned=2), ValueError)
    add("read_plan strings past the end", whole(strings=(1 << 40, 10), chunk=None), EOFError)
    add("read_plan missing object", whole(tables=(missing,), chunk=None), ValueError)
    add("read_plan bad sizes", lambda: hdf5.read_plan(0, [], None, None, None, None, None, None, None, None, None,
                                                      None, u64([8]), None, 1), ValueError)
    add("read_plan watch refused", watch_refused(whole(chunk=None), hdf5), Refused)

    # A chunk index of one leaf: two chunks of 10 elements.
    tree = tempfile.TemporaryFile()
    keys = [(40, 0), (40, 10)]
    tree.write(b"TREE\x01\x00" + (2).to_bytes(2, "little") + bytes(16)
               + b"".join(size.to_bytes(4, "little") + bytes(4) + at.to_bytes(8, "little") + bytes(8)
                          + (4096 + at).to_bytes(8, "little") for size, at in keys)
               + bytes(8) + (20).to_bytes(8, "little") + bytes(8) + bytes(64))
    tree.flush()
    add("read_chunk_tree", lambda: (tree, hdf5.read_chunk_tree(tree.fileno(), 0, 0, 10, 0, 0)))
    add("read_chunk_tree nodes of 64 entries past the end",
        lambda: (tree, hdf5.read_chunk_tree(tree.fileno(), 0, 0, 10, 64, 2**64 - 1)))
    add("read_chunk_tree no tree there", lambda: (tree, hdf5.read_chunk_tree(tree.fileno(), 0, 8, 10, 0, 0)))
    add("read_chunk_tree extent 0", lambda: (tree, hdf5.read_chunk_tree(tree.fileno(), 0, 0, 0, 0, 0)), ValueError)
    return rows


def repeat(call, error, times):
    """Makes one call of the table `times` times: each must succeed, or,
    for an error path, raise `error`."""
    for _ in range(times):
        if error is None:
            call()
        else:
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("the call did not fail")
