/// The parallel part of a kernel call: a team of exactly T shares, run while
/// the caller has released the interpreter lock (gil.hpp), and the first
/// worker failure handed back to the caller.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <omp.h>

#include <atomic>
#include <cstdint>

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
        if (!exception_) return false;
        PyErr_SetRaisedException(exception_);
        exception_ = nullptr;
        return true;
    }

private:
    PyObject *exception_ = nullptr;
    std::atomic<bool> failed_{false};
};

/// Runs `share(t)` for every t in [0, T) on a team of T threads, then returns.
/// Team sizes are never adjusted by the runtime; should it still start fewer
/// threads (a thread limit), each thread also takes the shares of the missing
/// thread numbers, so no share is ever skipped.  A C++ exception thrown by a
/// share is recorded in `errors` and ends that thread's work.  The caller must
/// not hold the interpreter lock.
template <class Share>
void run_shares(unsigned T, worker_errors &errors, Share &&share) {
    omp_set_dynamic(0);
#pragma omp parallel num_threads(T)
    {
        const unsigned started = unsigned(omp_get_num_threads());
        try {
            for (unsigned t = unsigned(omp_get_thread_num()); t < T; t += started) share(t);
        } catch (...) {
            errors.record_current_exception();
        }
    }
}

}  // namespace pelma
