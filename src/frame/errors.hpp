/// Error reporting: the fixed message texts, out-of-line raisers and the
/// traceback entry that names the failing function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <string>

#include "numbers.hpp"

// `cold` also moves these bodies away from hot code, so call sites on the success path stay small.
// The functions still need `inline` beside it, because they are defined in a header that several
// sources may include.
#define PELMA_NOINLINE __attribute__((noinline, cold))

namespace pelma::msg {
// Variant selection.
inline constexpr const char expected_at_least[] = "Expected at least %zd argument%s, got %zd";
inline constexpr const char no_signature[] = "No matching signature found";
inline constexpr const char ambiguous[] = "Function call with ambiguous argument types";
// Argument binding.
inline constexpr const char arg_count[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char unexpected_kw[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char multiple_kw[] = "%s() got multiple values for keyword argument '%U'";
// Buffers.
inline constexpr const char wrong_ndim[] = "Buffer has wrong number of dimensions (expected %d, got %d)";
inline constexpr const char dtype_mismatch[] = "Buffer dtype mismatch, expected %s%s%s but got %s";
inline constexpr const char itemsize_mismatch[] =
    "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)";
inline constexpr const char big_endian[] = "Big-endian buffer not supported on little-endian compiler";
inline constexpr const char overlap[] = "%s overlaps %s: an output may not share memory with another array argument";
// Scalars and lists.
inline constexpr const char integer_required[] = "an integer is required";
inline constexpr const char negative_uint[] = "can't convert negative value to unsigned int";
inline constexpr const char large_uint[] = "value too large to convert to unsigned int";
inline constexpr const char large_int[] = "value too large to convert to int";
inline constexpr const char negative_ulonglong[] = "can't convert negative value to unsigned PY_LONG_LONG";
inline constexpr const char large_ulonglong[] = "value too large to convert to unsigned PY_LONG_LONG";
inline constexpr const char bad_arg_type[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char cannot_convert[] = "Cannot convert %.200s to %.200s";
// Module initialisation.
inline constexpr const char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr const char reinitialisation[] =
    "Module '%s' has already been imported. Re-initialisation is not supported.";
inline constexpr const char numpy_import[] = "numpy._core.multiarray failed to import";
inline constexpr const char not_a_type[] = "%.200s.%.200s is not a type object";
inline constexpr const char size_changed[] =
    "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd "
    "from PyObject";
inline constexpr const char missing_c_function[] = "%.200s does not export expected C %.8s %.200s";
inline constexpr const char wrong_c_signature[] =
    "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)";
// Interrupt watch: a byte it could not pass on (the text of CPython's own report).
inline constexpr const char wakeup_write[] = "Exception ignored when trying to write to the signal wakeup fd";
}  // namespace pelma::msg

namespace pelma {

/// Raises `type` with a printf-style message; always returns nullptr so that
/// callers can write `return raise(...)`.
PELMA_NOINLINE inline std::nullptr_t raise(PyObject *type, const char *format, ...) {
    // Variadic arguments are not converted to fit the format, so each must already have the exact
    // type: %zd needs a Py_ssize_t, hence the casts of num_params at the callers, and %U needs a
    // str object.
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    // nullptr_t converts to any pointer type, so select_variant can return it as a `const variant
    // *`; bool functions need a separate `false`.
    return nullptr;
}

/// Python's shortest round-trip form of a double ("1.0", "0.1", "1e-05").
inline std::string float_repr(double value) {
    char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) return "?";
    std::string out(text);
    PyMem_Free(text);
    return out;
}

/// Adds a traceback entry named `qualified_name` (module path and function) to
/// the pending exception, so a failure points at the compiled function.
PELMA_NOINLINE inline void add_traceback(const char *qualified_name, const char *filename) {
    // The pending exception is set aside first, since the object-creating calls below should not
    // run with one set. This function now owns the reference.
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = PyCode_NewEmpty(filename, qualified_name, 0);
    PyObject *globals = code ? PyDict_New() : nullptr;
    PyFrameObject *frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    if (frame) {
        // The exception goes back before PyTraceBack_Here, which extends the traceback of whatever
        // is pending. Setting it gives up the reference.
        PyErr_SetRaisedException(exc);
        PyTraceBack_Here(frame);
        exc = nullptr;
    } else {
        // A failure while building the entry is dropped, so the caller still sees the original
        // exception, just without the extra entry.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        exc = nullptr;
    }
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

/// Converts the C++ exception being handled into a Python exception.
PELMA_NOINLINE inline void set_from_cpp_exception() {
    try {
        // Rethrowing needs an active exception, so call this only from inside a catch handler, as
        // call_function does; otherwise the program terminates.
        throw;
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so it must be caught first to become a
        // MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace pelma
