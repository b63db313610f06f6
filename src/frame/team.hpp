/// The parallel part of a kernel call.  A kernel says its team size T and its
/// share of thread t; `run_team` owns the rest: the calling thread alone with
/// the lock held when T is at most 1, otherwise the lock released around one
/// region of exactly T shares, and the first worker failure raised after it.
/// `run_ranges` adds the first failing position over ranges that stop at one;
/// `kernel_team` hands the same team to a driver in a kernel header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <omp.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "errors.hpp"
#include "gil.hpp"

namespace pelma {

/// The first failure of a parallel region.  A failing worker takes the lock,
/// records its exception unless one is recorded already, and leaves its share;
/// the calling thread raises the recorded exception after the region.
class worker_errors {
public:
    worker_errors() = default;
    worker_errors(const worker_errors &) = delete;
    worker_errors &operator=(const worker_errors &) = delete;
    ~worker_errors() {
        if (exception_) {
            gil_acquire gil;
            Py_CLEAR(exception_);
        }
    }

    /// Records the Python exception that `set_error()` sets (called with the lock
    /// held); any thread, lock not held.
    template <class SetError>
    void record(SetError &&set_error) noexcept {
        gil_acquire gil;
        if (!exception_) {
            PyObject *previous = PyErr_GetRaisedException();
            set_error();
            exception_ = PyErr_GetRaisedException();
            PyErr_SetRaisedException(previous);
        }
        failed_.store(true, std::memory_order_relaxed);
    }

    /// Records the C++ exception being handled (std::bad_alloc becomes MemoryError).
    void record_current_exception() noexcept {
        record([] { set_from_cpp_exception(); });
    }

    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

