/// Argument conversion: buffers checked against an element type and rank, and
/// unsigned and signed integer scalars.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

#include "errors.hpp"
#include "types.hpp"

namespace pelma {

/// An exported buffer, released when the view goes away.
class buffer_view {
public:
    buffer_view() = default;
    buffer_view(const buffer_view &) = delete;
    buffer_view &operator=(const buffer_view &) = delete;
    ~buffer_view() { release(); }

    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    /// Exports the buffer of `obj`; false with the exporter's exception set.
    bool acquire(PyObject *obj, int flags) {
        release();
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

namespace detail {

struct format_char {
    char code;        // struct-module type character, 0 when unparseable
    bool big_endian;  // byte order prefix '>' or '!'
    bool standard;    // prefix '<', '>', '=' or '!': standard sizes
};

inline format_char parse_format(const char *format) {
    if (!format) return {'B', false, false};
    format_char out{0, false, false};
    const char *p = format;
    switch (*p) {
        case '@': ++p; break;
        case '=':
        case '<':
            out.standard = true;
            ++p;
            break;
        case '>':
        case '!':
            out.standard = out.big_endian = true;
            ++p;
            break;
        default: break;
    }
    if (p[0] && !p[1])
        out.code = p[0];
    else if (!p[0])
        out.code = 0;
    else
        out.code = p[0] == 'T' ? 'T' : '\x7f';
    return out;
}

/// Kind and size of a struct-module type character (size 0: not a number).
inline std::pair<char, std::size_t> kind_and_size(format_char f) {
    switch (f.code) {
        case '?': return {'?', 1};
        case 'c': return {'c', 1};
        case 'b': return {'i', 1};
        case 'h': return {'i', 2};
        case 'i': return {'i', 4};
        case 'l': return {'i', f.standard ? 4 : sizeof(long)};
        case 'q': return {'i', 8};
        case 'n': return {'i', sizeof(Py_ssize_t)};
        case 'B': return {'u', 1};
        case 'H': return {'u', 2};
        case 'I': return {'u', 4};
        case 'L': return {'u', f.standard ? 4 : sizeof(unsigned long)};
        case 'Q': return {'u', 8};
        case 'N': return {'u', sizeof(size_t)};
        case 'f': return {'f', 4};
        case 'd': return {'f', 8};
        default: return {0, 0};
    }
}

/// Name of the element type a format character stands for, as in messages.
inline const char *describe(char code) {
    switch (code) {
        case '?': return "'bool'";
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'n': return "'Py_ssize_t'";
        case 'N': return "'size_t'";
        case 'e': return "'half'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case 'Z': return "a complex number";
        case 'T': return "a struct";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        case 0: return "end";
        default: return "unparseable format string";
    }
}

}  // namespace detail

/// Exports `obj` as a C-contiguous array of `rank` axes and element type `type`
/// (writable when `writable`).  The exporter's own refusals propagate; then the
/// rank, the byte order and the element kind and size are checked.  Returns
/// false with an exception set.
inline bool get_typed_buffer(PyObject *obj, int rank, elem type, bool writable, buffer_view &out) {
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (!out.acquire(obj, flags)) return false;
    const Py_buffer &v = out.view();
    if (v.ndim != rank) {
        raise(PyExc_ValueError, msg::wrong_ndim, rank, v.ndim);
        out.release();
        return false;
    }
    detail::format_char f = detail::parse_format(v.format);
    if (f.big_endian) {
        raise(PyExc_ValueError, msg::big_endian);
        out.release();
        return false;
    }
    const elem_info &want = info(type);
    auto [kind, size] = detail::kind_and_size(f);
    // A 1-byte flag output takes any 1-byte element that is not a float.
    const bool kind_ok = want.kind == elem_kind::any_byte ? kind != 0 && kind != 'f' : kind == char(want.kind);
    if (!kind_ok || size != want.size) {
        raise(PyExc_ValueError, msg::dtype_mismatch, "'", want.name, "'", detail::describe(f.code));
        out.release();
        return false;
    }
    if (std::size_t(v.itemsize) != want.size) {
        raise(PyExc_ValueError, msg::itemsize_mismatch, std::size_t(v.itemsize), v.itemsize == 1 ? "" : "s", want.name,
              want.size, want.size == 1 ? "" : "s");
        out.release();
        return false;
    }
    return true;
}

/// Integer conversion of a non-int object through its __int__, as the count
/// parameters accept NumPy integers and truncate floats.
inline PyObject *as_integer(PyObject *obj) {
    if (PyLong_Check(obj)) return Py_NewRef(obj);
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) return raise(PyExc_TypeError, msg::integer_required);
    PyObject *value = nb->nb_int(obj);
    if (value && !PyLong_Check(value)) {
        Py_DECREF(value);
        return raise(PyExc_TypeError, msg::integer_required);
    }
    return value;
}

/// Unsigned integer of `bits` bits (32 or 64); false with OverflowError/TypeError.
inline bool to_unsigned(PyObject *obj, int bits, unsigned long long &out) {
    PyObject *value = as_integer(obj);
    if (!value) return false;
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (small == -1 && !overflow && PyErr_Occurred()) {
        Py_DECREF(value);
        return false;
    }
    if (overflow < 0 || (!overflow && small < 0)) {
        Py_DECREF(value);
        raise(PyExc_OverflowError, bits == 32 ? msg::negative_uint : msg::negative_ulonglong);
        return false;
    }
    unsigned long long v = (unsigned long long)small;
    if (overflow) {
        v = PyLong_AsUnsignedLongLong(value);
        if (v == (unsigned long long)-1 && PyErr_Occurred()) {
            Py_DECREF(value);
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            raise(PyExc_OverflowError, bits == 32 ? msg::large_uint : msg::large_ulonglong);
            return false;
        }
    }
    Py_DECREF(value);
    if (bits == 32 && v > 0xFFFFFFFFull) {
        raise(PyExc_OverflowError, msg::large_uint);
        return false;
    }
    out = v;
    return true;
}

/// Signed 64-bit integer; false with the interpreter's OverflowError or TypeError.
inline bool to_long_long(PyObject *obj, long long &out) {
    PyObject *value = as_integer(obj);
    if (!value) return false;
    out = PyLong_AsLongLong(value);
    Py_DECREF(value);
    return !(out == -1 && PyErr_Occurred());
}

/// Signed 32-bit integer; false with OverflowError/TypeError.
inline bool to_int(PyObject *obj, int &out) {
    PyObject *value = as_integer(obj);
    if (!value) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    Py_DECREF(value);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        raise(PyExc_OverflowError, msg::large_int);
        return false;
    }
    out = int(v);
    return true;
}

}  // namespace pelma
