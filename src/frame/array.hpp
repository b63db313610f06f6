/// What a kernel sees of an array: a base address and extents.  Also the
/// 208-byte record by which C-level functions of the table receive arrays.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace pelma {

/// A vector argument; `data` is null for an empty (None) array.
template <class T>
struct vec {
    T *data = nullptr;
    std::size_t size = 0;
    T &operator[](std::size_t i) const { return data[i]; }
};

/// A C-contiguous matrix argument of `rows` rows of `cols` elements.
template <class T>
struct mat {
    T *data = nullptr;
    std::size_t rows = 0, cols = 0;
    T *row(std::size_t r) const { return data + r * cols; }
};

/// Array argument of C-level functions, passed by value: the storage owner,
/// the first element, and the extents, strides and suboffsets of up to eight
/// axes.  Callees read only `data`, `shape` and (for matrices) `strides`.
struct array_record {
    PyObject *owner;
    char *data;
    Py_ssize_t shape[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
};
static_assert(sizeof(array_record) == 208, "the array record is part of the C-level table's ABI");

template <class T>
vec<T> as_vec(const array_record &r) {
    return {reinterpret_cast<T *>(r.data), r.data ? std::size_t(r.shape[0]) : 0};
}

}  // namespace pelma
