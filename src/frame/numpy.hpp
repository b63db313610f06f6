/// NumPy's C interface for modules that create or inspect NumPy arrays.
/// Include from exactly one source file per module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The C API level targeted: NumPy 1.25, so NumPy 1.25 or newer (1.x or 2.x) works.
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include "errors.hpp"
#include "function.hpp"

namespace pelma::numpy {

/// Binds type `name` of module `numpy`, checking that its instances are at
/// least as large as the headers we were built with say.
inline PyTypeObject *bind_type(PyObject *numpy, const char *name, Py_ssize_t expected_size) {
    PyObject *object = PyObject_GetAttrString(numpy, name);
    if (!object) return nullptr;
    if (!PyType_Check(object)) {
        Py_DECREF(object);
        return static_cast<PyTypeObject *>(raise(PyExc_TypeError, msg::not_a_type, "numpy", name));
    }
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(object);
    if (type->tp_basicsize < expected_size) {
        raise(PyExc_ValueError, msg::size_changed, "numpy", name, expected_size, type->tp_basicsize);
        Py_DECREF(object);
        return nullptr;
    }
    return type;  // new reference, kept for the life of the process
}

/// Dtype kind, item size and rank of a NumPy array (false for other objects).
inline bool probe(PyObject *obj, char &kind, std::size_t &itemsize, int &ndim) {
    if (!PyArray_Check(obj)) return false;
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(obj);
    PyArray_Descr *descr = PyArray_DESCR(array);
    kind = descr->kind;
    itemsize = std::size_t(PyDataType_ELSIZE(descr));
    ndim = PyArray_NDIM(array);
    return true;
}

/// Binds numpy.dtype and numpy.ndarray and sets the global `np`.
inline bool bind_types(PyObject *module) {
    PyObject *np = PyImport_ImportModule("numpy");
    if (!np) return false;
    PyTypeObject *dtype = bind_type(np, "dtype", sizeof(PyArray_Descr));
    PyTypeObject *ndarray = dtype ? bind_type(np, "ndarray", sizeof(PyArrayObject)) : nullptr;
    Py_XDECREF(dtype);
    Py_XDECREF(ndarray);
    Py_DECREF(np);
    return ndarray != nullptr;
}

/// Loads NumPy's C interface and enables the array fast path of variant
/// selection.
inline bool import_c_api() {
    if (PyArray_ImportNumPyAPI() < 0) {
        PyObject *cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_ImportError, msg::numpy_import);
        if (cause) {
            PyObject *exc = PyErr_GetRaisedException();
            PyException_SetCause(exc, cause);
            PyErr_SetRaisedException(exc);
        }
        return false;
    }
    numpy_array_probe = probe;
    return true;
}

}  // namespace pelma::numpy
