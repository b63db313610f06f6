/// Python-callable functions with element-type variants: parameter
/// declarations, variant tables generated from type lists, variant selection,
/// argument binding and conversion, and the call into the kernel.
///
/// One call flows like this:
///   entry<F>            vectorcall entry point registered with the module
///   -> select_variant   the element types of the deciding arguments pick a row
///                       of F's variant table
///   -> bind_arguments   positional and keyword arguments fill the parameters
///   -> convert_all      arrays (buffers), then scalars, then lists
///   -> kernel(call&)    the variant's kernel, which decides sequential or
///                       parallel execution (team.hpp) and returns the result
/// Any failure leaves with an exception and a traceback entry naming the
/// function as "<module>.<function>".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "array.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "types.hpp"

namespace pelma {

// ---------------------------------------------------------------------------
// Parameter declarations

enum class pkind : std::uint8_t {
    input,    // array, read-only access
    output,   // array, must be writable
    count,    // unsigned 32-bit integer
    int32,    // signed 32-bit integer
    uint64,   // unsigned 64-bit integer
    real,     // any Python number, taken as a double
    truth,    // any object, taken by its truth value
    list,     // a list or None
};

struct param {
    const char *name;
    pkind kind;
    std::uint8_t rank = 0;    // arrays: 1 (vector) or 2 (matrix)
    std::int8_t slot = -1;    // arrays: index of the varying type they carry, or -1
    elem type = elem::none;   // arrays of a fixed element type
    bool is_array() const { return kind == pkind::input || kind == pkind::output; }
};

/// The varying element type number `s` of a function's variants.
struct slot {
    int index;
};
inline constexpr slot slot0{0}, slot1{1};

constexpr param input(const char *name, slot s, int rank = 1) {
    return {name, pkind::input, std::uint8_t(rank), std::int8_t(s.index), elem::none};
}
constexpr param input(const char *name, elem type, int rank = 1) {
    return {name, pkind::input, std::uint8_t(rank), -1, type};
}
constexpr param output(const char *name, slot s, int rank = 1) {
    return {name, pkind::output, std::uint8_t(rank), std::int8_t(s.index), elem::none};
}
constexpr param output(const char *name, elem type, int rank = 1) {
    return {name, pkind::output, std::uint8_t(rank), -1, type};
}
constexpr param scalar(const char *name, pkind kind) { return {name, kind}; }

// ---------------------------------------------------------------------------
// Converted arguments, as a kernel sees them

struct argument {
    buffer_view buffer;
    void *data = nullptr;
    std::size_t shape[2] = {0, 0};
    unsigned long long integer = 0;
    int signed_integer = 0;
    double real = 0.0;
    bool truth = false;
    PyObject *object = nullptr;  // list arguments (borrowed); nullptr for None
};

inline constexpr int max_params = 12;

struct function_spec;

/// Everything a kernel receives: the module, its function and the arguments.
struct call {
    PyObject *module;
    const function_spec &function;
    std::array<argument, max_params> args;

    template <class T>
    vec<T> vector(int i) const {
        return {static_cast<T *>(args[i].data), args[i].shape[0]};
    }
    template <class T>
    mat<T> matrix(int i) const {
        return {static_cast<T *>(args[i].data), args[i].shape[0], args[i].shape[1]};
    }
    unsigned count(int i) const { return unsigned(args[i].integer); }
    unsigned long long uint64(int i) const { return args[i].integer; }
    int int32(int i) const { return args[i].signed_integer; }
    double real(int i) const { return args[i].real; }
    bool truth(int i) const { return args[i].truth; }
    PyObject *list(int i) const { return args[i].object; }
};

// ---------------------------------------------------------------------------
// Variant tables

using kernel_fn = PyObject *(*)(call &);

struct variant {
    std::array<elem, 2> types;
    kernel_fn kernel;
};

namespace detail {
template <std::size_t... N>
constexpr auto concat(const std::array<variant, N> &...parts) {
    std::array<variant, (N + ... + 0)> out{};
    std::size_t k = 0;
    ((([&] {
         for (const variant &v : parts) out[k++] = v;
     })()),
     ...);
    return out;
}
template <template <class, class> class Kernel, class A, class... W>
constexpr std::array<variant, sizeof...(W)> row(type_list<W...>) {
    return {{{{elem_v<A>, elem_v<W>}, &Kernel<A, W>::run}...}};
}
}  // namespace detail

/// Variants of a kernel with one varying type, in the order of the list.
template <template <class> class Kernel, class... A>
constexpr std::array<variant, sizeof...(A)> variants_of(type_list<A...>) {
    return {{{{elem_v<A>, elem::none}, &Kernel<A>::run}...}};
}

/// Variants of a kernel with two varying types: every combination, the first
/// type varying slowest.
template <template <class, class> class Kernel, class... A, class LW>
constexpr auto variants_of(type_list<A...>, LW second) {
    return detail::concat(detail::row<Kernel, A>(second)...);
}

/// A Python-callable function: its parameters, the type list of each varying
/// type (in the order its deciding parameter is met) and its variants.
struct function_spec {
    const char *name;
    const param *params;
    int num_params;
    const variant *variants;
    int num_variants;
    std::array<const elem *, 2> slot_types{};  // candidate types of each slot, in order
    std::array<int, 2> slot_counts{};
    int num_slots = 0;
};

template <std::size_t P, std::size_t V, class... Lists>
constexpr function_spec define_function(const char *name, const std::array<param, P> &params,
                                        const std::array<variant, V> &variants, Lists...) {
    static_assert(P <= max_params);
    function_spec f{name, params.data(), int(P), variants.data(), int(V)};
    ((f.slot_types[f.num_slots] = Lists::elems, f.slot_counts[f.num_slots] = int(Lists::size), ++f.num_slots),
     ...);
    return f;
}

/// Key of a variant: its type names joined by "|" ("int|double").
inline std::string variant_key(const function_spec &f, const variant &v) {
    std::string key;
    for (int s = 0; s < f.num_slots; ++s) {
        if (s) key += "|";
        key += info(v.types[s]).name;
    }
    return key;
}

// ---------------------------------------------------------------------------
// Variant selection

/// Optional fast path for NumPy arrays: reports dtype kind, item size and
/// number of dimensions.  Set by modules that load NumPy's C interface.
inline bool (*numpy_array_probe)(PyObject *obj, char &kind, std::size_t &itemsize, int &ndim) = nullptr;

namespace detail {

inline bool name_equals(PyObject *name, const char *ascii) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, ascii) == 0;
}

