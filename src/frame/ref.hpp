/// An owned reference to a Python object, released when it goes away.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pelma {

class py_ref {
public:
    py_ref() = default;
    /// Takes over a new reference (nullptr allowed).
    explicit py_ref(PyObject *owned) noexcept : object_(owned) {}
    py_ref(py_ref &&other) noexcept : object_(other.release()) {}
    py_ref &operator=(py_ref &&other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = other.release();
        }
        return *this;
    }
    py_ref(const py_ref &) = delete;
    py_ref &operator=(const py_ref &) = delete;
    ~py_ref() { Py_XDECREF(object_); }

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    /// Hands the reference to the caller (for example as a function's result).
    PyObject *release() noexcept {
        PyObject *out = object_;
        object_ = nullptr;
        return out;
    }

private:
    PyObject *object_ = nullptr;
};

}  // namespace pelma
