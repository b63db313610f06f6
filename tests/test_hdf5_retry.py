"""The positioned-read engine seen from the system: retry schedules and
budgets, request sizes, polls, and Ctrl-C, shown by injecting failures into
pread with a preloaded shim (hdf5_shim.py) in a fresh interpreter."""
import json
import shutil

import numpy as np
import pytest

import hdf5_shim

pytestmark = pytest.mark.teams

MiB = 1 << 20


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    if not shutil.which("cc"):
        pytest.skip("no C compiler to build the pread shim")
    return hdf5_shim.build(str(tmp_path_factory.mktemp("shim")))


def run(shim, level, body, timeout=120):
    """Runs `body` with `hdf5`, `shim`, `support` and `out` (a dict printed as
    JSON at the end) in scope; returns `out`."""
    script = f"""
import errno, importlib, json, os
import numpy as np
import hdf5_shim, hdf5_support as support
from hdf5_shim import outcome
shim = hdf5_shim.load()
hdf5 = importlib.import_module("pelma.{level}.hdf5")
out = {{}}
""" + body + "\nprint(json.dumps(out))\n"
    result = hdf5_shim.run(shim, script, timeout)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


# Scripted actions per pread call: 0 a real read, an errno a failure, -n a short read of n bytes.
EAGAIN, EIO, EINTR, EPERM = 11, 5, 4, 1
EAGAIN_SLEEPS = [2000 + 1000 * k for k in range(50)]
EIO_SLEEPS = [20000, 40000, 80000, 160000, 320000, 640000]
SCHEDULES = [
    ("EINTR without limit or sleep", [EINTR] * 500, "ok", []),
    ("50 EAGAIN retried", [EAGAIN] * 50, "ok", EAGAIN_SLEEPS),
    ("51st EAGAIN fails", [EAGAIN] * 51, "OSError: pread() failed: Resource temporarily unavailable",
     EAGAIN_SLEEPS),
    ("6 EIO retried", [EIO] * 6, "ok", EIO_SLEEPS),
    ("7th EIO fails", [EIO] * 7, "OSError: pread() failed: Input/output error", EIO_SLEEPS),
    ("budgets cover the whole range", [EAGAIN] * 25 + [-100] + [EAGAIN] * 25 + [EIO] * 3 + [-100] + [EAGAIN],
     "OSError: pread() failed: Resource temporarily unavailable", EAGAIN_SLEEPS[:50] + EIO_SLEEPS[:3]),
    ("mixed failures", [EINTR, EAGAIN, EIO, EINTR, -7, EAGAIN, EIO], "ok",
     [2000, 20000, 3000, 40000]),
    ("other errno at once", [EPERM], "OSError: pread() failed: Operation not permitted", []),
]


@pytest.mark.parametrize("name,actions,expected,sleeps", SCHEDULES, ids=[s[0] for s in SCHEDULES])
def test_retry_schedules(shim, level, tmp_path, name, actions, expected, sleeps):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(256)) * 64)
    out = run(shim, level, f"""
fd = os.open({str(path)!r}, os.O_RDONLY)
a = np.zeros(16384, np.uint8)
shim.arm(fd, {actions!r})
out["outcome"] = outcome(lambda: support.call(hdf5, fd, fixed=[(a, 0)]))
out["sleeps"] = shim.sleeps()
out["same"] = a.tobytes() == open({str(path)!r}, "rb").read()
""")
    assert out["outcome"] == expected
    if name == "mixed failures":  # sleeps in the order they happen
        assert out["sleeps"] == [2000, 20000, 3000, 40000]
    else:
        assert sorted(out["sleeps"]) == sorted(sleeps)
    assert out["same"] == (expected == "ok")


def test_every_range_has_its_own_budget(shim, level, tmp_path):
    """Two datasets, each read after 50 EAGAIN: the second starts again at 2 ms."""
    path = tmp_path / "data.bin"
    path.write_bytes(b"z" * 4096)
    out = run(shim, level, f"""
fd = os.open({str(path)!r}, os.O_RDONLY)
a, b = np.zeros(100, np.uint8), np.zeros(100, np.uint8)
shim.arm(fd, [{EAGAIN}] * 50 + [0] + [{EAGAIN}] * 50)
out["outcome"] = outcome(lambda: support.call(hdf5, fd, fixed=[(a, 0), (b, 200)]))
out["sleeps"] = shim.sleeps()
""")
    assert out["outcome"] == "ok"
    assert out["sleeps"] == EAGAIN_SLEEPS + EAGAIN_SLEEPS


# Closing the watch empties its socket before and after restoring the wakeup
# descriptor: one recv each when nothing is waiting, beside the polls.
CLOSING_RECVS = 2


