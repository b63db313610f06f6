"""Helpers shared by the test files: exact-message matchers, child
interpreters that cannot hang the suite (a script given as text, or a child
program under children/), outputs fenced by guard bytes, and the process's
resource counts."""
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

TESTS_DIR = Path(__file__).resolve().parent
CHILDREN = TESTS_DIR / "children"

# The sanitizer build (./dev sanitize) reserves terabytes of shadow memory, so
# address-space limits cannot be used under it.
SANITIZED = os.environ.get("PELMA_SANITIZED") == "1"


def exactly(message):
    """A `match=` pattern accepting `message` and nothing else."""
    return "^" + re.escape(message) + "$"


def raises_exactly(exception, message):
    return pytest.raises(exception, match=exactly(message))


def _environment(env):
    environment = dict(os.environ, PYTHONPATH=str(TESTS_DIR), PYTHONUNBUFFERED="1")
    environment.update(env or {})
    return environment


def _command(code, child, args):
    if (code is None) == (child is None):
        raise ValueError("give either code or a child program")
    # -P: a script given as text must not import whatever modules lie in the
    # directory it is started from (a stray nt.py there once replaced os's).
    head = ["-P", "-c", textwrap.dedent(code)] if code is not None else [str(CHILDREN / child)]
    return [sys.executable, *head, *map(str, args)]


def run_isolated(code=None, *, child=None, args=(), env=None, timeout=120, cwd=None):
    """Runs `code` (a script) or `child` (a program under children/, given
    `args`) in a fresh interpreter in its own process group, the tests
    directory on its path, started outside the checkout.  On a time-out the
    whole group (pool workers included) is killed and TimeoutError raised.
    Returns the CompletedProcess."""
    child_process = subprocess.Popen(_command(code, child, args), cwd=cwd or TESTS_DIR.parent.parent,
                                     env=_environment(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
    try:
        out, err = child_process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child_process.pid, signal.SIGKILL)
        out, err = child_process.communicate()
        raise TimeoutError(f"no answer after {timeout} s; output so far:\n{out}\n{err}")
    return subprocess.CompletedProcess(child_process.args, child_process.returncode, out, err)


def run_child(child, *args, **options):
    """run_isolated of the child program `child` (a file under children/)."""
    return run_isolated(child=child, args=args, **options)


class Started:
    """A child interpreter left running, for tests that signal it while it
    works: read its lines with `readline`, signal it with `send_signal`, then
    `finish` (which waits, kills its group on a time-out and returns the
    remaining lines after checking the exit status)."""

    def __init__(self, code=None, *, child=None, args=(), env=None, cwd=None):
        self.process = subprocess.Popen(_command(code, child, args), cwd=cwd or TESTS_DIR.parent.parent,
                                        env=_environment(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, start_new_session=True)

    def readline(self):
        return self.process.stdout.readline()

    def send_signal(self, number):
        self.process.send_signal(number)

    def finish(self, timeout=120):
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            out, err = self.process.communicate()
            raise TimeoutError(f"no answer after {timeout} s; output so far:\n{out}\n{err}")
        assert self.process.returncode == 0, err
        return out.splitlines()

    def stderr(self):
        return self.process.stderr.read()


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
