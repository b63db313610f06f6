"""Array arguments the frame and the kernels must handle: outputs that overlap
another array argument (refused before anything is written, including the
arrays reached through list arguments: the parts of csr_hstack and the
destinations of a read plan), arrays that do not start at a multiple of their
item size, and one read-only array passed as two inputs."""
import os
from types import SimpleNamespace

import numpy as np
import pytest

pytestmark = pytest.mark.sanitize

OVERLAP = "{} overlaps {}: an output may not share memory with another array argument"


# ---------------------------------------------------------------------------
# Outputs overlapping other arrays


def overlapping_count_calls():
    """(name, call(parops) that must be refused, array that must stay unchanged, (output, other))."""
    cases = []
    same = np.array([0, 1, 1, 2], np.uint32)
    cases.append(("bin_count-same-array", lambda p, a=same: p.bin_count(a, a, 1), same, ("counts", "arr")))
    buf = np.arange(20, dtype=np.uint32) % 3
    cases.append(("bin_count-partial", lambda p, b=buf: p.bin_count(b[0:10], b[9:19], 2), buf, ("counts", "arr")))
    signed = np.array([0, 1, 2, 3], np.int32)
    cases.append(("bin_count-view-of-other-type",
                  lambda p, a=signed: p.bin_count(a, a.view(np.uint32), 1), signed, ("counts", "arr")))
    weights = np.ones(8, np.float64)
    labels = np.zeros(8, np.int64)
    cases.append(("weighted-counts-on-weights",
                  lambda p, w=weights, a=labels: p.weighted_bin_count(a, w, w[:4], 2), weights,
                  ("counts", "weights")))
    raw = np.zeros(8, np.int64)
    cases.append(("weighted-counts-on-labels",
                  lambda p, r=raw: p.weighted_bin_count(r, np.ones(8, np.int64), r, 1), raw, ("counts", "arr")))
    return cases


@pytest.mark.parametrize("case", overlapping_count_calls(), ids=lambda c: c[0])
def test_output_overlapping_an_input_is_refused_before_anything_is_written(parops, case):
    _, call, watched, (output, other) = case
    before = watched.copy()
    with pytest.raises(ValueError) as error:
        call(parops)
    assert str(error.value) == OVERLAP.format(output, other)
    assert np.array_equal(watched, before)


def test_overlap_is_an_array_check_made_before_scalars(parops):
    a = np.zeros(4, np.uint32)
    with pytest.raises(ValueError, match="^counts overlaps arr"):
        parops.bin_count(a, a, -1)  # the negative count would fail later, as an OverflowError


@pytest.mark.parametrize("num_threads", [1, 2])
def test_neighbouring_and_empty_arrays_do_not_overlap(parops, num_threads):
    buf = np.zeros(20, np.uint32)
    buf[:10] = [0, 1, 1, 2, 2, 2, 9, 9, 9, 9]
    parops.bin_count(buf[:10], buf[10:], num_threads)  # counts starts where arr ends
    assert buf[10:].tolist() == np.bincount(buf[:10], minlength=10).tolist()
    parops.bin_count(buf[:0], buf[:0], num_threads)  # two empty views of the same place
    parops.bin_count(None, buf[:0], num_threads)


# ---------------------------------------------------------------------------
# Arrays that do not start at a multiple of their item size (NumPy views at a
# byte offset; Dask rebuilds arrays from received bytes at any offset)


def misaligned(values, offset=1):
    """A copy of `values` whose data starts `offset` bytes past an aligned address."""
    values = np.ascontiguousarray(values)
    raw = np.zeros(values.nbytes + 32, np.uint8)
    start = offset - raw.ctypes.data % 16 + 16
    out = raw[start:start + values.nbytes].view(values.dtype).reshape(values.shape)
    out[...] = values
    assert out.ctypes.data % values.dtype.itemsize != 0 or values.dtype.itemsize == 1
    return out


