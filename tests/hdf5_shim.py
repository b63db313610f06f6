"""A tiny preloaded library that injects failures into pread and records what
the reader asks of the system, for a script run in a fresh interpreter.

It replaces pread/pread64 (on one armed descriptor: a scripted action per
call, a delay for requests of some sizes, a failure at one file offset), usleep (recorded,
never sleeps, so retry schedules cost no real time) and recv (counted).  The
script talks to it through ctypes: ``shim = hdf5_shim.load()``.
"""
import ctypes
import os
import subprocess
import sys
import textwrap

SOURCE = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define LOG 65536
static int target_fd = -1;
/* per call on the armed fd: 0 a real read, > 0 fail with that errno, < 0 a short read of -a bytes */
static int actions[LOG];
static int num_actions = 0;
static int next_call = 0;
static long delay_ns = 0;
static uint64_t delay_from = 0, delay_to = 0;  /* delayed request sizes */
static int signal_in_delay = 0;   /* SIGINT to the process halfway through each delayed read */
static uint64_t fail_offset = UINT64_MAX;
static int fail_errno = 0;
static uint64_t req_count[LOG], req_offset[LOG];
static int num_requests = 0;
static unsigned sleeps[LOG];
static int num_sleeps = 0;
static int num_recvs = 0;

void shim_arm(int fd, const int *a, int n) {
    target_fd = -1;
    for (int i = 0; i < n && i < LOG; ++i) actions[i] = a[i];
    num_actions = n;
    next_call = 0;
    num_requests = 0;
    num_sleeps = 0;
    num_recvs = 0;
    delay_ns = 0;
    signal_in_delay = 0;
    fail_offset = UINT64_MAX;
    __atomic_store_n(&target_fd, fd, __ATOMIC_SEQ_CST);
}
void shim_delay(long ns, uint64_t from, uint64_t to, int with_signal) {
    delay_ns = ns; delay_from = from; delay_to = to; signal_in_delay = with_signal;
}
void shim_fail_at(uint64_t offset, int err) { fail_errno = err; fail_offset = offset; }
int shim_requests(uint64_t *counts, uint64_t *offsets, int max) {
    int n = num_requests < max ? num_requests : max;
    for (int i = 0; i < n; ++i) { counts[i] = req_count[i]; offsets[i] = req_offset[i]; }
    return num_requests;
}
int shim_sleeps(unsigned *out, int max) {
    int n = num_sleeps < max ? num_sleeps : max;
    for (int i = 0; i < n; ++i) out[i] = sleeps[i];
    return num_sleeps;
}
int shim_recvs(void) { return num_recvs; }

static ssize_t shimmed(int fd, void *buf, size_t count, off_t offset) {
    if (fd != __atomic_load_n(&target_fd, __ATOMIC_SEQ_CST)) return syscall(SYS_pread64, fd, buf, count, offset);
    int i = __atomic_fetch_add(&num_requests, 1, __ATOMIC_SEQ_CST);
    if (i < LOG) { req_count[i] = count; req_offset[i] = (uint64_t)offset; }
    if ((uint64_t)count >= delay_from && (uint64_t)count < delay_to && delay_ns > 0) {
        long half = delay_ns / 2;
        struct timespec ts = {half / 1000000000L, half % 1000000000L};
        nanosleep(&ts, 0);
        if (signal_in_delay) kill(getpid(), SIGINT);
        nanosleep(&ts, 0);
    }
    if ((uint64_t)offset == fail_offset) { errno = fail_errno; return -1; }
    int call = __atomic_fetch_add(&next_call, 1, __ATOMIC_SEQ_CST);
    int action = call < num_actions ? actions[call] : 0;
    if (action > 0) { errno = action; return -1; }
    if (action < 0 && (size_t)(-action) < count) count = (size_t)(-action);
    return syscall(SYS_pread64, fd, buf, count, offset);
}
ssize_t pread(int fd, void *buf, size_t count, off_t offset) { return shimmed(fd, buf, count, offset); }
ssize_t pread64(int fd, void *buf, size_t count, off_t offset) { return shimmed(fd, buf, count, offset); }
int usleep(useconds_t us) {
    int i = __atomic_fetch_add(&num_sleeps, 1, __ATOMIC_SEQ_CST);
    if (i < LOG) sleeps[i] = us;
    return 0;
}
ssize_t recv(int fd, void *buf, size_t len, int flags) {
    __atomic_fetch_add(&num_recvs, 1, __ATOMIC_SEQ_CST);
    return syscall(SYS_recvfrom, fd, buf, len, flags, (void *)0, (void *)0);
}
"""


def build(directory):
    """Compiles the shim into `directory`; returns the library's path."""
    source = os.path.join(directory, "pread_shim.c")
    library = os.path.join(directory, "pread_shim.so")
    with open(source, "w") as f:
        f.write(SOURCE)
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-O1", "-shared", "-fPIC", "-o", library, source], check=True, capture_output=True)
    return library


