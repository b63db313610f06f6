"""Damaging real HDF5 files the way a reader of the file format would: a
chunk record is found by its bytes in the file's chunk index and rewritten.

Two indexes store chunk coordinates: the version 1 B-tree of files written
with the default format (each key: chunk size, filter mask, one 8-byte
offset per axis and a zero for the element, then the chunk's address) and
the version 2 B-tree of newer files with more than one unlimited axis (each
record: the chunk's address, then one 8-byte scaled offset per axis, that is
the offset divided by the chunk extent; every node ends in a checksum, which
is computed again)."""
import struct

import h5py
import numpy as np


def chunk_records(path, name):
    """(coordinates, address, size, filter mask) of every stored chunk of a dataset."""
    records = []
    with h5py.File(path, "r") as f:
        f[name].id.chunk_iter(lambda i: records.append((i.chunk_offset, i.byte_offset, i.size, i.filter_mask)))
    return records


def _find_once(data, needle):
    at = data.find(needle)
    assert at >= 0, "chunk record not found"
    assert data.find(needle, at + 1) < 0, "chunk record found twice"
    return at


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & 0xFFFFFFFF


def lookup3(data, initval=0):
    """Bob Jenkins' lookup3 hashlittle, the checksum of the file format's
    newer metadata blocks."""
    length = len(data)
    a = b = c = (0xDEADBEEF + length + initval) & 0xFFFFFFFF
    i = 0
    while length - i > 12:
        a = (a + int.from_bytes(data[i:i + 4], "little")) & 0xFFFFFFFF
        b = (b + int.from_bytes(data[i + 4:i + 8], "little")) & 0xFFFFFFFF
        c = (c + int.from_bytes(data[i + 8:i + 12], "little")) & 0xFFFFFFFF
        a = (a - c) & 0xFFFFFFFF; a ^= _rot(c, 4); c = (c + b) & 0xFFFFFFFF
        b = (b - a) & 0xFFFFFFFF; b ^= _rot(a, 6); a = (a + c) & 0xFFFFFFFF
        c = (c - b) & 0xFFFFFFFF; c ^= _rot(b, 8); b = (b + a) & 0xFFFFFFFF
        a = (a - c) & 0xFFFFFFFF; a ^= _rot(c, 16); c = (c + b) & 0xFFFFFFFF
        b = (b - a) & 0xFFFFFFFF; b ^= _rot(a, 19); a = (a + c) & 0xFFFFFFFF
        c = (c - b) & 0xFFFFFFFF; c ^= _rot(b, 4); b = (b + a) & 0xFFFFFFFF
        i += 12
    if length == 0:
        return c
    tail = data[i:] + b"\0" * (12 - (length - i))
    a = (a + int.from_bytes(tail[0:4], "little")) & 0xFFFFFFFF
    b = (b + int.from_bytes(tail[4:8], "little")) & 0xFFFFFFFF
    c = (c + int.from_bytes(tail[8:12], "little")) & 0xFFFFFFFF
    c ^= b; c = (c - _rot(b, 14)) & 0xFFFFFFFF
    a ^= c; a = (a - _rot(c, 11)) & 0xFFFFFFFF
    b ^= a; b = (b - _rot(a, 25)) & 0xFFFFFFFF
    c ^= b; c = (c - _rot(b, 16)) & 0xFFFFFFFF
    a ^= c; a = (a - _rot(c, 4)) & 0xFFFFFFFF
    b ^= a; b = (b - _rot(a, 14)) & 0xFFFFFFFF
    c ^= b; c = (c - _rot(b, 24)) & 0xFFFFFFFF
    return c


def patch_chunk(path, name, coords, *, new_coords=None, new_size=None, new_address=None):
    """Rewrites the record of the chunk at `coords` of dataset `name` in place."""
    records = {tuple(c): (address, size, mask) for c, address, size, mask in chunk_records(path, name)}
    address, size, mask = records[tuple(coords)]
    with h5py.File(path, "r") as f:
        chunks = f[name].chunks
    data = bytearray(open(path, "rb").read())
    offsets = b"".join(struct.pack("<Q", c) for c in coords)
    v1 = struct.pack("<II", size, mask) + offsets + struct.pack("<Q", 0) + struct.pack("<Q", address)
    if data.find(v1) >= 0:
        at = _find_once(data, v1)
        if new_size is not None:
            data[at:at + 4] = struct.pack("<I", new_size)
        if new_coords is not None:
            data[at + 8:at + 8 + 8 * len(coords)] = b"".join(struct.pack("<Q", c) for c in new_coords)
        if new_address is not None:
            tail = at + 8 + 8 * (len(coords) + 1)
            data[tail:tail + 8] = struct.pack("<Q", new_address)
    else:
        scaled = b"".join(struct.pack("<Q", c // e) for c, e in zip(coords, chunks))
        at = _find_once(data, struct.pack("<Q", address) + scaled)
        node = _btree2_node(data, at)
        if new_coords is not None:
            new = b"".join(struct.pack("<Q", c // e) for c, e in zip(new_coords, chunks))
            data[at + 8:at + 8 + len(new)] = new
        if new_address is not None:
            data[at:at + 8] = struct.pack("<Q", new_address)
        assert new_size is None, "unfiltered records of this index hold no size"
        start, end = node
        data[end:end + 4] = struct.pack("<I", lookup3(bytes(data[start:end])))
    open(path, "wb").write(bytes(data))


def patch_internal_key(path, name, coords, new_coords):
    """Rewrites the key of an inner node of a version 1 B-tree that bounds
    the chunk at `coords` (the key before a child pointer that points to
    another node, "TREE"): the leaves, and so a walk of the index, stay as
    they were, but lookups by coordinate are steered to the wrong child."""
    address, size, mask = {tuple(c): (a, s, m) for c, a, s, m in chunk_records(path, name)}[tuple(coords)]
    data = bytearray(open(path, "rb").read())
    key = struct.pack("<II", size, mask) + b"".join(struct.pack("<Q", c) for c in coords) + struct.pack("<Q", 0)
    at = data.find(key)
    while at >= 0:
        child = int.from_bytes(data[at + len(key):at + len(key) + 8], "little")
        if data[child:child + 4] == b"TREE":
            data[at + 8:at + 8 + 8 * len(coords)] = b"".join(struct.pack("<Q", c) for c in new_coords)
            open(path, "wb").write(bytes(data))
            return
        at = data.find(key, at + 1)
    raise AssertionError("no inner node key for the chunk")


def _btree2_node(data, at):
    """(start, end) of the version 2 B-tree leaf holding byte `at`: it runs
    from its "BTLF" signature to the checksum that follows its records; the
    end is found as the first position past `at` where the stored checksum
    matches the bytes before it (the record is still undamaged here)."""
    start = data.rfind(b"BTLF", 0, at)
    assert start >= 0, "no B-tree leaf before the record"
    for end in range(at + 8, min(len(data) - 3, at + 65536)):
        if int.from_bytes(data[end:end + 4], "little") == lookup3(bytes(data[start:end])):
            return start, end
    raise AssertionError("no checksum found after the record")


def write_fixture(path, name, data, chunks, *, fillvalue=None, libver=None, maxshape=None):
    with h5py.File(path, "w", libver=libver) as f:
        f.create_dataset(name, data=data, chunks=chunks, fillvalue=fillvalue, maxshape=maxshape)
    return path


def expected(path, name):
    with h5py.File(path, "r") as f:
        return np.asarray(f[name][()])