def test_misaligned_inputs_give_the_results_of_aligned_ones(parops, leiden):
    from leiden_support import gaussian_mixture_knn
    import scipy.sparse as sp
    rng = np.random.default_rng(2)
    labels, weights = rng.integers(0, 50, 10_000), rng.random(10_000)
    for num_threads in (1, 3):
        counts = np.empty(50)
        parops.weighted_bin_count(misaligned(labels), misaligned(weights, 3), counts, num_threads)
        expected = np.empty(50)
        parops.weighted_bin_count(labels, weights, expected, num_threads)
        assert np.array_equal(counts, expected)
        values, indices = rng.integers(0, 9, 500).astype(np.uint64), rng.integers(0, 500, 77).astype(np.int32)
        out = np.empty(77, np.uint64)
        parops.parallel_subset_1d_native(misaligned(values), misaligned(indices, 2), out, num_threads)
        assert np.array_equal(out, values[indices])
        indptrs = [np.array([0, 2, 5], np.int64), np.array([0, 1], np.int64)]
        joined = parops.concatenate_indptrs_int64([misaligned(p, 4) for p in indptrs], num_threads)
        assert joined.tolist() == [0, 2, 5, 6]
    m = sp.random(30, 5, density=0.4, format="csr", random_state=1, dtype=np.float64)
    part = type("part", (), dict(data=misaligned((m.data * 9).astype(np.uint32)),
                                 indices=misaligned(m.indices.astype(np.int32), 2),
                                 indptr=misaligned(m.indptr.astype(np.int32), 3)))()
    data, indices, indptr = np.empty(m.nnz, np.uint32), np.empty(m.nnz, np.int32), np.empty(31, np.int32)
    parops.csr_hstack([part], np.zeros(1, np.int32), data, indices, indptr, 30, 2)
    assert np.array_equal(data, part.data) and np.array_equal(indices, part.indices)
    assert np.array_equal(indptr, part.indptr)
    graph, neighbors, _ = gaussian_mixture_knn(300, 3, 3, 6, seed=1)
    aligned_labels, shifted_labels = np.empty(graph.num_cells, np.uint32), np.empty(graph.num_cells, np.uint32)
    leiden.leiden(graph.data, graph.indices, graph.indptr, neighbors, aligned_labels, 1.0, 1, 3, False)
    leiden.leiden(misaligned(graph.data), misaligned(graph.indices, 2), misaligned(graph.indptr, 3),
                  misaligned(neighbors, 1), shifted_labels, 1.0, 1, 3, False)
    assert np.array_equal(aligned_labels, shifted_labels)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_misaligned_outputs_receive_the_results(parops, leiden, num_threads):
    labels = np.array([0, 1, 1, 3] * 1000)
    counts = misaligned(np.full(4, 7, np.uint32))
    parops.bin_count(labels, counts, num_threads)
    assert counts.tolist() == [1000, 2000, 0, 1000]
    flags = np.zeros(4, np.uint8)
    parops.greater_than_or_equal(misaligned(np.array([1, 5, 9, 2], np.uint64), 5), 5, flags, num_threads)
    assert flags.tolist() == [0, 1, 1, 0]
    matrix = np.arange(12, dtype=np.uint64).reshape(4, 3)
    rows = misaligned(np.zeros((2, 3), np.uint64), 3)
    parops.parallel_subset_2d_native(matrix, np.array([3, 1]), rows, num_threads)
    assert rows.tolist() == [[9, 10, 11], [3, 4, 5]]
    from leiden_support import gaussian_mixture_knn
    graph, neighbors, _ = gaussian_mixture_knn(300, 3, 3, 6, seed=1)
    resolutions = np.array([0.5, 2.0], np.float32)
    expected, found = np.empty((2, graph.num_cells), np.uint32), np.empty(2, np.uint32)
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, expected, found, resolutions,
                                  1, 3, num_threads)
    shifted, shifted_found = misaligned(np.zeros((2, graph.num_cells), np.uint32), 2), misaligned(np.zeros(2, np.uint32))
    leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, neighbors, shifted, shifted_found,
                                  resolutions, 1, 3, num_threads)
    assert np.array_equal(shifted, expected) and np.array_equal(shifted_found, found)


def test_a_read_only_input_may_be_shared_by_two_inputs(parops):
    labels = np.array([0, 1, 1], np.int64)
    counts = np.zeros(2, np.int64)
    parops.weighted_bin_count(labels, labels, counts, 1)  # labels weigh themselves
    assert counts.tolist() == [0, 2]


def graph_arrays():
    data = np.ones(2, np.float32)
    indices = np.array([1, 0], np.int32)
    indptr = np.array([0, 1, 2], np.int32)
    return data, indices, indptr


