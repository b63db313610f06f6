"""Helpers for the reader tests: calling read_all_datasets with a plan given
by keywords, and hand-made global heap collections and string references
(for what no library writes: damaged heaps, shared objects, odd sizes)."""
import numpy as np


def u64(values=()):
    return np.array(list(values), dtype=np.uint64)


def plan_args(fd, *, fixed=(), chunks=(), boundaries=None, vlen_offsets=(), vlen_counts=(), length_size=8,
              offset_size=8, num_threads=1):
    """The 12 arguments of read_all_datasets for a plan given as Python
    values: `fixed` is a list of (array, file offset), `chunks` a list of
    (file offset, size, address); `boundaries` defaults to every chunk on
    thread 0."""
    T = max(1, num_threads)
    if boundaries is None:
        boundaries = [0] + [len(chunks)] * T
    return [fd, [a for a, _ in fixed], u64(o for _, o in fixed), u64(c[0] for c in chunks),
            u64(c[1] for c in chunks), u64(c[2] for c in chunks), u64(boundaries), u64(vlen_offsets),
            u64(vlen_counts), length_size, offset_size, num_threads]


def call(hdf5, fd, **plan):
    return hdf5.read_all_datasets(*plan_args(fd, **plan))


def strings_of(offsets, data):
    """The strings of one dataset as a list of bytes."""
    assert offsets[0] == 0 and len(data) >= offsets[-1]
    return [bytes(data[offsets[i]:offsets[i + 1]]) for i in range(len(offsets) - 1)]


def _le(value, size):
    return int(value).to_bytes(size, "little")


def _pad8(data):
    return data + b"\0" * (-len(data) % 8)


def heap_object(index, data, length_size=8, size=None):
    """One heap object: aligned 16-byte header (for lengths up to 8 bytes) and
    its data padded to 8.  `size` overrides the size field."""
    header = _le(index, 2) + _le(1, 2) + b"\0" * 4 + _le(len(data) if size is None else size, length_size)
    return _pad8(header) + _pad8(data)


def collection(objects, length_size=8, total=4096, size_field=None, free_space=True):
    """A global heap collection of `total` bytes holding `objects` ((index,
    bytes) pairs or ready-made object bytes), then the free-space object."""
    body = b"".join(o if isinstance(o, bytes) else heap_object(o[0], o[1], length_size) for o in objects)
    header = _pad8(b"GCOL\x01\0\0\0" + _le(total if size_field is None else size_field, length_size))
    used = len(header) + len(body)
    assert used <= total
    rest = total - used
    if free_space and rest >= 16:
        body += _pad8(_le(0, 2) + b"\0" * 6 + _le(rest, length_size))
    out = header + body
    return out + b"\0" * (total - len(out))


def reference(address, index, length=0, offset_size=8):
    return _le(length, 4) + _le(address, offset_size) + _le(index, 4)


def with_lengths(refs, strings, how):
    """`refs` with their recorded lengths set: "right" (each string's byte
    count, as writers record it) or "zero" (wrong for every non-empty string,
    so the reader must take the lengths from the heap)."""
    return [(len(s) if how == "right" else 0).to_bytes(4, "little") + r[4:] for r, s in zip(refs, strings)]


class HeapFile:
    """A file assembled piece by piece; `add` returns each piece's offset."""

    def __init__(self, path):
        self.path = path
        self.data = bytearray(b"\0" * 64)  # nothing lives at address 0

    def add(self, piece, align=8):
        self.data += b"\0" * (-len(self.data) % align)
        at = len(self.data)
        self.data += piece
        return at

    def write(self):
        with open(self.path, "wb") as f:
            f.write(self.data)
        return self.path
