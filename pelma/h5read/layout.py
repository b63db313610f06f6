"""The file format's layout as the planner reads it from the file's bytes:
the superblock (sizes of offsets and lengths, base address, the chunk
B-trees' node size and the end of file address) and, in a version 1 object
header, the layout message of a chunked dataset (where its chunk index
starts).  Only what h5py does not tell is read here; heaps and chunk
trees are parsed by the compiled module."""
from __future__ import annotations

import os
from typing import NamedTuple

from .common import _Path

_SIGNATURE = b"\x89HDF\r\n\x1a\n"

class Superblock(NamedTuple):
    """What the plan builder needs of a file's superblock."""

    offset_size: int
    length_size: int
    base: int  # the base address: every stored address is relative to it
    chunk_k: int | None  # K of version 1 chunk B-trees (nodes of up to 2K entries); None when not told here
    end: int | None  # file offset at which the space the library reads from ends; None when not told here


def superblock(source: _Path | int, name: _Path | None = None) -> Superblock:
    """The superblock of the file at path `source`, or of the open
    descriptor `source` (`name` names it in the error), which sits at byte 0
    or at a power of two from 512 on.  Versions 0 and 1 tell the chunk
    B-trees' K (version 0 leaves the library's default of 32) and the end of
    file address; later versions keep a K other than the default in an
    extension, so neither is told."""
    if not isinstance(source, int):
        fd = os.open(source, os.O_RDONLY)
        try:
            return superblock(fd, source)
        finally:
            os.close(fd)
    fd = source
    try:
        return _superblock_at(fd, name)
    except OSError as e:  # a descriptor's error names no file: this one names it
        if e.filename is not None or name is None:
            raise
        raise type(e)(e.errno, e.strerror, os.fspath(name)) from None


def _superblock_at(fd: int, name: _Path | None) -> Superblock:
    size = os.fstat(fd).st_size
    position = 0
    while position + 32 <= size:
        head = os.pread(fd, 32, position)
        if head[:8] == _SIGNATURE:
            version = head[8]
            chunk_k = end = None
            if version in (0, 1):
                offset_size, length_size = head[13], head[14]
                base_at = 24 if version == 0 else 28
                if version == 1:
                    chunk_k = int.from_bytes(head[24:26], "little")
                else:
                    chunk_k = 32
                words = os.pread(fd, 3 * offset_size, position + base_at)
                base = int.from_bytes(words[:offset_size], "little")
                if len(words) == 3 * offset_size:  # base, free-space address, end of file address
                    end = int.from_bytes(words[2 * offset_size:], "little")  # a file offset (user block included)
            else:
                offset_size, length_size = head[9], head[10]
                base = int.from_bytes(os.pread(fd, offset_size, position + 12), "little")
            return Superblock(offset_size, length_size, base, chunk_k or None, end)
        position = 512 if position == 0 else position * 2
    raise ValueError(f"{name if name is not None else f'descriptor {fd}'} is not an HDF5 file: no superblock "
                     "signature found")


def superblock_sizes(path: _Path) -> tuple[int, int, int]:
    """(size of offsets, size of lengths, base address) from the file's
    superblock (see superblock)."""
    return superblock(path)[:3]


def _chunk_layout(fd: int, base: int, header: int) -> tuple[int, list[int]] | None:
    """(B-tree address, chunk dimensions with the element size last) from
    the layout message of a version 1 object header at `header`, when it
    holds exactly one layout message, of version 3 and chunked; None
    otherwise (other header or layout versions, anything out of place)."""
    prefix = os.pread(fd, 16, header + base)
    if len(prefix) != 16 or prefix[0] != 1:
        return None
    blocks = [(header + 16, int.from_bytes(prefix[8:12], "little"))]
    layouts = []
    seen = 0
    while blocks:
        seen += 1
        if seen > 1024:
            return None
        address, length = blocks.pop()
        block = os.pread(fd, length, address + base)
        if len(block) != length:
            return None
        at = 0
        while at + 8 <= length:
            kind, size, flags = int.from_bytes(block[at : at + 2], "little"), \
                int.from_bytes(block[at + 2 : at + 4], "little"), block[at + 4]
            data = block[at + 8 : at + 8 + size]
            if len(data) != size:
                return None
            if kind == 0x10:  # continuation: offset, length
                if size < 16:
                    return None
                blocks.append((int.from_bytes(data[:8], "little"), int.from_bytes(data[8:16], "little")))
            elif kind == 0x08:
                if flags & 0x02:  # shared: not the message itself
                    return None
                layouts.append(data)
            at += 8 + size
    if len(layouts) != 1:
        return None
    data = layouts[0]
    if len(data) < 11 or data[0] != 3 or data[1] != 2:
        return None
    rank = data[2]
    if len(data) < 11 + 4 * rank:
        return None
    dims = [int.from_bytes(data[11 + 4 * i : 15 + 4 * i], "little") for i in range(rank)]
    if 0 in dims:
        return None
    return int.from_bytes(data[3:11], "little"), dims