/// The argument for parameter `p`, positional or keyword; nullptr if absent.
inline PyObject *find_argument(const function_spec &f, int p, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    if (nargs > p) return args[p];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (name_equals(PyTuple_GET_ITEM(kwnames, k), f.params[p].name)) return args[nargs + k];
    }
    return nullptr;
}

/// Element type of a deciding argument among `types`, or elem::none.
inline elem element_type_of(PyObject *obj, int rank, const elem *types, int count) {
    if (obj == Py_None) return types[0];
    char kind;
    std::size_t size;
    int ndim;
    if (numpy_array_probe && numpy_array_probe(obj, kind, size, ndim)) {
        for (int i = 0; i < count; ++i) {
            const elem_info &t = info(types[i]);
            if (char(t.kind) == kind && t.size == size && ndim == rank) return types[i];
        }
    }
    for (int i = 0; i < count; ++i) {
        buffer_view trial;
        if (get_typed_buffer(obj, rank, types[i], false, trial)) return types[i];
        PyErr_Clear();
    }
    return elem::none;
}

/// Picks the variant for the given arguments; nullptr with TypeError set.
inline const variant *select_variant(const function_spec &f, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
    if (f.num_slots == 0) return &f.variants[0];
    elem found[2] = {elem::none, elem::none};
    for (int s = 0; s < f.num_slots; ++s) {
        int p = 0;
        while (f.params[p].slot != s) ++p;  // the first parameter carrying slot s decides it
        PyObject *obj = find_argument(f, p, args, nargs, kwnames);
        if (!obj)
            return raise(PyExc_TypeError, msg::expected_at_least, Py_ssize_t(f.num_params),
                         f.num_params == 1 ? "" : "s", nargs);
        found[s] = element_type_of(obj, f.params[p].rank, f.slot_types[s], f.slot_counts[s]);
    }
    if (std::all_of(found, found + f.num_slots, [](elem e) { return e == elem::none; }))
        return raise(PyExc_TypeError, msg::no_signature);
    const variant *match = nullptr;
    int matches = 0;
    for (int v = 0; v < f.num_variants; ++v) {
        bool ok = true;
        for (int s = 0; s < f.num_slots; ++s)
            ok = ok && (found[s] == elem::none || found[s] == f.variants[v].types[s]);
        if (ok) {
            match = &f.variants[v];
            ++matches;
        }
    }
    if (matches == 0) return raise(PyExc_TypeError, msg::no_signature);
    if (matches > 1) return raise(PyExc_TypeError, msg::ambiguous);
    return match;
}

// ---------------------------------------------------------------------------
// Binding and conversion

PELMA_NOINLINE inline bool raise_arg_count(const function_spec &f, Py_ssize_t given) {
    raise(PyExc_TypeError, msg::arg_count, f.name, "exactly", Py_ssize_t(f.num_params),
          f.num_params == 1 ? "" : "s", given);
    return false;
}

