"""Helpers of the robustness tests: isolated interpreters that cannot hang the
suite, outputs fenced by guard bytes, and the process's resource counts."""
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

TESTS_DIR = Path(__file__).resolve().parent

# The sanitizer build (./dev sanitize) reserves terabytes of shadow memory, so
# address-space limits cannot be used under it.
SANITIZED = os.environ.get("PELMA_SANITIZED") == "1"


def run_isolated(code, *, env=None, timeout=120, cwd=None):
    """Runs `code` in a fresh interpreter in its own process group (the tests
    directory on its path).  On a time-out the whole group (pool workers
    included) is killed and TimeoutError raised.  Returns the CompletedProcess."""
    environment = dict(os.environ, PYTHONPATH=str(TESTS_DIR), PYTHONUNBUFFERED="1")
    environment.update(env or {})
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd or TESTS_DIR.parent.parent,
                             env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        raise TimeoutError(f"no answer after {timeout} s; output so far:\n{out}\n{err}")
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


GUARD = 64  # bytes on each side of a fenced output
FILL = 0xA5


class Fenced:
    """An output array inside a larger buffer whose bytes on both sides hold a
    known pattern: a kernel that writes past either end changes them."""

    def __init__(self, shape, dtype, fill=None):
        dtype = np.dtype(dtype)
        shape = tuple(np.atleast_1d(shape)) if not isinstance(shape, tuple) else shape
        nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        self.raw = np.full(GUARD + nbytes + GUARD, FILL, np.uint8)
        # Aligned for the element type: the guard is a multiple of every item size.
        self.array = self.raw[GUARD:GUARD + nbytes].view(dtype).reshape(shape)
        if fill is not None:
            self.array[...] = fill

    def intact(self):
        return bool((self.raw[:GUARD] == FILL).all() and (self.raw[-GUARD:] == FILL).all())


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
