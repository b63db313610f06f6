"""Ctrl-C during long calls: a single clustering run and a sweep of runs
(children/leiden_interrupt.py), on the main thread and off it, the signal
wakeup descriptor the watch borrows, and the watch of a call without work.
Shown by the work a call did rather than by how long it took: the signal is
sent at a point the call itself reports (or, for a sweep, while runs that
each take seconds are under way), and what is asserted is how far the call
got and what it left behind.

Then the other signals, which must not interrupt: SIGUSR1 and SIGTERM during
each module's watched calls (normal results, their handlers run, every byte
passed on in order to the descriptor installed before), SIGINT among them at
every team size, an asyncio loop's signal callbacks, a failed write to the
prior descriptor, a one-thread copy that checks signals with the lock held,
and a timer's signal under the user functions."""
import asyncio
import ctypes
import errno
import functools
import os
import signal
import socket
import sys
import threading
import time
import types

import numpy as np
import pytest
import scipy.sparse as sp

from support import Started

pytestmark = pytest.mark.teams


def test_ctrl_c_stops_a_single_run_within_its_first_level(level):
    """The signal is sent when the run announces level 0's move phase, which on
    this graph is hundreds of thousands of node visits; the run checks at least
    every 131,072 nodes, so it must stop before announcing anything further."""
    child = Started(child="leiden_interrupt.py", args=(level, "single", 300_000))
    first = child.readline()
    assert first == "progress Leiden iteration 0, move phase: 300,000 nodes\n", first + child.stderr()
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines[-2:] == ["interrupted", "after (1, False, False) [0, 0]"], lines  # and the module works on
    assert all("iteration 0," in line for line in lines[:-2]), lines


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_every_run_of_a_sweep_and_restores_the_wakeup_descriptor(level, threads):
    """64 runs of several seconds each: the call is interrupted half a second
    after it starts, so however fast the machine, most runs cannot have
    finished; the wakeup descriptor the program set is set again afterwards."""
    child = Started(child="leiden_interrupt.py", args=(level, "sweep-main", 150_000, 64, threads))
    assert child.readline() == "ready\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines[0] == "interrupted", lines
    finished = int(lines[1].split()[-1])
    assert finished < 64 // 2, "the runs went on after the interrupt"
    assert lines[2] == "wakeup restored True", lines


def test_ctrl_c_leaves_a_sweep_off_the_main_thread_running_to_its_end(level):
    """Off the main thread the watch never fires: the main thread receives
    the KeyboardInterrupt while the call runs, and the call completes every run."""
    child = Started(child="leiden_interrupt.py", args=(level, "sweep-worker", 60_000, 6, 2))
    assert child.readline() == "ready\n"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    lines = child.finish()
    assert lines == ["main thread interrupted while the call was running: True", "finished", "finished runs 6"]


@pytest.fixture
def small_graph():
    rng = np.random.default_rng(3)
    dense = np.kron(np.eye(4), np.ones((8, 8)))  # four cliques of 8 cells
    np.fill_diagonal(dense, 0)
    dense[7, 8] = dense[8, 7] = 0.05
    g = sp.csr_matrix(dense.astype(np.float32))
    neighbors = rng.integers(0, 32, (32, 4)).astype(np.uint32)
    return g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32), neighbors


def test_no_resolutions_still_opens_and_closes_the_watch(leiden, small_graph):
    before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(before)
    labels = np.zeros((0, 32), np.uint32)
    assert leiden.leiden_multiresolution(*small_graph, labels, np.zeros(0, np.uint32),
                                         np.zeros(0, np.float32), 1, 0, 4) == (False, False)
    assert signal.set_wakeup_fd(before) == before