/// Fills `values` (borrowed references) from positional and keyword arguments.
inline bool bind_arguments(const function_spec &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           PyObject **values) {
    if (nargs > f.num_params) return raise_arg_count(f, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t used = 0;
    for (int p = int(nargs); p < f.num_params; ++p) {
        values[p] = nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (name_equals(PyTuple_GET_ITEM(kwnames, k), f.params[p].name)) {
                values[p] = args[nargs + k];
                ++used;
                break;
            }
        if (!values[p]) return raise_arg_count(f, p);  // p parameters were bound before it
    }
    if (used == nkw) return true;
    // Some keyword was not consumed: it repeats a positional argument or names
    // no parameter at all.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        int p = 0;
        while (p < f.num_params && !name_equals(name, f.params[p].name)) ++p;
        if (p < nargs) {
            raise(PyExc_TypeError, msg::multiple_kw, f.name, name);
            return false;
        }
        if (p == f.num_params) {
            raise(PyExc_TypeError, msg::unexpected_kw, f.name, name);
            return false;
        }
    }
    return true;
}

inline bool convert_array(const param &p, elem type, PyObject *obj, argument &a) {
    if (obj == Py_None) return true;  // the empty array
    if (!get_typed_buffer(obj, p.rank, type, p.kind == pkind::output, a.buffer)) return false;
    const Py_buffer &v = a.buffer.view();
    a.data = v.buf;
    for (int d = 0; d < p.rank; ++d) a.shape[d] = std::size_t(v.shape[d]);
    return true;
}

inline bool convert_scalar(const param &p, PyObject *obj, argument &a) {
    switch (p.kind) {
        case pkind::count: return to_unsigned(obj, 32, a.integer);
        case pkind::uint64: return to_unsigned(obj, 64, a.integer);
        case pkind::int32: return to_int(obj, a.signed_integer);
        case pkind::real:
            a.real = PyFloat_AsDouble(obj);
            return !(a.real == -1.0 && PyErr_Occurred());
        case pkind::truth: {
            int t = PyObject_IsTrue(obj);
            a.truth = t > 0;
            return t >= 0;
        }
        default: return true;
    }
}

inline bool convert_list(const param &p, PyObject *obj, argument &a) {
    if (obj == Py_None) return true;
    if (!PyList_CheckExact(obj)) {
        raise(PyExc_TypeError, msg::bad_arg_type, p.name, "list", Py_TYPE(obj)->tp_name);
        return false;
    }
    a.object = obj;
    return true;
}

/// Converts arrays first, then scalars, then lists, each in parameter order.
inline bool convert_all(const function_spec &f, const variant &v, PyObject **values, call &c) {
    for (int i = 0; i < f.num_params; ++i) {
        const param &p = f.params[i];
        if (p.is_array() && !convert_array(p, p.slot >= 0 ? v.types[p.slot] : p.type, values[i], c.args[i]))
            return false;
    }
    for (int i = 0; i < f.num_params; ++i) {
        const param &p = f.params[i];
        if (!p.is_array() && p.kind != pkind::list && !convert_scalar(p, values[i], c.args[i])) return false;
    }
    for (int i = 0; i < f.num_params; ++i) {
        const param &p = f.params[i];
        if (p.kind == pkind::list && !convert_list(p, values[i], c.args[i])) return false;
    }
    return true;
}

PELMA_NOINLINE inline void add_function_traceback(PyObject *module, const function_spec &f) {
    PyObject *pending = PyErr_GetRaisedException();
    const char *module_name = PyModule_GetName(module);
    PyObject *file = PyModule_GetFilenameObject(module);
    const char *filename = file ? PyUnicode_AsUTF8(file) : nullptr;
    std::string qualified = std::string(module_name ? module_name : "pelma") + "." + f.name;
    std::string where = filename ? filename : "";
    Py_XDECREF(file);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    add_traceback(qualified.c_str(), where.c_str());
}

}  // namespace detail

/// Calls function `f` with vectorcall arguments: selects the variant, binds and
/// converts the arguments and runs the kernel.
inline PyObject *call_function(const function_spec &f, PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    const variant *v = detail::select_variant(f, args, nargs, kwnames);
    if (!v) return nullptr;
    PyObject *values[max_params];
    if (!detail::bind_arguments(f, args, nargs, kwnames, values)) return nullptr;
    call c{module, f, {}};
    if (!detail::convert_all(f, *v, values, c)) return nullptr;
    try {
        return v->kernel(c);
    } catch (...) {
        set_from_cpp_exception();
        return nullptr;
    }
}

/// The entry point registered for function `F`.
template <const function_spec &F>
PyObject *entry(PyObject *module, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *result = call_function(F, module, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (!result) detail::add_function_traceback(module, F);
    return result;
}

/// Method table row for function `F` with docstring `doc`.
template <const function_spec &F>
PyMethodDef method(const char *doc) {
    return {F.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace pelma
