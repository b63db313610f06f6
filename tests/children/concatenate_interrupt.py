"""Child program: the interrupt watch of concatenate_dense's copy.

    python concatenate_interrupt.py LEVEL MODE

MODE is one of
    signal-in-parallel   SIGINT's byte written to the wakeup descriptor as the
                         watch is installed; prints: result is None, calls of
                         set_wakeup_fd, the second restoring ours, ours set
                         after the call, and an unwatched copy's correctness
    off-main-thread      the parallel copy on another thread; prints the calls
                         of set_wakeup_fd and the copy's correctness
    ctrl-c-sequential    SIGINT from a timer armed inside a one-thread copy
    ctrl-c-parallel      SIGINT once the two-thread copy has written 100 MiB
The ctrl-c modes print "interrupted True" (the traceback names the call) or
"finished", then "wakeup restored True|False" (and for the parallel copy the
change in open descriptors)."""
import importlib
import os
import signal
import socket
import sys
import threading
import time
import traceback

import numpy as np

level, mode = sys.argv[1:3]
parops = importlib.import_module(f"pelma.{level}.parops")


def spied_watch():
    """Replaces the module's set_wakeup_fd by a spy that records its calls and
    writes what the C-level handler writes for SIGINT on the first; returns
    the list of calls, the real function and our wakeup socket."""
    real = parops.set_wakeup_fd
    calls = []

    def spy(fd):
        calls.append(fd)
        previous = real(fd)
        if len(calls) == 1:
            os.write(fd, bytes([signal.SIGINT]))
        return previous

    parops.set_wakeup_fd = spy
    return calls, real


def our_wakeup_socket():
    mine_r, mine_w = socket.socketpair()
    mine_w.setblocking(False)
    signal.set_wakeup_fd(mine_w.fileno())
    return mine_r, mine_w


def watched_copy(on_main):
    calls, real = spied_watch()
    mine_r, mine_w = our_wakeup_socket()
    parts = [np.full(1 << 22, i, np.int32) for i in range(16)]  # 256 MiB of output
    if on_main:
        out = parops.concatenate_dense(parts, 2)
        print(out is None, len(calls), calls[1] == mine_w.fileno(), signal.set_wakeup_fd(-1) == mine_w.fileno())
        parops.set_wakeup_fd = real
        out = parops.concatenate_dense(parts, 2)
        print(np.array_equal(out, np.concatenate(parts)))
    else:
        result = []
        t = threading.Thread(target=lambda: result.append(parops.concatenate_dense(parts, 2)))
        t.start()
        t.join()
        print(len(calls), np.array_equal(result[0], np.concatenate(parts)))


def report(call, mine_w):
    try:
        call()
        print("finished")
    except KeyboardInterrupt as e:
        names = [f.name for f in traceback.extract_tb(e.__traceback__)]
        print("interrupted", any(n.endswith("parops.concatenate_dense") for n in names))
    print("wakeup restored", signal.set_wakeup_fd(-1) == mine_w.fileno())


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def ctrl_c(parallel):
    signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored when started in the background
    mine_r, mine_w = our_wakeup_socket()
    # Inputs on the zero page (never written): only the output takes memory.
    parts = [np.zeros(1 << 27, np.uint8) for _ in range(8)]  # 1 GiB of output
    if not parallel:
        # The lock stays held throughout, so the SIGINT is sent from a timer
        # armed inside the call (through the module's `threading` global, read
        # at the start of the call); the signal check after a 32 MiB piece raises it.
        signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
        real_threading = parops.threading

        class Arming:
            def current_thread(self):
                signal.setitimer(signal.ITIMER_REAL, 0.02)
                return real_threading.current_thread()

            def main_thread(self):
                return real_threading.main_thread()

        parops.threading = Arming()
        report(lambda: parops.concatenate_dense(parts, 1), mine_w)
        return
    before = resident()

    def send():
        while resident() < before + (100 << 20):
            time.sleep(0.001)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    fds = len(os.listdir("/proc/self/fd"))
    threading.Thread(target=send).start()
    report(lambda: parops.concatenate_dense(parts, 2), mine_w)
    print("descriptors", len(os.listdir("/proc/self/fd")) - fds)


if __name__ == "__main__":
    {"signal-in-parallel": lambda: watched_copy(True), "off-main-thread": lambda: watched_copy(False),
     "ctrl-c-sequential": lambda: ctrl_c(False), "ctrl-c-parallel": lambda: ctrl_c(True)}[mode]()