def run(library, script, timeout=120):
    """Runs `script` in a fresh interpreter with the shim preloaded; the script
    finds the shim's path in SHIM and this helper on its path.  Libraries
    preloaded already (the sanitizer runtime, which must come first) stay
    first; their pread, if any, reaches the shim's as the next one."""
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), library]))
    env = dict(os.environ, LD_PRELOAD=preload, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    code = f"SHIM = {library!r}\n" + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code], cwd=os.path.dirname(library), env=env,
                          capture_output=True, text=True, timeout=timeout)


class Shim:
    """The preloaded library as seen from the script."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.shim_delay.argtypes = [ctypes.c_long, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int]
        self.lib.shim_fail_at.argtypes = [ctypes.c_uint64, ctypes.c_int]

    def arm(self, fd, actions=()):
        array = (ctypes.c_int * max(1, len(actions)))(*actions)
        self.lib.shim_arm(fd, array, len(actions))

    def delay(self, seconds, smallest=1, largest=2**64 - 2, signal=False):
        """Reads asking for smallest to largest bytes take `seconds` longer;
        with `signal`, SIGINT is sent to the process halfway through each."""
        self.lib.shim_delay(int(seconds * 1e9), smallest, largest + 1, int(signal))

    def fail_at(self, offset, err):
        self.lib.shim_fail_at(offset, err)

    def requests(self):
        counts = (ctypes.c_uint64 * 65536)()
        offsets = (ctypes.c_uint64 * 65536)()
        n = self.lib.shim_requests(counts, offsets, 65536)
        return [(counts[i], offsets[i]) for i in range(min(n, 65536))]

    def sleeps(self):
        out = (ctypes.c_uint * 65536)()
        n = self.lib.shim_sleeps(out, 65536)
        return list(out[: min(n, 65536)])

    def recvs(self):
        return self.lib.shim_recvs()


def load():
    import __main__

    return Shim(__main__.SHIM)


# -- used by the child scripts ------------------------------------------------


def outcome(fn):
    """"ok", or the exception fn raised as "Type: message"."""
    try:
        fn()
        return "ok"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"


class Interrupts:
    """Ctrl-C as a script sees it: a Python handler that only counts (the
    pending signal must not raise on its own) and a wakeup descriptor of the
    script's own, which a call must give back as it found it."""

    def __init__(self):
        import signal
        import socket

        self.hits = []
        signal.signal(signal.SIGINT, lambda *a: self.hits.append(1))
        self.mine_r, self.mine_w = socket.socketpair()
        self.mine_w.setblocking(False)
        signal.set_wakeup_fd(self.mine_w.fileno())
        self.fds_before = None

    def before_call(self):
        """Counts the open descriptors: finish compares with this count."""
        self.fds_before = self.count_fds()

    @staticmethod
    def count_fds():
        return len(os.listdir("/proc/self/fd"))

    @staticmethod
    def after(seconds):
        """Sends SIGINT to this process `seconds` from now."""
        import signal
        import threading
        import time

        def send():
            time.sleep(seconds)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=send).start()

    def finish(self, out):
        import signal

        out["wakeup_fd_restored"] = signal.set_wakeup_fd(-1) == self.mine_w.fileno()
        out["fds_back"] = self.count_fds() == self.fds_before
        out["handled"] = len(self.hits)