@pytest.mark.parametrize("case", ["labels-on-neighbors", "indptr-on-indices", "labels-on-data"])
def test_clustering_outputs_overlapping_the_graph_are_refused(leiden, case):
    data, indices, indptr = graph_arrays()
    neighbors = np.array([[1], [0]], np.uint32)
    labels = np.zeros(2, np.uint32)
    if case == "labels-on-neighbors":
        labels, expected = neighbors.reshape(-1), ("final_communities", "neighbors")
    elif case == "indptr-on-indices":
        both = np.array([1, 0, 0, 1, 2], np.int32)
        indices, indptr = both[:3], both[2:]  # the last index is the first row pointer
        expected = ("indptr", "indices")
    else:
        labels, expected = data.view(np.uint32), ("final_communities", "data")
    with pytest.raises(ValueError) as error:
        leiden.leiden(data, indices, indptr, neighbors, labels, 1.0, 1, 0, False)
    assert str(error.value) == OVERLAP.format(*expected)


def test_multiresolution_outputs_overlapping_each_other_are_refused(leiden):
    data, indices, indptr = graph_arrays()
    labels = np.zeros((2, 2), np.uint32)
    with pytest.raises(ValueError) as error:
        leiden.leiden_multiresolution(data, indices, indptr, None, labels, labels[1], np.ones(2, np.float32),
                                      1, 0, 2)
    assert str(error.value) == OVERLAP.format("num_final_communities", "final_communities")
    assert not labels.any()


# ---------------------------------------------------------------------------
# Outputs overlapping the arrays reached through list arguments: the frame
# cannot see those arrays, so each kernel refuses the overlap itself, with
# ValueError, before anything is written.


def part(data, indices, indptr):
    return SimpleNamespace(data=np.array(data, np.uint32), indices=np.array(indices, np.int32),
                           indptr=np.array(indptr, np.int32))


@pytest.mark.parametrize("shared", ["data", "indices", "indptr"])
def test_csr_hstack_refuses_a_part_that_overlaps_an_output(parops, shared):
    a = part([5, 6], [0, 1], [0, 1, 2])
    b = part([7, 8], [0, 2], [0, 2, 2])
    data, indices, indptr = np.zeros(4, np.uint32), np.zeros(4, np.int32), np.zeros(3, np.int32)
    out = {"data": data, "indices": indices, "indptr": indptr}
    # The second part's array lives inside the output of the same name.
    source = getattr(b, shared)
    view = out[shared][:len(source)]
    view[:] = source
    setattr(b, shared, view)
    before = [x.copy() for x in (data, indices, indptr)]
    with pytest.raises(ValueError, match="overlap"):
        parops.csr_hstack([a, b], np.array([0, 2], np.int32), data, indices, indptr, 2, 1)
    assert all(np.array_equal(x, y) for x, y in zip((data, indices, indptr), before))


@pytest.fixture
def eight_bytes(tmp_path):
    path = tmp_path / "bytes"
    path.write_bytes(bytes(range(1, 9)))
    fd = os.open(path, os.O_RDONLY)
    yield fd
    os.close(fd)


EMPTY = np.zeros(0, np.uint64)


def test_read_plan_refuses_a_destination_inside_a_plan_array(hdf5, eight_bytes):
    offsets = np.zeros(1, np.uint64)
    destination = offsets.view(np.uint8)  # the plan's own file offset is where the bytes would go
    with pytest.raises(ValueError, match="large_fixed_file_offsets overlaps large_fixed_arrays"):
        hdf5.read_all_datasets(eight_bytes, [destination], offsets, EMPTY.copy(), EMPTY.copy(), EMPTY.copy(),
                               EMPTY.copy(), EMPTY.copy(), EMPTY.copy(), 8, 8, 1)
    assert offsets.tolist() == [0]


def test_read_plan_refuses_a_chunk_destination_inside_a_plan_array(hdf5, eight_bytes):
    sizes = np.array([8], np.uint64)
    destinations = np.array([sizes.ctypes.data], np.uint64)  # the chunk would land on its own byte count
    with pytest.raises(ValueError, match="chunk_byte_sizes overlaps the destination of chunk 0"):
        hdf5.read_all_datasets(eight_bytes, [], EMPTY.copy(), np.zeros(1, np.uint64), sizes, destinations,
                               np.array([0, 1], np.uint64), EMPTY.copy(), EMPTY.copy(), 8, 8, 1)
    assert sizes.tolist() == [8]
