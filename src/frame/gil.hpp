/// RAII guards for the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pelma {

/// Releases the interpreter lock for its lifetime (the calling thread must hold it).
class gil_release {
public:
    gil_release() noexcept : state_(PyEval_SaveThread()) {}
    ~gil_release() { PyEval_RestoreThread(state_); }
    gil_release(const gil_release &) = delete;
    gil_release &operator=(const gil_release &) = delete;

private:
    PyThreadState *state_;
};

/// Takes the interpreter lock for its lifetime from any thread, creating a
/// thread state for threads the interpreter has never seen (OpenMP workers).
class gil_acquire {
public:
    gil_acquire() noexcept : state_(PyGILState_Ensure()) {}
    ~gil_acquire() { PyGILState_Release(state_); }
    gil_acquire(const gil_acquire &) = delete;
    gil_acquire &operator=(const gil_acquire &) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace pelma
