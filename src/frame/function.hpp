/// Python-callable functions with element-type variants: variant tables
/// generated from a declaration's type lists (params.hpp), variant selection,
/// argument binding and conversion, typed argument access and the call into
/// the kernel.
///
/// One call flows like this:
///   entry<F>            vectorcall entry point registered with the module
///   -> select_variant   the element types of the deciding arguments pick a row
///                       of F's variant table
///   -> bind_arguments   positional and keyword arguments fill the parameters
///   -> convert_all      arrays (buffers), then scalars, then lists
///   -> Kernel<Ts...>::run(args)  the variant's kernel reads its arguments by
///                       name (arg<"x">(a)), says its team size and share
///                       (run_team, team.hpp) and returns the result
/// Any failure leaves with an exception and a traceback entry naming the
/// function as "<module>.<function>".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "array.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "params.hpp"
#include "types.hpp"

namespace pelma {

// ---------------------------------------------------------------------------
// Converted arguments and the typed view kernels read them through

/// Everything a call hands to its kernel: the module and the converted arguments.
struct call {
    PyObject *module;
    std::array<argument, max_params> args;
};

/// The arguments of function F in its variant for slot types Ts, read by name
/// with `arg<"name">(a)`.
template <class F, class... Ts>
class args {
public:
    explicit args(call &c) : call_(c) {}
    /// The module object, for module globals (np, the watch's globals).
    PyObject *module() const { return call_.module; }
    const argument &at(int i) const { return call_.args[std::size_t(i)]; }

private:
    call &call_;
};

/// The argument of parameter `Name`, typed by its declaration and the variant:
/// vec<T>/mat<T> for arrays (const T for inputs), the C type for scalars, the
/// borrowed list (or nullptr for None) for list parameters.
template <fixed_string Name, class F, class... Ts>
auto arg(const args<F, Ts...> &a) {
    constexpr int i = F::template index_of<Name>();
    static_assert(i >= 0, "the function declares no parameter of this name");
    if constexpr (i >= 0) {
        using P = std::tuple_element_t<std::size_t(i), typename F::param_types>;
        return P::template read<Ts...>(a.at(i));
    }
}

/// The name of an output array argument whose storage shares a byte with
/// [begin, begin + bytes), or nullptr.  The frame refuses overlaps among the
/// arrays it converts; kernels that reach further arrays through list
/// arguments (or write to addresses they are given) check those with this.
template <class F, class... Ts>
const char *overlapping_output(const args<F, Ts...> &a, const void *begin, std::size_t bytes) {
    if (!begin || bytes == 0) return nullptr;
    const auto b0 = reinterpret_cast<std::uintptr_t>(begin);
    for (std::size_t i = 0; i < F::params.size(); ++i) {
        if (F::params[i].kind != pkind::output) continue;
        const argument &out = a.at(int(i));
        if (!out.data) continue;
        const Py_buffer &v = out.buffer.view();
        const auto o0 = reinterpret_cast<std::uintptr_t>(v.buf);
        if (v.len > 0 && o0 < b0 + bytes && b0 < o0 + std::uintptr_t(v.len)) return F::params[i].name;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Variant tables

using kernel_fn = PyObject *(*)(call &);

inline constexpr int max_slots = 3;

struct variant {
    std::array<elem, max_slots> types;
    kernel_fn kernel;
};

/// A Python-callable function as the runtime sees it: parameters, variants and
/// the candidate types and deciding parameter of each varying slot.
struct function_def {
    const char *name;
    const param *params;
    int num_params;
    const variant *variants;
    int num_variants;
    std::array<const elem *, max_slots> slot_types{};
    std::array<int, max_slots> slot_counts{};
    std::array<int, max_slots> slot_params{};  // the deciding parameter of each slot
    int num_slots = 0;
};

namespace detail {
template <class F, template <class...> class Kernel, class... Ts>
PyObject *invoke(call &c) {
    return Kernel<Ts...>::run(args<F, Ts...>(c));
}

/// Variants of every combination of the remaining lists after `Chosen`.
template <class F, template <class...> class Kernel, class Chosen, class... Lists>
struct product;
template <class F, template <class...> class Kernel, class... Chosen>
struct product<F, Kernel, type_list<Chosen...>> {
    static constexpr std::size_t size = 1;
    static constexpr void fill(variant *out) {
        const elem types[] = {elem_v<Chosen>..., elem::none};
        out->types.fill(elem::none);
        for (std::size_t s = 0; s < sizeof...(Chosen); ++s) out->types[s] = types[s];
        out->kernel = &invoke<F, Kernel, Chosen...>;
    }
};
template <class F, template <class...> class Kernel, class... Chosen, class... Next, class... Rest>
struct product<F, Kernel, type_list<Chosen...>, type_list<Next...>, Rest...> {
    static constexpr std::size_t size = (product<F, Kernel, type_list<Chosen..., Next>, Rest...>::size + ...);
    static constexpr void fill(variant *out) {
        ((product<F, Kernel, type_list<Chosen..., Next>, Rest...>::fill(out),
          out += product<F, Kernel, type_list<Chosen..., Next>, Rest...>::size),
         ...);
    }
};

template <class F, template <class...> class Kernel, class V>
struct variant_table;
template <class F, template <class...> class Kernel, class... Lists>
struct variant_table<F, Kernel, varying<Lists...>> {
    using all = product<F, Kernel, type_list<>, Lists...>;
    static constexpr std::array<variant, all::size> make() {
        std::array<variant, all::size> rows{};
        all::fill(rows.data());
        return rows;
    }
    static constexpr std::array<variant, all::size> rows = make();

    static constexpr function_def definition() {
        function_def f{F::name.text, F::params.data(), int(F::params.size()), rows.data(), int(rows.size())};
        ((f.slot_types[std::size_t(f.num_slots)] = Lists::elems,
          f.slot_counts[std::size_t(f.num_slots)] = int(Lists::size),
          f.slot_params[std::size_t(f.num_slots)] = F::deciding(f.num_slots), ++f.num_slots),
         ...);
        return f;
    }
};
}  // namespace detail

/// The runtime description of function F whose variants run Kernel<Ts...>::run
/// (one Ts per varying list of F; a function without varying types has a
/// kernel template with an empty or defaulted parameter list).
template <class F, template <class...> class Kernel>
constexpr function_def define() {
    static_assert(F::well_formed());
    return detail::variant_table<F, Kernel, typename F::varying_types>::definition();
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
inline PyObject *find_argument(const function_def &f, int p, PyObject *const *args, Py_ssize_t nargs,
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
inline const variant *select_variant(const function_def &f, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
    if (f.num_slots == 0) return &f.variants[0];
    elem found[max_slots] = {elem::none, elem::none, elem::none};
    for (int s = 0; s < f.num_slots; ++s) {
        const int p = f.slot_params[std::size_t(s)];  // the first parameter carrying slot s decides it
        PyObject *obj = find_argument(f, p, args, nargs, kwnames);
        if (!obj)
            return raise(PyExc_TypeError, msg::expected_at_least, Py_ssize_t(f.num_params),
                         f.num_params == 1 ? "" : "s", nargs);
        found[s] = element_type_of(obj, f.params[p].rank, f.slot_types[std::size_t(s)], f.slot_counts[std::size_t(s)]);
    }
    if (std::all_of(found, found + f.num_slots, [](elem e) { return e == elem::none; }))
        return raise(PyExc_TypeError, msg::no_signature);
    const variant *match = nullptr;
    int matches = 0;
    for (int v = 0; v < f.num_variants; ++v) {
        bool ok = true;
        for (int s = 0; s < f.num_slots; ++s)
            ok = ok && (found[s] == elem::none || found[s] == f.variants[v].types[std::size_t(s)]);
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

PELMA_NOINLINE inline bool raise_arg_count(const function_def &f, Py_ssize_t given) {
    raise(PyExc_TypeError, msg::arg_count, f.name, "exactly", Py_ssize_t(f.num_params), f.num_params == 1 ? "" : "s",
          given);
    return false;
}

/// Fills `values` (borrowed references) from positional and keyword arguments.
inline bool bind_arguments(const function_def &f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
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

/// Exports an array argument.  A buffer need not start at a multiple of its
/// element size (a NumPy view at a byte offset, an array rebuilt by Dask from
/// received bytes), but kernels read and write whole elements: such an array
/// is used through an aligned copy, which copy_back returns to an output.
inline bool convert_array(const param &p, elem type, PyObject *obj, argument &a) {
    if (obj == Py_None) return true;  // the empty array
    if (!get_typed_buffer(obj, p.rank, type, p.kind == pkind::output, a.buffer)) return false;
    const Py_buffer &v = a.buffer.view();
    a.data = v.buf;
    for (int d = 0; d < p.rank; ++d) a.shape[d] = std::size_t(v.shape[d]);
    if (v.len > 0 && reinterpret_cast<std::uintptr_t>(v.buf) % info(type).size != 0) {
        try {
            a.aligned.resize((std::size_t(v.len) + 7) / 8);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory(), false;
        }
        std::memcpy(a.aligned.data(), v.buf, std::size_t(v.len));
        a.data = a.aligned.data();
    }
    return true;
}

inline bool convert_scalar(elem type, PyObject *obj, argument &a) {
    switch (type) {
        case elem::u32: return to_unsigned(obj, 32, a.integer);
        case elem::u64: return to_unsigned(obj, 64, a.integer);
        case elem::i32: {
            int v;
            if (!to_int(obj, v)) return false;
            a.integer = (unsigned long long)(long long)v;
            return true;
        }
        case elem::i64: {
            long long v;
            if (!to_long_long(obj, v)) return false;
            a.integer = (unsigned long long)v;
            return true;
        }
        case elem::f32:
        case elem::f64: a.real = PyFloat_AsDouble(obj); return !(a.real == -1.0 && PyErr_Occurred());
        case elem::boolean: {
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

/// After the kernel: the aligned copies of outputs written back to them.
inline void copy_back(const function_def &f, call &c) {
    for (int i = 0; i < f.num_params; ++i) {
        argument &a = c.args[std::size_t(i)];
        if (f.params[i].kind != pkind::output || a.aligned.empty()) continue;
        const Py_buffer &v = a.buffer.view();
        std::memcpy(v.buf, a.aligned.data(), std::size_t(v.len));
    }
}

/// Whether the storage of two converted arrays shares a byte.  Empty arrays
/// (None, or no elements) share nothing.
inline bool storage_overlaps(const argument &a, const argument &b) {
    if (!a.data || !b.data) return false;
    const Py_buffer &x = a.buffer.view(), &y = b.buffer.view();
    if (x.len <= 0 || y.len <= 0) return false;
    const auto x0 = reinterpret_cast<std::uintptr_t>(x.buf), y0 = reinterpret_cast<std::uintptr_t>(y.buf);
    return x0 < y0 + std::uintptr_t(y.len) && y0 < x0 + std::uintptr_t(x.len);
}

/// Refuses an output whose storage overlaps another array argument: kernels
/// read their inputs while they write their outputs (and clear outputs before
/// counting into them), so an output that is also an input, or a view of one,
/// would silently give wrong results.  Arrays are C-contiguous, so each one's
/// storage is the single byte range of its buffer.  The message names the
/// later parameter of the pair first when it is an output.
PELMA_NOINLINE inline bool raise_overlap(const param &output, const param &other) {
    raise(PyExc_ValueError, msg::overlap, output.name, other.name);
    return false;
}

inline bool check_overlaps(const function_def &f, const call &c) {
    for (int i = 0; i < f.num_params; ++i) {
        const param &p = f.params[i];
        if (!p.is_array()) continue;
        for (int j = 0; j < i; ++j) {
            const param &q = f.params[j];
            if (!q.is_array() || (p.kind != pkind::output && q.kind != pkind::output)) continue;
            if (!storage_overlaps(c.args[std::size_t(i)], c.args[std::size_t(j)])) continue;
            return p.kind == pkind::output ? raise_overlap(p, q) : raise_overlap(q, p);
        }
    }
    return true;
}

/// Converts arrays first (and refuses outputs that overlap another array),
/// then scalars, then lists, each in parameter order.
inline bool convert_all(const function_def &f, const variant &v, PyObject **values, call &c) {
    auto type_of = [&](const param &p) { return p.slot >= 0 ? v.types[std::size_t(p.slot)] : p.type; };
    for (int i = 0; i < f.num_params; ++i) {
        const param &p = f.params[i];
        if (p.is_array() && !convert_array(p, type_of(p), values[i], c.args[std::size_t(i)])) return false;
    }
    if (!check_overlaps(f, c)) return false;
    for (int i = 0; i < f.num_params; ++i) {
        const param &p = f.params[i];
        if (p.kind == pkind::scalar && !convert_scalar(type_of(p), values[i], c.args[std::size_t(i)])) return false;
    }
    for (int i = 0; i < f.num_params; ++i) {
        const param &p = f.params[i];
        if (p.kind == pkind::list && !convert_list(p, values[i], c.args[std::size_t(i)])) return false;
    }
    return true;
}

PELMA_NOINLINE inline void add_function_traceback(PyObject *module, const function_def &f) {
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
inline PyObject *call_function(const function_def &f, PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    const variant *v = detail::select_variant(f, args, nargs, kwnames);
    if (!v) return nullptr;
    PyObject *values[max_params];
    if (!detail::bind_arguments(f, args, nargs, kwnames, values)) return nullptr;
    call c{module, {}};
    if (!detail::convert_all(f, *v, values, c)) return nullptr;
    PyObject *result = nullptr;
    try {
        result = v->kernel(c);
    } catch (...) {
        set_from_cpp_exception();
    }
    detail::copy_back(f, c);
    return result;
}

/// The entry point registered for function `F`.
template <const function_def &F>
PyObject *entry(PyObject *module, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *result = call_function(F, module, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (!result) detail::add_function_traceback(module, F);
    return result;
}

/// Method table row for function `F` with docstring `doc`.
template <const function_def &F>
PyMethodDef method(const char *doc) {
    return {F.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace pelma