def test_calls_off_the_main_thread_leave_the_wakeup_descriptor_alone(leiden, small_graph):
    r, w = socket.socketpair()
    w.setblocking(False)
    previous = signal.set_wakeup_fd(w.fileno())
    seen = []
    try:
        def worker():
            labels = np.zeros((3, 32), np.uint32)
            counts = np.zeros(3, np.uint32)
            result = leiden.leiden_multiresolution(*small_graph, labels, counts,
                                                   np.array([0.5, 1.0, 1.5], np.float32), 1, 0, 2)
            seen.append((result, counts.tolist()))

        t = threading.Thread(target=worker)
        t.start()
        t.join()
        # CPython refuses wakeup descriptors off the main thread, so a watch
        # that tried to install one would have failed the call.
        assert seen and seen[0][0] == (False, False)
        assert all(c >= 1 for c in seen[0][1])
        assert signal.set_wakeup_fd(previous) == w.fileno()
    finally:
        r.close()
        w.close()


# ---------------------------------------------------------------------------
# Signals other than SIGINT, and the bytes of the wakeup descriptor the watch
# borrows.  Real signals are sent while a call's watch holds the descriptor:
# the module's set_wakeup_fd is spied on, and on installation (lock held,
# main thread) the first signals are sent to the main thread itself; a sender
# thread then sends more, each to itself, for as long as the watch holds the
# descriptor (the spy's restore waits for its lock).  A signal sent to the
# sending thread is handled before pthread_kill returns, so CPython's byte is
# in the watch's socket by then, in the order of `sent`.

class Signals:
    """Counting, non-raising handlers for SIGUSR1, SIGTERM and SIGINT (unless
    `handlers` is False: an event loop has its own); a wakeup descriptor of
    the test's own, the write end of a socket pair or of a pipe (`prior`;
    None: an event loop has installed its own); real signals during the
    watch of a call to `module`."""

    HANDLED = (signal.SIGUSR1, signal.SIGTERM, signal.SIGINT)

    def __init__(self, monkeypatch, module, first, more=(signal.SIGUSR1, signal.SIGTERM), prior="socket",
                 handlers=True):
        self.module, self.first, self.more = module, tuple(first), tuple(more)
        self.handled = {s: 0 for s in self.HANDLED}
        self.sent, self.calls = [], []
        self.lock = threading.Lock()
        self.restored = False
        self.sender = None
        self._real = module.set_wakeup_fd
        self._old_handlers = {s: signal.signal(s, self._count) for s in self.HANDLED} if handlers else {}
        self.read_fd = self.write_fd = None
        if prior == "socket":
            self.read_fd, self.write_fd = (end.detach() for end in socket.socketpair())
        elif prior == "pipe":
            self.read_fd, self.write_fd = os.pipe()
        if prior is not None:
            os.set_blocking(self.read_fd, False)
            os.set_blocking(self.write_fd, False)
            self._previous = signal.set_wakeup_fd(self.write_fd)
        monkeypatch.setattr(module, "set_wakeup_fd", self._spy)

    def _count(self, number, frame):
        self.handled[number] += 1

    def _send(self, number):
        signal.pthread_kill(threading.get_ident(), number)
        self.sent.append(number)

    # Signals in all: CPython writes each byte alone, and a socket pair holds
    # only about 270 such writes (the kernel accounts a whole buffer for
    # each), past which CPython's handler drops the byte and warns, whoever
    # reads the socket; a call that polls seldom must not meet that here.
    MOST = 150

    def _keep_sending(self):
        for i in range(self.MOST - len(self.sent)):
            with self.lock:
                if self.restored:
                    return
                self._send(self.more[i % len(self.more)])
            time.sleep(0.0005)

    def _spy(self, fd):
        self.calls.append(fd)
        if len(self.calls) == 1:  # the watch installs its socket
            previous = self._real(fd)
            for number in self.first:
                self._send(number)
            if self.more:
                self.sender = threading.Thread(target=self._keep_sending)
                self.sender.start()
            return previous
        with self.lock:
            self.restored = True
            return self._real(fd)

    def passed_on(self):
        """The bytes the test's own descriptor received (after the sender's end)."""
        if self.sender:
            self.sender.join()
        received = b""
        while True:
            try:
                chunk = os.read(self.read_fd, 4096)
            except BlockingIOError:
                return list(received)
            if not chunk:
                return list(received)
            received += chunk

    def close_reader(self):
        """Closes the read end: writes to the descriptor then fail."""
        os.close(self.read_fd)
        self.read_fd = None

    def close(self):
        if self.sender:
            self.sender.join()
        for number, handler in self._old_handlers.items():
            signal.signal(number, handler)
        if self.write_fd is not None:
            restored = signal.set_wakeup_fd(self._previous)
            for fd in (self.read_fd, self.write_fd):
                if fd is not None:
                    os.close(fd)
            assert restored == self.write_fd, "the watch did not put the test's wakeup descriptor back"