@pytest.mark.parametrize("num_threads,requests", [
    (1, [(32 * MiB, 0), (32 * MiB, 32 * MiB), (6 * MiB + 6, 64 * MiB)]),
    (2, [(32 * MiB, 0), (3 * MiB + 3, 32 * MiB), (32 * MiB, 35 * MiB + 3), (3 * MiB + 3, 67 * MiB + 3)]),
])
def test_requests_of_32_mib_each_followed_by_a_poll(shim, level, tmp_path, num_threads, requests):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(80 * MiB)
    out = run(shim, level, f"""
fd = os.open({str(path)!r}, os.O_RDONLY)
a = np.ones(70 * {MiB} + 6, np.uint8)
shim.arm(fd)
support.call(hdf5, fd, fixed=[(a, 0)], num_threads={num_threads})
out["requests"] = sorted(shim.requests(), key=lambda r: r[1])
out["recvs"] = shim.recvs()
out["zeros"] = not a.any()
""")
    assert [tuple(r) for r in out["requests"]] == requests
    # One poll follows each request; of polls made at the same moment by two
    # threads, one skips its receive (the other is receiving), so a team of
    # T makes at least one receive per T requests.
    polls = out["recvs"] - CLOSING_RECVS
    assert -(-len(requests) // num_threads) <= polls <= len(requests) and out["zeros"]
    if num_threads == 1:
        assert polls == len(requests)


def test_short_reads_ask_for_the_rest(shim, level, tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(256)) * 16)
    out = run(shim, level, f"""
fd = os.open({str(path)!r}, os.O_RDONLY)
a = np.zeros(4000, np.uint8)
shim.arm(fd, [-1000, -1, -999])
support.call(hdf5, fd, fixed=[(a, 10)])
out["requests"] = shim.requests()
out["recvs"] = shim.recvs()
out["same"] = a.tobytes() == open({str(path)!r}, "rb").read()[10:4010]
""")
    assert [tuple(r) for r in out["requests"]] == [(4000, 10), (3000, 1010), (2999, 1011), (2000, 2010)]
    assert out["recvs"] == 4 + CLOSING_RECVS and out["same"]


def test_nothing_to_read_makes_no_call(shim, level, tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"q" * 100)
    out = run(shim, level, f"""
fd = os.open({str(path)!r}, os.O_RDONLY)
a, empty = np.zeros(10, np.uint8), np.zeros(0, np.uint8)
shim.arm(fd)
support.call(hdf5, fd, fixed=[(empty, 50)], chunks=[(20, 0, a.ctypes.data)], vlen_offsets=[30], vlen_counts=[0],
             num_threads=3)
out["requests"] = shim.requests()
out["recvs"] = shim.recvs()
""")
    assert out["requests"] == [] and out["recvs"] == CLOSING_RECVS  # no poll


INTERRUPT_PRELUDE = "watch = hdf5_shim.Interrupts()\n"


@pytest.mark.parametrize("num_threads", [1, 2])
def test_ctrl_c_during_chunk_reads(shim, level, tmp_path, num_threads):
    """40 chunks that each take 50 ms (2 s in all on one thread); Ctrl-C after 0.3 s."""
    path = tmp_path / "data.bin"
    path.write_bytes(b"c" * 40 * 4096)
    out = run(shim, level, INTERRUPT_PRELUDE + f"""
fd = os.open({str(path)!r}, os.O_RDONLY)
a = np.zeros(40 * 4096, np.uint8)
shim.arm(fd)
shim.delay(0.05)
chunks = [(k * 4096, 4096, a.ctypes.data + k * 4096) for k in range(40)]
T = {num_threads}
bounds = [0] + [40 * t // T for t in range(1, T)] + [40]
watch.after(0.3)
watch.before_call()
out["outcome"] = outcome(lambda: support.call(hdf5, fd, chunks=chunks, boundaries=bounds, num_threads=T))
watch.finish(out)
out["chunks_read"] = int((a != 0).sum()) // 4096
""")
    assert out["outcome"] == "KeyboardInterrupt: "
    # Work, not time: uninterrupted, every thread reads all its chunks; a
    # reader that heard Ctrl-C only at the end of a share would read all 40.
    assert 0 < out["chunks_read"] < 40, out
    assert out["wakeup_fd_restored"] and out["fds_back"] and out["handled"] == 1


