"""Datasets both fuzzing drivers write into their source files."""
import numpy as np


def split_chunks(f):
    """Chunked datasets whose chunks are contiguous runs of the result (split
    on the first axis, on a later axis, and ragged at the end): the layouts the
    compiled reader takes chunk by chunk."""
    f.create_dataset("rows", data=np.arange(100, dtype=np.int64), chunks=(10,))
    f.create_dataset("ragged", data=np.arange(95, dtype=np.int16), chunks=(10,))
    f.create_dataset("wide", data=np.arange(1500, dtype=np.float32).reshape(500, 3), chunks=(50, 3))
    f.create_dataset("cube", data=np.arange(24, dtype=np.uint8).reshape(2, 3, 4), chunks=(1, 1, 4))
    f.create_dataset("split1", data=np.arange(24, dtype=np.int32).reshape(6, 4), chunks=(1, 4))
