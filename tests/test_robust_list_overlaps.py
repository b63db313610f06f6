"""Outputs that overlap the arrays reached through list arguments (the parts
of csr_hstack, the destinations of a read plan): the frame cannot see those
arrays, so each kernel refuses the overlap itself, with ValueError, before
anything is written."""
import importlib
import os
from types import SimpleNamespace

import numpy as np
import pytest

pytestmark = pytest.mark.sanitize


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
def hdf5(level):
    return importlib.import_module(f"pelma.{level}.hdf5")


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