@pytest.fixture
def signals(monkeypatch):
    made = []

    def make(module, first, **options):
        made.append(Signals(monkeypatch, module, first, **options))
        return made[-1]

    yield make
    for s in made:
        s.close()


def _random_graph(n, seed=1):
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), 8)
    cols = (rows + rng.integers(1, n, rows.size)) % n
    g = sp.csr_matrix((rng.random(rows.size).astype(np.float32) + 0.1, (rows, cols)), shape=(n, n))
    return g.maximum(g.T).tocsr()


@pytest.fixture(scope="module")
def random_graph():
    g = _random_graph(20_000)
    return g.data, g.indices.astype(np.int32), g.indptr.astype(np.int32)


@pytest.fixture(scope="module")
def plain_file(tmp_path_factory):
    """32 MiB of random bytes, read as 2,048 chunks of 16 KiB."""
    path = tmp_path_factory.mktemp("read") / "bytes"
    content = np.random.default_rng(5).integers(0, 256, 32 << 20, np.uint8)
    content.tofile(path)
    return path, content


# Each maker returns (call, result of the call when nothing interrupts it) for
# one module's call on `threads` threads, given the modules of the level and
# the inputs (the random graph, the plain file).  Every call opens the watch
# (a one-thread concatenate_dense keeps the lock and checks signals instead;
# see the test of its own below).

def _concatenate_dense(modules, threads, inputs):
    parts = [np.full(1 << 21, i, np.int32) for i in range(8)]  # 64 MiB
    return (lambda: modules["parops"].concatenate_dense(parts, threads)), np.concatenate(parts)


def _sweep(modules, threads, inputs, iterations=False):
    graph = inputs["graph"]
    resolutions = np.array([0.2, 0.5, 1.0, 2.0], np.float32)
    n = graph[2].size - 1
    leiden = modules["leiden"]

    def call():
        labels = np.zeros((4, n), np.uint32)
        counts = np.zeros(4, np.uint32)
        if iterations:
            flags = leiden.leiden_iterations(*graph, None, None, labels, counts, np.zeros(4, np.uint8), resolutions,
                                             2, 1, 3, threads, False)
        else:
            flags = leiden.leiden_multiresolution(*graph, None, labels, counts, resolutions, 1, 3, threads)
        return flags, labels, counts

    return call, call()