@pytest.mark.parametrize("entry", ["read_filtered_chunks", "read_plan"])
@pytest.mark.parametrize("num_threads", [1, 2])
def test_ctrl_c_during_compressed_chunk_reads(shim, level, tmp_path, num_threads, entry):
    """40 compressed chunks whose reads each take 50 ms; Ctrl-C after 0.3 s
    stops the decoding reader as it stops the plain one, and stops the whole
    read of read_plan (a team of one there: the work is small)."""
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "gzip.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=np.arange(1, 40 * 1024 + 1, dtype=np.int32), chunks=(1024,), compression="gzip")
    out = run(shim, level, INTERRUPT_PRELUDE + f"""
from pelma import h5read
plan = h5read.build_plan({str(path)!r}, ["x"], {num_threads}, level={level!r})
arguments = plan.filtered_arguments if {entry!r} == "read_filtered_chunks" else plan.pieces
destination = plan.filtered_arguments[1][0]
destination[...] = 0
shim.arm(arguments[0])
shim.delay(0.05)
watch.after(0.3)
watch.before_call()
out["outcome"] = outcome(lambda: getattr(hdf5, {entry!r})(*arguments))
watch.finish(out)
out["chunks_read"] = int((destination != 0).sum()) // 1024
plan.close()
""")
    assert out["outcome"] == "KeyboardInterrupt: "
    assert 0 < out["chunks_read"] < 40, out
    assert out["wakeup_fd_restored"] and out["fds_back"] and out["handled"] == 1


@pytest.mark.parametrize("source", ["file", "memory"])
def test_ctrl_c_in_collection_reads_wins_over_a_failure(shim, level, tmp_path, source):
    """Phase 3 on two threads: thread 1's collection read fails at once while
    thread 0 is inside a long read; Ctrl-C arrives during that read (sent by
    the shim halfway through it).  The
    call raises KeyboardInterrupt, not OSError, whether the references come
    from the file (read_all_datasets) or from memory (resolve_string_references)."""
    import hdf5_support as support

    heap = support.HeapFile(tmp_path / "heap.bin")
    slow = heap.add(support.collection([(1, b"slow")], total=8192), align=4096)
    failing = heap.add(support.collection([(1, b"fails")], total=4096), align=4096)
    table = heap.add(support.reference(slow, 1) + support.reference(failing, 1))
    heap.write()
    out = run(shim, level, INTERRUPT_PRELUDE + f"""
fd = os.open({str(heap.path)!r}, os.O_RDONLY)
shim.arm(fd)
shim.delay(0.6, 8192, 8192, signal=True)   # only the 8,192-byte collection read: Ctrl-C inside it
shim.fail_at({failing}, errno.EPERM)
watch.before_call()
if {source!r} == "file":
    read = lambda: support.call(hdf5, fd, vlen_offsets=[{table}], vlen_counts=[2], num_threads=2)
else:
    references = np.frombuffer(support.reference({slow}, 1) + support.reference({failing}, 1), np.uint8)
    read = lambda: hdf5.resolve_string_references(fd, [references], 8, 8, 2)
out["outcome"] = outcome(read)
watch.finish(out)
out["failed_read_made"] = any(offset == {failing} for _, offset in shim.requests())
""")
    assert out["failed_read_made"]
    assert out["outcome"] == "KeyboardInterrupt: "
    assert out["wakeup_fd_restored"] and out["fds_back"] and out["handled"] == 1


def test_failure_without_interrupt_restores_the_watch(shim, level, tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"f" * 8192)
    out = run(shim, level, INTERRUPT_PRELUDE + f"""
fd = os.open({str(path)!r}, os.O_RDONLY)
a = np.zeros(8192, np.uint8)
shim.arm(fd, [{EIO}] * 14)   # shared by both threads: one of them meets its 7th
watch.before_call()
out["outcome"] = outcome(lambda: support.call(hdf5, fd, fixed=[(a, 0)], num_threads=2))
watch.finish(out)
""")
    assert out["outcome"] == "OSError: pread() failed: Input/output error"
    assert out["wakeup_fd_restored"] and out["fds_back"] and out["handled"] == 0


def test_first_failing_collection_in_plan_order_at_every_team_size(shim, level, tmp_path):
    """read_plan's string phases: 262,144 strings in two collections, the
    first (in address order) failing its size read with EPERM, the second
    past the end of the file (end of file, found without a read).  Whichever
    share meets its failure first, the error is the first collection's."""
    import hdf5_support as support

    heap = support.HeapFile(tmp_path / "heap.bin")
    first = heap.add(support.collection([(1, b"first")], total=4096), align=4096)
    n = 1 << 18
    past = 1 << 30  # no file of this size: the second collection lies past its end
    references = support.reference(first, 1) * (n // 2) + support.reference(past, 1) * (n // 2)
    table = heap.add(references, align=4096)
    heap.write()
    out = run(shim, level, f"""
fd = os.open({str(heap.path)!r}, os.O_RDONLY)
shim.arm(fd)
shim.fail_at({first} + 8, errno.EPERM)
out["outcomes"] = [outcome(lambda: hdf5.read_plan(fd, [], None, None, None, None, None, None, None, None,
                                                  np.array([[{table}, {n}]], np.uint64), None,
                                                  np.array([8, 8], np.uint64), None, threads))
                   for threads in (1, 2, 3, 4, 8, 8, 8)]
""")
    assert out["outcomes"] == ["OSError: pread() failed: Operation not permitted"] * 7, out
