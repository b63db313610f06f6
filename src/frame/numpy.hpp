/// NumPy's C interface for modules that create or inspect NumPy arrays.
/// Include from exactly one source file per module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The C API level targeted: NumPy 1.25, so NumPy 1.25 or newer (1.x or 2.x) works.
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <initializer_list>

#include "errors.hpp"
#include "function.hpp"
#include "module.hpp"
#include "ref.hpp"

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
    return type;  // new reference; the caller drops it once checked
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

/// Checks that numpy.dtype and numpy.ndarray are types of the sizes the
/// module was built for.
inline bool bind_types() {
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

/// The Python-level imports of a module that uses NumPy, in their order: the
/// globals `np` and `threading`, NumPy's C interface, then `set_wakeup_fd` and
/// `socketpair` for the interrupt watch.
inline bool import_globals(PyObject *module) {
    return import_global(module, "numpy", nullptr, "np") && import_global(module, "threading", nullptr, "threading") &&
           import_c_api() && import_global(module, "signal", "set_wakeup_fd", "set_wakeup_fd") &&
           import_global(module, "socket", "socketpair", "socketpair");
}

/// `obj` as a NumPy array (borrowed), or nullptr with TypeError "Cannot
/// convert <type> to numpy.ndarray".  For elements of list arguments.
inline PyArrayObject *as_ndarray(PyObject *obj) {
    if (PyArray_Check(obj)) return reinterpret_cast<PyArrayObject *>(obj);
    raise(PyExc_TypeError, msg::cannot_convert, Py_TYPE(obj)->tp_name, "numpy.ndarray");
    return nullptr;
}

/// Attribute `name` of `obj` as a NumPy array (new reference): the attribute's
/// own AttributeError, or the TypeError of `as_ndarray`.
inline py_ref array_attribute(PyObject *obj, const char *name) {
    py_ref value(PyObject_GetAttrString(obj, name));
    if (value && !as_ndarray(value.get())) return py_ref();
    return value;
}

/// `array` itself (a new reference) when its data starts at a multiple of its
/// item size, else a new aligned copy: kernels read whole elements, and list
/// elements (a NumPy view at a byte offset, an array rebuilt by Dask from
/// received bytes) need not be aligned.  Null with an exception set.
inline py_ref aligned(PyArrayObject *array) {
    if (PyArray_ISALIGNED(array)) return py_ref(Py_NewRef(reinterpret_cast<PyObject *>(array)));
    return py_ref(PyArray_NewCopy(array, NPY_CORDER));
}

/// A new uninitialised C-contiguous array made by the module global `np`'s
/// `empty(shape, dtype=dtype)`; `dtype` is a dtype object or a dtype name.
inline py_ref new_array(PyObject *module, PyObject *shape, PyObject *dtype) {
    PyObject *np = PyDict_GetItemString(PyModule_GetDict(module), "np");  // borrowed
    if (!np) return py_ref(raise(PyExc_NameError, "name 'np' is not defined"));
    py_ref empty(PyObject_GetAttrString(np, "empty"));
    if (!empty) return py_ref();
    py_ref kwargs(Py_BuildValue("{s:O}", "dtype", dtype));
    py_ref positional(kwargs ? PyTuple_Pack(1, shape) : nullptr);
    if (!positional) return py_ref();
    return py_ref(PyObject_Call(empty.get(), positional.get(), kwargs.get()));
}

/// A new uninitialised array of element type T and the given extents (one for
/// a vector, two for a matrix).
template <class T>
py_ref new_array(PyObject *module, std::initializer_list<std::size_t> extents) {
    py_ref shape(PyTuple_New(Py_ssize_t(extents.size())));
    if (!shape) return py_ref();
    Py_ssize_t d = 0;
    for (std::size_t e : extents) {
        PyObject *n = PyLong_FromSize_t(e);
        if (!n) return py_ref();
        PyTuple_SET_ITEM(shape.get(), d++, n);
    }
    py_ref dtype(PyUnicode_FromString(info(elem_v<T>).numpy_name));
    return dtype ? new_array(module, shape.get(), dtype.get()) : py_ref();
}

/// The data of an array made by `new_array`.
template <class T>
T *array_data(const py_ref &array) {
    return static_cast<T *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.get())));
}

}  // namespace pelma::numpy