def _read(modules, threads, inputs):
    import hdf5_support

    path, content = inputs["file"]
    size = 16 << 10
    out = np.zeros(content.size, np.uint8)
    chunks = [(o, size, out.ctypes.data + o) for o in range(0, content.size, size)]
    bounds = [len(chunks) * t // threads for t in range(threads + 1)]

    def call():
        out[:] = 0
        with open(path, "rb") as f:
            hdf5_support.call(modules["hdf5"], f.fileno(), chunks=chunks, boundaries=bounds, num_threads=threads)
        return out.copy()

    return call, content


CALLS = {"concatenate_dense": ("parops", _concatenate_dense),
         "leiden_multiresolution": ("leiden", _sweep),
         "leiden_iterations": ("leiden", functools.partial(_sweep, iterations=True)),
         "read_all_datasets": ("hdf5", _read)}


@pytest.fixture
def make_call(level, random_graph, plain_file):
    """make_call(name, threads): (the module of the call, the call, its result
    when nothing interrupts it)."""
    import importlib

    modules = {m: importlib.import_module(f"pelma.{level}.{m}") for m in ("parops", "leiden", "hdf5")}
    inputs = {"graph": random_graph, "file": plain_file}

    def make(name, threads):
        module, maker = CALLS[name]
        return (modules[module], *maker(modules, threads, inputs))

    return make


def _uninterrupted(call):
    """call(), failing the test if it raises KeyboardInterrupt (left to
    escape, that would end the test session)."""
    try:
        return call()
    except KeyboardInterrupt:
        pytest.fail("the call took a signal other than SIGINT for Ctrl-C")


def _same(result, expected):
    if isinstance(expected, tuple):
        assert result[0] == expected[0]
        np.testing.assert_array_equal(result[1], expected[1])
        np.testing.assert_array_equal(result[2], expected[2])
    else:
        assert result is not None, "the call took a signal other than SIGINT for Ctrl-C"
        np.testing.assert_array_equal(result, expected)


OTHER_SIGNAL_CASES = [("concatenate_dense", 2), ("concatenate_dense", 8), ("leiden_multiresolution", 1),
                      ("leiden_multiresolution", 2), ("leiden_iterations", 2), ("read_all_datasets", 1),
                      ("read_all_datasets", 4)]


@pytest.mark.parametrize("name, threads", OTHER_SIGNAL_CASES)
def test_other_signals_leave_the_call_to_its_result_and_reach_the_prior_descriptor(make_call, signals, name,
                                                                                  threads):
    """SIGUSR1 and SIGTERM with handlers of the program's own, sent while the
    watch holds the wakeup descriptor: the call returns what it returns
    without them, both handlers run (at the latest once the call is back),
    and every byte reaches the descriptor installed before the call, in the
    order the signals were sent."""
    module, call, expected = make_call(name, threads)
    s = signals(module, (signal.SIGUSR1, signal.SIGTERM))
    _same(_uninterrupted(call), expected)
    assert len(s.calls) == 2, s.calls  # installed, then restored
    assert s.handled[signal.SIGUSR1] >= 1 and s.handled[signal.SIGTERM] >= 1, s.handled
    assert s.passed_on() == s.sent, "bytes lost or reordered on their way to the prior wakeup descriptor"
    assert s.handled[signal.SIGINT] == 0


SIGINT_CASES = [("concatenate_dense", 2), ("concatenate_dense", 8)] + [
    (name, threads) for name in ("leiden_multiresolution", "leiden_iterations", "read_all_datasets")
    for threads in (1, 2, 8)]


@pytest.mark.parametrize("name, threads", SIGINT_CASES)
def test_sigint_among_other_signals_still_interrupts(make_call, signals, name, threads):
    """SIGUSR1, SIGINT, SIGTERM in that order as the watch is installed: the
    call is interrupted (concatenate_dense returns None, the others raise
    KeyboardInterrupt themselves: the program's own SIGINT handler here does
    not raise), and SIGINT's byte is passed on with the others, in order."""
    module, call, _ = make_call(name, threads)
    s = signals(module, (signal.SIGUSR1, signal.SIGINT, signal.SIGTERM), more=(signal.SIGUSR1,))
    if name == "concatenate_dense":
        assert call() is None
    else:
        with pytest.raises(KeyboardInterrupt):
            call()
    assert s.passed_on() == s.sent and s.sent[:3] == [signal.SIGUSR1, signal.SIGINT, signal.SIGTERM]
    assert all(s.handled[number] >= 1 for number in Signals.HANDLED), s.handled


@pytest.mark.parametrize("prior", ["pipe", "socket"])
def test_a_prior_descriptor_whose_reader_is_gone_is_reported_as_cpython_reports_it(make_call, signals, monkeypatch,
                                                                                  prior):
    """Writing on fails (the reader closed its end): the call is unaffected
    and the failure is reported once, as an unraisable OSError with CPython's
    own text for a failed write to the wakeup descriptor."""
    module, call, expected = make_call("leiden_multiresolution", 2)
    s = signals(module, (signal.SIGUSR1, signal.SIGTERM), prior=prior)
    s.close_reader()
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    _same(_uninterrupted(call), expected)
    s.sender.join()
    assert [(type(r.exc_value), r.exc_value.errno, r.err_msg) for r in reports] == [
        (BrokenPipeError, errno.EPIPE, "Exception ignored when trying to write to the signal wakeup fd")]
    assert s.handled[signal.SIGUSR1] >= 1 and s.handled[signal.SIGTERM] >= 1


@pytest.mark.parametrize("name", ["concatenate_dense", "leiden_multiresolution", "read_all_datasets"])
def test_an_event_loop_hears_every_signal_sent_during_a_call(make_call, signals, name):
    """An asyncio loop's add_signal_handler callback for SIGUSR1 runs once per
    signal sent while a call in the loop's thread held the wakeup descriptor
    (asyncio's handler only notes the byte; the callback needs it)."""
    module, call, expected = make_call(name, 2)
    heard = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGUSR1, heard.append, True)
        s = signals(module, (signal.SIGUSR1,), more=(signal.SIGUSR1,), prior=None, handlers=False)
        try:
            result = _uninterrupted(call)  # blocks the loop, as a long computation does
            s.sender.join()
            for _ in range(200):
                if len(heard) >= len(s.sent):
                    break
                await asyncio.sleep(0.005)
        finally:
            loop.remove_signal_handler(signal.SIGUSR1)
        return result, len(s.sent)

    result, sent = asyncio.run(main())
    _same(result, expected)
    assert sent >= 1 and len(heard) == sent


