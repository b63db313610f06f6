/// The parops module: its Python-callable kernels, its C-level function table
/// and its initialisation.
#include "../frame/function.hpp"
#include "../frame/module.hpp"
#include "../frame/numpy.hpp"
#include "../frame/partition.hpp"
#include "../frame/team.hpp"
#include "counting.hpp"
#include "random.hpp"

namespace pelma::parops {

// ---------------------------------------------------------------------------
// Counting kernels

PELMA_NOINLINE static PyObject *raise_bad_label(std::size_t position, long long value, bool is_unsigned,
                                                std::size_t num_bins) {
    std::string shown = is_unsigned ? std::to_string((unsigned long long)value) : std::to_string(value);
    return raise(PyExc_ValueError, "arr[%zu] = %s is not a valid bin: counts has %s bins", position,
                 shown.c_str(), with_commas(num_bins).c_str());
}

/// Runs the counting and turns its outcome into the Python result.
template <class A, class W, class C>
static PyObject *run_counting(vec<const A> arr, const W *weights, vec<C> counts, unsigned num_threads) {
    worker_errors errors;
    std::size_t bad =
        counting::count_labels(arr.data, arr.size, weights, counts.data, counts.size, num_threads, errors);
    if (errors.raise()) return nullptr;
    if (bad != arr.size) return raise_bad_label(bad, (long long)arr[bad], std::is_unsigned_v<A>, counts.size);
    Py_RETURN_NONE;
}

using bin_count_fn = fn<"bin_count", varying<integer_types>,  //
                        in<"arr", slot<0>>, out<"counts", unsigned>, count<"num_threads">>;

template <class A>
struct bin_count_kernel {
    static PyObject *run(const args<bin_count_fn, A> &a) {
        return run_counting(arg<"arr">(a), static_cast<const counting::unit_weight *>(nullptr), arg<"counts">(a),
                            arg<"num_threads">(a));
    }
};

using weighted_bin_count_fn = fn<"weighted_bin_count", varying<integer_types, numeric_types>,  //
                                 in<"arr", slot<0>>, in<"weights", slot<1>>, out<"counts", slot<1>>,
                                 count<"num_threads">>;

template <class A, class W>
struct weighted_bin_count_kernel {
    static PyObject *run(const args<weighted_bin_count_fn, A, W> &a) {
        vec<const A> arr = arg<"arr">(a);
        vec<const W> weights = arg<"weights">(a);
        if (weights.size < arr.size)
            return raise(PyExc_ValueError, "weights has %s element%s but arr has %s: every label needs a weight",
                         with_commas(weights.size).c_str(), weights.size == 1 ? "" : "s",
                         with_commas(arr.size).c_str());
        return run_counting(arr, weights.data, arg<"counts">(a), arg<"num_threads">(a));
    }
};

static constexpr function_spec bin_count_spec = define<bin_count_fn, bin_count_kernel>();
static constexpr function_spec weighted_bin_count_spec = define<weighted_bin_count_fn, weighted_bin_count_kernel>();

static PyMethodDef methods[] = {
    method<bin_count_spec>("bin_count(arr, counts, num_threads)\n--\n\n"
                           "Overwrites counts[v] with the number of elements of arr equal to v."),
    method<weighted_bin_count_spec>("weighted_bin_count(arr, weights, counts, num_threads)\n--\n\n"
                                    "Overwrites counts[v] with the sum of weights[i] over the i where "
                                    "arr[i] == v."),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// C-level function table

namespace capi {

static unsigned long long srand(const unsigned long long seed) { return random::srand(seed); }
static unsigned rand(unsigned long long *state) { return random::rand(reinterpret_cast<std::uint64_t *>(state)); }
static unsigned randint(const unsigned bound, unsigned long long *state) {
    return random::randint(bound, reinterpret_cast<std::uint64_t *>(state));
}
static float random_uniform(unsigned long long *state) {
    return random::random_uniform(reinterpret_cast<std::uint64_t *>(state));
}
static float random_normal(unsigned long long *state) {
    return random::random_normal(reinterpret_cast<std::uint64_t *>(state));
}

template <class Index>
static std::pair<unsigned, unsigned> get_thread_offset(array_record indptr, const unsigned thread_index,
                                                       const unsigned num_threads) {
    vec<const Index> rows = as_vec<const Index>(indptr);
    return thread_rows(rows.data, rows.size, thread_index, num_threads);
}

template <class Index>
static void get_thread_offsets(array_record indptr, unsigned *thread_offsets, const unsigned num_threads) {
    vec<const Index> rows = as_vec<const Index>(indptr);
    thread_row_offsets(rows.data, rows.size, thread_offsets, num_threads);
}

/// bin_count for compiled callers; failures go to the unraisable-exception hook.
template <class A>
static void bin_count_nogil(array_record arr_record, array_record counts_record, unsigned num_threads) {
    vec<const A> arr = as_vec<const A>(arr_record);
    vec<unsigned> counts = as_vec<unsigned>(counts_record);
    worker_errors errors;
    std::size_t bad = arr.size;
    bool allocation_failed = false;
    try {
        bad = counting::count_labels(arr.data, arr.size, static_cast<const counting::unit_weight *>(nullptr),
                                     counts.data, counts.size, num_threads, errors);
    } catch (const std::bad_alloc &) {
        allocation_failed = true;
    }
    if (!allocation_failed && !errors.failed() && bad == arr.size) return;
    gil_acquire gil;
    if (!errors.raise()) {
        if (allocation_failed) PyErr_NoMemory();
        else raise_bad_label(bad, (long long)arr[bad], std::is_unsigned_v<A>, counts.size);
    }
    PyObject *name = PyUnicode_FromString("pelma." PELMA_LEVEL ".parops.bin_count_nogil");
    PyErr_WriteUnraisable(name);
    Py_XDECREF(name);
}

#define PELMA_FN(f) reinterpret_cast<void *>(f)
static constexpr char offset_signature[] =
    "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )";
static constexpr char bin_count_signature[] = "void (__Pyx_memviewslice, __Pyx_memviewslice, unsigned int)";
static constexpr char offsets_signature[] = "void (__Pyx_memviewslice, unsigned int *, unsigned int const )";

static const capi_entry table[] = {
    {"random_normal", PELMA_FN(random_normal), "float (unsigned PY_LONG_LONG *)"},
    {"random_uniform", PELMA_FN(random_uniform), "float (unsigned PY_LONG_LONG *)"},
    {"__pyx_fuse_0get_thread_offset", PELMA_FN(get_thread_offset<int>), offset_signature},
    {"__pyx_fuse_1get_thread_offset", PELMA_FN(get_thread_offset<long long>), offset_signature},
    {"srand", PELMA_FN(srand), "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )"},
    {"rand", PELMA_FN(rand), "unsigned int (unsigned PY_LONG_LONG *)"},
    {"randint", PELMA_FN(randint), "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)"},
    {"__pyx_fuse_0bin_count_nogil", PELMA_FN(bin_count_nogil<int>), bin_count_signature},
    {"__pyx_fuse_1bin_count_nogil", PELMA_FN(bin_count_nogil<unsigned int>), bin_count_signature},
    {"__pyx_fuse_2bin_count_nogil", PELMA_FN(bin_count_nogil<long long>), bin_count_signature},
    {"__pyx_fuse_3bin_count_nogil", PELMA_FN(bin_count_nogil<unsigned long long>), bin_count_signature},
    {"__pyx_fuse_0get_thread_offsets", PELMA_FN(get_thread_offsets<int>), offsets_signature},
    {"__pyx_fuse_1get_thread_offsets", PELMA_FN(get_thread_offsets<long long>), offsets_signature},
};
#undef PELMA_FN

}  // namespace capi

// ---------------------------------------------------------------------------
// Initialisation

static int steps(PyObject *module) {
    if (!publish_capi(module, capi::table)) return -1;
    if (!numpy::bind_types()) return -1;
    if (!import_global(module, "numpy", nullptr, "np")) return -1;
    if (!import_global(module, "threading", nullptr, "threading")) return -1;
    if (!numpy::import_c_api()) return -1;
    if (!import_global(module, "signal", "set_wakeup_fd", "set_wakeup_fd")) return -1;
    if (!import_global(module, "socket", "socketpair", "socketpair")) return -1;
    return PyModule_AddFunctions(module, methods);
}

}  // namespace pelma::parops

PELMA_MODULE(parops, pelma::parops::steps)
