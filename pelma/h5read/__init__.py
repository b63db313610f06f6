"""Parallel reads of HDF5 datasets.

The file's metadata is read through h5py's low-level API; from it a read plan
is built (file offsets, byte counts and destinations of every wanted byte)
and executed by the compiled ``hdf5`` module with positioned reads on
several threads.  What a plan cannot express is read by h5py instead, so any
dataset a user names can be read:

- contiguous datasets of numbers or fixed-length strings: read straight
  into the result array (the file's byte order is kept in its dtype);
- uncompressed chunked datasets whose chunks are contiguous runs of the
  result (chunks spanning every axis after the first one they split): each
  chunk read straight to its place; the last chunk along an axis is clipped
  to the part inside the dataset; chunks never written read as the fill
  value, and so does a dataset without storage;
- compressed chunked datasets of any chunk shape whose filters the compiled
  module decodes (deflate, shuffle, Fletcher-32, lzf, zstd, blosc: those
  whose libraries the build found, see ``decoded_filters``) and whose chunks
  are declared no larger than 64 MiB: chunks read and decoded on several
  threads, then copied into place (edge chunks clipped, unwritten chunks
  read as the fill value);
- variable-length string datasets: their tables of references (stored
  contiguously, or in chunks read as above: uncompressed row blocks or
  compressed chunks of any shape) resolved through the file's global heap
  into (offsets, bytes) pairs or Python strings; unwritten chunks are empty
  strings (null references);
- anything else (other filters, compact layout, other uncompressed chunk
  shapes, other variable-length types, string datasets of files with a user
  block, whose stored heap addresses are relative to the user block's end,
  and string datasets with unwritten chunks and a fill value set by the
  writer): read by h5py.

``ReadPlan.how()`` says which of these reads each dataset, and
``ReadPlan.reasons()`` why.

    from pelma import h5read
    out = h5read.read_datasets("cells.h5", ["X", "obs/cell_id"], num_threads=8)
    X = h5read.read_csr("cells.h5", "X", num_threads=8)        # scipy.sparse.csr_array
    rows = h5read.read_rows("cells.h5", "pca", 1000, 2000)     # rows 1000 to 1999

The package's files follow the architecture of a read: ``layout`` (the
file format's bytes the planner reads itself), ``datatypes``, ``chunks``
(the chunk index as records and their checks), ``proof`` (that the
library's reads find every record), ``planner`` (each dataset planned or
left to h5py), ``execution`` (one compiled call, the results) and
``sparse`` (sparse-group conventions, read_csr).
"""
from __future__ import annotations

from .chunks import ChunkTable, check_chunk_records, place_chunks
from .common import _h5py as _h5py  # for pelma.distributed
from .execution import ReadPlan, _decode_joined, build_plan, decode_strings, read_datasets, read_rows
from .layout import Superblock, superblock, superblock_sizes
from .planner import MissingDecoderWarning, _Planner, _decoded_filters
from .proof import _HIDDEN, _library_lookup, _tree_chunks
from .sparse import check_compressed, read_csr

__all__ = ["ChunkTable", "MissingDecoderWarning", "ReadPlan", "Superblock", "build_plan", "check_chunk_records",
           "check_compressed", "decode_strings", "place_chunks", "read_csr", "read_datasets", "read_rows",
           "superblock", "superblock_sizes"]