@pytest.mark.parametrize("number", [signal.SIGUSR1, signal.SIGTERM])
def test_a_handler_runs_inside_a_one_thread_copy(parops, monkeypatch, number):
    """concatenate_dense on one thread keeps the lock and checks signals after
    each 32 MiB piece: a signal that arrives as the call starts has its handler
    run inside the call, and the copy completes.  The signal is raised by C
    code called from the call's own first step (the module's `threading`
    global, read before anything else), so no Python code runs between its
    arrival and the call's own check."""
    raise_signal = getattr(ctypes.CDLL(None), "raise")
    raise_signal.argtypes = [ctypes.c_int]
    # current_thread() raises the signal; both "threads" are the int 0.
    monkeypatch.setattr(parops, "threading", types.SimpleNamespace(
        current_thread=functools.partial(raise_signal, number), main_thread=int))
    inside = []
    calling = [False]
    old = signal.signal(number, lambda *_: inside.append(calling[0]))
    try:
        parts = [np.full(1 << 23, i, np.int32) for i in range(3)]  # 96 MiB
        calling[0] = True
        out = _uninterrupted(lambda: parops.concatenate_dense(parts, 1))
        calling[0] = False
    finally:
        signal.signal(number, old)
    np.testing.assert_array_equal(out, np.concatenate(parts))
    assert inside == [True]


@pytest.fixture
def on_level(level):
    """Makes the user-facing functions run on `level` for one test."""
    import pelma

    pelma.set_level(level)
    yield level
    pelma.set_level(None)


def test_a_timer_signal_every_millisecond_leaves_the_user_functions_alone(on_level, tmp_path):
    """pelma.concatenate, pelma.leiden at four resolutions and
    pelma.read_datasets of a compressed dataset with SIGALRM and a handler
    that does nothing firing every millisecond: the results of a quiet run."""
    import h5py

    import pelma

    parts = [np.full(1 << 22, i, np.float32) for i in range(8)]  # 128 MiB
    graph = _random_graph(5_000, seed=2)
    resolutions = [0.2, 0.5, 1.0, 2.0]
    path = tmp_path / "compressed.h5"
    values = np.arange(1 << 21, dtype=np.int64) % 1000
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=values, chunks=(1 << 14,), compression="gzip")
    calls = [lambda: pelma.concatenate(parts), lambda: pelma.leiden(graph, resolutions),
             lambda: pelma.read_datasets(path, "x")["x"]]
    quiet = [call() for call in calls]
    fired = []
    old = signal.signal(signal.SIGALRM, lambda *_: fired.append(1))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            noisy = [_uninterrupted(call) for call in calls]
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, old)
    assert fired
    for got, expected in zip(noisy, quiet):
        np.testing.assert_array_equal(got, expected)
