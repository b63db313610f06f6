/// Arrays that parops functions read from list arguments.  The list is copied
/// before any Python code can change it, and every element is checked (rank,
/// dtype, layout, extents, memory shared with an output) before anything is
/// written.  Functions returning bool are false with the exception set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../frame/errors.hpp"
#include "../frame/function.hpp"
#include "../frame/numpy.hpp"
#include "../frame/ref.hpp"
#include "../frame/types.hpp"
#include "csr.hpp"
#include "messages.hpp"

namespace pelma::parops {

/// A private copy of the list argument `arrays` holding its own references:
/// set-up code may run Python code (warnings, attribute lookups) that changes
/// the caller's list, and the lock-free region must keep every array alive.
inline py_ref list_snapshot(PyObject *arrays) { return py_ref(PyList_GetSlice(arrays, 0, PY_SSIZE_T_MAX)); }

/// Checks that the NumPy array `array`, called `what` in messages, is a
/// C-contiguous vector of element type T in native byte order.
template <class T>
bool check_vector(PyArrayObject *array, const char *what) {
    using messages::plural;
    const int ndim = PyArray_NDIM(array);
    if (ndim != 1) return raise(PyExc_ValueError, messages::vector_ndim, what, ndim, plural(ndim)), false;
    PyArray_Descr *descr = PyArray_DESCR(array);
    const elem_info &want = info(elem_v<T>);
    if (descr->kind != char(want.kind) || std::size_t(PyDataType_ELSIZE(descr)) != want.size ||
        !PyArray_ISNOTSWAPPED(array))
        return raise(PyExc_ValueError, messages::vector_dtype, what, reinterpret_cast<PyObject *>(descr),
                     want.numpy_name),
               false;
    if (!PyArray_IS_C_CONTIGUOUS(array)) return raise(PyExc_ValueError, messages::not_contiguous, what), false;
    return true;
}

/// Checks element i of `arrays` against the first one: a C-contiguous array of
/// rank 1 or 2 whose dtype holds no Python objects, with the first one's rank,
/// dtype and column count (the output is shaped from the last one).
inline bool check_dense_part(PyArrayObject *array, PyArrayObject *first, Py_ssize_t i) {
    using messages::plural;
    const int ndim = PyArray_NDIM(array);
    PyArray_Descr *descr = PyArray_DESCR(array);
    if (ndim != 1 && ndim != 2) return raise(PyExc_ValueError, messages::dense_ndim, i, ndim, plural(ndim)), false;
    if (PyDataType_REFCHK(descr))
        return raise(PyExc_ValueError, messages::dense_objects, i, reinterpret_cast<PyObject *>(descr)), false;
    if (!PyArray_IS_C_CONTIGUOUS(array)) return raise(PyExc_ValueError, messages::dense_not_contiguous, i), false;
    if (array == first) return true;
    const int first_ndim = PyArray_NDIM(first);
    if (ndim != first_ndim)
        return raise(PyExc_ValueError, messages::dense_other_ndim, i, ndim, plural(ndim), first_ndim), false;
    if (!PyArray_EquivTypes(descr, PyArray_DESCR(first)))
        return raise(PyExc_ValueError, messages::dense_other_dtype, i, reinterpret_cast<PyObject *>(descr),
                     reinterpret_cast<PyObject *>(PyArray_DESCR(first))),
               false;
    if (ndim == 2 && PyArray_DIM(array, 1) != PyArray_DIM(first, 1))
        return raise(PyExc_ValueError, messages::dense_other_columns, i, Py_ssize_t(PyArray_DIM(array, 1)),
                     plural(std::uint64_t(PyArray_DIM(array, 1))), Py_ssize_t(PyArray_DIM(first, 1))),
               false;
    return true;
}

/// Reads element i of a row-pointer concatenation's list, `item`: a vector of
/// I whose n entries (`n`) are read from the array appended to `read` (itself,
/// or its aligned copy).  Its last entry is read by indexing (an empty part
/// raises NumPy's IndexError) and added to `total` in Python; the sum, in
/// `next_total`, must stay within the signed range of I (else OverflowError).
template <class I>
bool read_row_pointer(PyObject *item, Py_ssize_t i, unsigned long long total, unsigned long long &next_total,
                      std::uint64_t &n, std::vector<py_ref> &read) {
    constexpr bool narrow = sizeof(I) == 4;
    constexpr unsigned long long signed_max = narrow ? 0x7FFFFFFFull : 0x7FFFFFFFFFFFFFFFull;
    PyArrayObject *array = numpy::as_ndarray(item);
    if (!array) return false;
    std::string what = "arrays[" + std::to_string(i) + "]";
    if (!check_vector<I>(array, what.c_str())) return false;
    n = std::uint64_t(PyArray_DIM(array, 0));
    py_ref position(PyLong_FromLongLong((long long)n - 1));
    py_ref last_entry(position ? PyObject_GetItem(item, position.get()) : nullptr);
    py_ref running(last_entry ? PyLong_FromUnsignedLongLong(total) : nullptr);
    py_ref sum(running ? PyNumber_Add(running.get(), last_entry.get()) : nullptr);
    if (!sum || !to_unsigned(sum.get(), narrow ? 32 : 64, next_total)) return false;
    if (next_total > signed_max)
        return raise(PyExc_OverflowError, messages::row_pointer_total, with_commas(next_total).c_str(),
                     info(elem_v<I>).numpy_name, with_commas(signed_max).c_str()),
               false;
    read.push_back(numpy::aligned(array));
    return bool(read.back());
}

/// Raises the error of a row pointer of `size` entries, too short for
/// num_major rows; `owner` is "arrays[j]." for a part's, "" for the output's.
inline std::nullptr_t raise_short_indptr(const char *owner, std::size_t size, std::size_t num_major) {
    return raise(PyExc_ValueError, messages::short_indptr_for_rows, owner, with_commas(size).c_str(),
                 messages::entries(size), with_commas(num_major).c_str(), with_commas(num_major + 1).c_str());
}

/// Reads element j of a horizontal stack's list, `matrix` (an object with
/// data, indices and indptr arrays), into `part`: checks each array's type and
/// layout, that its row pointer covers num_major rows from a non-negative
/// start and that data and indices hold the positions it names, and that no
/// output shares its memory; adds its stored entries to `total`.  Elements are
/// read from aligned arrays (copies of parts that are not), kept in `keep`.
template <class I, class V, class Args>
bool read_hstack_part(const Args &a, PyObject *matrix, Py_ssize_t j, std::size_t num_major, std::vector<py_ref> &keep,
                      csr::hstack_part<I, V> &part, unsigned long long &total) {
    using messages::entries;
    using messages::integer_text;
    py_ref part_data = numpy::array_attribute(matrix, "data");
    if (!part_data) return false;
    py_ref part_indices = numpy::array_attribute(matrix, "indices");
    if (!part_indices) return false;
    py_ref part_indptr = numpy::array_attribute(matrix, "indptr");
    if (!part_indptr) return false;
    auto as_array = [](const py_ref &r) { return reinterpret_cast<PyArrayObject *>(r.get()); };
    const std::string name = "arrays[" + std::to_string(j) + "]";
    if (!check_vector<V>(as_array(part_data), (name + ".data").c_str()) ||
        !check_vector<I>(as_array(part_indices), (name + ".indices").c_str()) ||
        !check_vector<I>(as_array(part_indptr), (name + ".indptr").c_str()))
        return false;
    const std::size_t rows_given = std::size_t(PyArray_DIM(as_array(part_indptr), 0));
    if (rows_given < num_major + 1) return raise_short_indptr((name + ".").c_str(), rows_given, num_major), false;
    py_ref data_read = numpy::aligned(as_array(part_data));
    py_ref indices_read = data_read ? numpy::aligned(as_array(part_indices)) : py_ref();
    py_ref indptr_read = indices_read ? numpy::aligned(as_array(part_indptr)) : py_ref();
    if (!indptr_read) return false;
    const I *part_rows = numpy::array_data<I>(indptr_read);
    if (part_rows[0] < 0)
        return raise(PyExc_ValueError, messages::negative_first_entry, name.c_str(),
                     integer_text(part_rows[0]).c_str()),
               false;
    // Every position a row can use lies below the last entry, once the
    // counting pass has seen the row pointer never decrease.
    const I last = part_rows[num_major];
    const std::size_t stored_data = std::size_t(PyArray_DIM(as_array(part_data), 0));
    const std::size_t stored_indices = std::size_t(PyArray_DIM(as_array(part_indices), 0));
    for (auto [array, size] : {std::pair{".data", stored_data}, std::pair{".indices", stored_indices}})
        if (last > 0 && std::uint64_t(last) > size)
            return raise(PyExc_ValueError, messages::part_shorter_than_indptr, name.c_str(), array,
                         with_commas(size).c_str(), entries(size), name.c_str(), std::to_string(num_major).c_str(),
                         integer_text(last).c_str()),
                   false;
    if (last > part_rows[0]) total += std::uint64_t(last - part_rows[0]);
    // The outputs are written while the parts are read: a part inside an
    // output would read what the copy has already overwritten.
    for (auto [array, given] :
         {std::pair{".data", &part_data}, std::pair{".indices", &part_indices}, std::pair{".indptr", &part_indptr}})
        if (const char *output =
                overlapping_output(a, PyArray_DATA(as_array(*given)), std::size_t(PyArray_NBYTES(as_array(*given)))))
            return raise(PyExc_ValueError, msg::overlap, output, (name + array).c_str()), false;
    part = {numpy::array_data<V>(data_read), numpy::array_data<I>(indices_read), part_rows, I(0)};
    keep.push_back(std::move(data_read));
    keep.push_back(std::move(indices_read));
    keep.push_back(std::move(indptr_read));
    return true;
}

}  // namespace pelma::parops