    /// With the lock held after the region: raises the recorded exception.
    /// Returns true when there was one.
    bool raise() noexcept {
        if (!exception_) {
            if (!failed()) return false;
            PyErr_SetString(PyExc_SystemError, "a worker failed without setting an exception");
            return true;
        }
        PyErr_SetRaisedException(exception_);
        exception_ = nullptr;
        return true;
    }

private:
    PyObject *exception_ = nullptr;
    std::atomic<bool> failed_{false};
};

namespace detail {
/// share(t), share(t, errors) or share(t, w), whichever the share takes; w is
/// the number of the thread running it (see team_workers).
template <class Share>
void run_share(Share &share, unsigned t, unsigned w, worker_errors &errors) {
    if constexpr (std::is_invocable_v<Share &, unsigned, worker_errors &>)
        share(t, errors);
    else if constexpr (std::is_invocable_v<Share &, unsigned, unsigned>)
        share(t, w);
    else
        share(t);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Parallel regions after fork()
//
// The OpenMP runtime keeps the worker threads of a thread's last region parked
// for the next one.  fork() copies only the calling thread, but the child's
// runtime still believes the parked workers exist: the child's first region
// on that thread waits for them forever (a multiprocessing pool with the fork
// start method, whose parent ran a region, hangs on its first call).  A thread
// that has never started a region has no parked workers, so in a forked child
// the region is started from a new thread instead, and if no thread can be
// made the shares run one after another on the calling thread.
//
// The runtime's state belongs to the thread, not to a module: every module of
// the process uses the one OpenMP runtime, so a module first imported in the
// child, which saw no fork, would still meet the workers that another module
// parked in the parent.  The fork is therefore noted in one record per
// process, which the first module initialised puts into the interpreter's
// dictionary (a capsule under fork_record_key) and every later module looks up
// there; each module registers a fork handler that fills it.

namespace detail {
/// The last fork the process went through, as its child sees it: the child's
/// process id and the thread that called fork().  Zero until a fork.  Written
/// only by fork handlers (in the child, while it has that one thread).
struct fork_record {
    std::atomic<pid_t> child{0};
    std::atomic<pthread_t> thread{};
};

inline constexpr const char *fork_record_key = "pelma.fork_record";

/// This module's record, used when the module is the first to need one.
inline fork_record own_fork_record;
/// The process's record: own_fork_record until module initialisation finds
/// another module's.
inline fork_record *process_forks = &own_fork_record;

inline void note_fork_in_child() noexcept {
    process_forks->child.store(getpid(), std::memory_order_relaxed);
    process_forks->thread.store(pthread_self(), std::memory_order_relaxed);
}

/// True on the thread that called fork(), in the child: its runtime state may
/// name threads that the child does not have.
inline bool on_forking_thread() noexcept {
    const pid_t child = process_forks->child.load(std::memory_order_relaxed);
    return child != 0 && pthread_equal(process_forks->thread.load(std::memory_order_relaxed), pthread_self()) &&
           child == getpid();
}
}  // namespace detail

/// Joins this module to the process's fork record (see above) and registers
/// its fork handler.  Once per module, at initialisation, with the lock held;
/// returns false with an exception set on failure.
inline bool watch_forks() {
    static bool joined = false;
    if (joined) return true;
    if (PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get())) {
        PyObject *found = nullptr;
        if (PyDict_GetItemStringRef(dict, detail::fork_record_key, &found) < 0) return false;
        if (found) {
            void *record = PyCapsule_GetPointer(found, detail::fork_record_key);
            Py_DECREF(found);
            if (!record) return false;
            detail::process_forks = static_cast<detail::fork_record *>(record);
        } else {
            PyObject *capsule = PyCapsule_New(&detail::own_fork_record, detail::fork_record_key, nullptr);
            if (!capsule) return false;
            const int rc = PyDict_SetItemString(dict, detail::fork_record_key, capsule);
            Py_DECREF(capsule);
            if (rc < 0) return false;
        }
    }
    if (const int rc = pthread_atfork(nullptr, nullptr, detail::note_fork_in_child); rc != 0) {
        errno = rc;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    joined = true;
    return true;
}

/// The most threads a region asks the runtime for.  The OpenMP runtime ends
/// the process when it cannot create a thread, so a team size far beyond the
/// machine (num_threads of 100,000, say) must not reach it as a thread count.
/// Partitions follow the requested team size, and a thread takes the shares
/// of the thread numbers that were not started, so results do not change.
inline unsigned max_region_threads() {
    static const unsigned cap = std::max(64u, 4u * unsigned(std::max(1, omp_get_num_procs())));
    return cap;
}

/// The most threads that run the shares of a team of T at once: 1 when T is
/// at most 1, else min(T, max_region_threads()).  Scratch that a share needs
/// only while it runs is kept per running thread, sized by this and indexed by
/// the worker number a share `share(t, w)` receives; a huge team size then
/// costs no memory.
inline unsigned team_workers(unsigned T) { return T <= 1 ? 1u : std::min(T, max_region_threads()); }

namespace detail {
/// One region of T shares on the calling thread's team (see run_shares).
/// Share numbers are counted in 64 bits: with T near 2^32 a 32-bit count
/// would wrap past T and start over.
template <class Share>
void region(unsigned T, worker_errors &errors, Share &share) {
    omp_set_dynamic(0);
#pragma omp parallel num_threads(std::min(T, max_region_threads()))
    {
        const std::uint64_t started = std::uint64_t(omp_get_num_threads());
        const unsigned self = unsigned(omp_get_thread_num());
        try {
            for (std::uint64_t t = self; t < T; t += started) run_share(share, unsigned(t), self, errors);
        } catch (...) {
            errors.record_current_exception();
        }
    }
}

/// All T shares on the calling thread, in thread order.
template <class Share>
void shares_in_order(unsigned T, worker_errors &errors, Share &share) {
    try {
        for (unsigned t = 0; t < T; ++t) run_share(share, t, 0, errors);
    } catch (...) {
        errors.record_current_exception();
    }
}
}  // namespace detail

/// Runs `share(t)` for every t in [0, T) on a team of T threads (at most
/// max_region_threads()), then returns.  Team sizes are never adjusted by the
/// runtime; should it still start fewer threads (a thread limit), each thread
/// also takes the shares of the missing thread numbers, so no share is ever
/// skipped.  A C++ exception thrown by a
/// share is recorded in `errors` and ends that thread's work.  The caller must
/// not hold the interpreter lock.  On the forking thread of a forked child the
/// region starts from a new thread (see above).
template <class Share>
void run_shares(unsigned T, worker_errors &errors, Share &&share) {
    if (!detail::on_forking_thread()) [[likely]] {
        detail::region(T, errors, share);
        return;
    }
    std::thread starter;
    try {
        starter = std::thread([&] { detail::region(T, errors, share); });
    } catch (...) {  // no thread could be made (std::system_error, std::bad_alloc)
        detail::shares_in_order(T, errors, share);
        return;
    }
    starter.join();
}

/// How a team of one runs: on the calling thread with the lock held (short
/// work), or like any other team without the lock (long work that other Python
/// threads must not wait for, watched for Ctrl-C by an interrupt watch).
enum class team_mode { sequential_when_alone, always_release };

/// Runs the T shares of a kernel whatever the caller's lock state, recording
/// failures in `errors`: share 0 alone on the calling thread when T is at most
/// 1 (unless `mode` says otherwise), else a region of T threads, with the
/// interpreter lock released for its duration when the calling thread holds
/// it (C-level callers may not).
template <class Share>
void run_region(unsigned T, worker_errors &errors, Share &&share, team_mode mode = team_mode::sequential_when_alone) {
    if (T == 0) T = 1;
    if (T == 1 && mode == team_mode::sequential_when_alone) {
        try {
            detail::run_share(share, 0, 0, errors);
        } catch (...) {
            errors.record_current_exception();
        }
        return;
    }
    if (PyGILState_Check()) {
        gil_release nogil;
        run_shares(T, errors, share);
    } else {
        run_shares(T, errors, share);
    }
}

/// The kernel call of a Python-callable function (lock held on entry): runs
/// the T shares as `run_region` does and raises the first failure.  `share` is
/// `void(unsigned t)`, `void(unsigned t, worker_errors &)` (to record a
/// Python exception, or to see that another share failed) or
/// `void(unsigned t, unsigned w)` (w: the running thread's number, below
/// team_workers(T), for per-thread scratch).  Returns false with the
/// exception set.
template <class Share>
[[nodiscard]] bool run_team(unsigned T, Share &&share, team_mode mode = team_mode::sequential_when_alone) {
    worker_errors errors;
    run_region(T, errors, share, mode);
    return !errors.raise();
}

/// Runs `scan(begin, end)` over the ranges [bounds[t], bounds[t + 1]) of a
/// team of bounds.size() - 1 shares (as run_team does, in `mode`).  A scan
/// returns `end`, or the position of its range where it met a failure and
/// stopped.  `first` receives the smallest such position over the team, or
/// SIZE_MAX when every range was scanned to its end.  Returns false with the
/// exception set when the team failed.
template <class Scan>
[[nodiscard]] bool run_ranges(const std::vector<std::size_t> &bounds, std::size_t &first, Scan &&scan,
                              team_mode mode = team_mode::sequential_when_alone) {
    const unsigned T = unsigned(bounds.size() - 1);
    std::vector<std::size_t> found(T);
    if (!run_team(
            T, [&](unsigned t) { found[t] = scan(bounds[t], bounds[t + 1]); }, mode))
        return false;
    first = SIZE_MAX;
    for (unsigned t = 0; t < T; ++t)
        if (found[t] < bounds[t + 1]) first = std::min(first, found[t]);
    return true;
}

/// The team a driver in a kernel header runs its passes on, so the header
/// stays free of Python and of the lock: `team(T, share)` runs the T shares as
/// run_region does, recording the first failure in `errors` (raised, or sent
/// to the unraisable hook, by the module file), and is false when a share
/// failed; `team.workers(T)` is team_workers(T), for per-thread scratch.  A
/// team made with team_mode::always_release runs a team of one without the
/// lock too.
class kernel_team {
public:
    explicit kernel_team(worker_errors &errors, team_mode mode = team_mode::sequential_when_alone)
        : errors_(errors), mode_(mode) {}

    template <class Share>
    bool operator()(unsigned T, Share &&share) const {
        run_region(T, errors_, share, mode_);
        return !errors_.failed();
    }

    static unsigned workers(unsigned T) { return team_workers(T); }

private:
    worker_errors &errors_;
    team_mode mode_;
};

}  // namespace pelma
