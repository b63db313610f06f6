/// The leiden module: Python entry points of the clustering core.
#include <atomic>
#include <cmath>
#include <utility>

#include "../frame/function.hpp"
#include "../frame/generator_capi.hpp"
#include "../frame/interrupt.hpp"
#include "../frame/module.hpp"
#include "../frame/partition.hpp"
#include "../frame/standing_team.hpp"
#include "../frame/team.hpp"
#include "core.hpp"
#include "parallel_core.hpp"
#include "symmetry.hpp"

namespace pelma::leiden {

/// The generator of parops, bound through its C-level table at import.
static random_source generator{};

/// Whether the processor has the fused multiply-add instruction (with the
/// operating system's support for the registers it uses); checked at import.
static bool processor_has_fma = false;

/// How runs evaluate the fused gains: the instruction where the processor has
/// it (chosen at import), else exact software.  Read once at the start of
/// each run; changed only by _set_fused_multiply_add.
static std::atomic<fused_path> fused_multiply_add{fused_path::software};

/// Bytes the parallel runs' per-thread dense weights may take; changed only
/// by _set_parallel_dense_budget (labels are the same whatever it is).
static std::atomic<std::uint64_t> parallel_dense_budget{par::dense_budget_bytes};

// ---------------------------------------------------------------------------
// Messages shared by the entry points

/// Raises the exception for a failed run; `suffix` is appended to ValueError
/// messages (the resolution, when several run in one call).
PELMA_NOINLINE static void raise_run_failure(const run_result &r, float resolution, std::uint32_t min_cluster_size,
                                             std::uint64_t k, const std::string &suffix) {
    const bool high_resolution = resolution > 1.0f;
    switch (r.status) {
        case outcome::every_cell_alone:
            raise(PyExc_ValueError, "every cell ended up in a cluster by itself%s%s",
                  high_resolution ? "; consider decreasing resolution" : "", suffix.c_str());
            break;
        case outcome::cannot_assign:
            raise(PyExc_ValueError,
                  "cell %llu and all of its %s nearest neighbors are in clusters smaller than min_cluster_size (%s), "
                  "so it cannot be assigned a cluster label; consider decreasing min_cluster_size%s%s",
                  (unsigned long long)r.failed_cell, with_commas(k).c_str(), with_commas(min_cluster_size).c_str(),
                  high_resolution ? " and/or resolution" : "", suffix.c_str());
            break;
        case outcome::neighbors_missing: raise(PyExc_TypeError, "'NoneType' is not iterable"); break;
        case outcome::weights_too_spread:
            raise(PyExc_ValueError,
                  "the edge weights span too wide a range for the parallel clustering, which holds them as integer "
                  "multiples of one unit (the largest weight times the number of entries below 2**61 units): a "
                  "positive weight rounds to zero; algorithm=\"sequential\" handles such graphs");
            break;
        case outcome::neighbors_too_short:
            raise(PyExc_ValueError, "neighbors has no row for cell %llu: it needs one row per cell%s",
                  (unsigned long long)r.failed_cell, suffix.c_str());
            break;
        default: break;  // interrupted: the host has set the exception already
    }
}

// ---------------------------------------------------------------------------
// leiden: one resolution on the calling thread, lock held throughout

/// Prints `line` with the built-in print() (lock held); returns the exception
/// it raised, or nullptr.
static PyObject *print_line(const std::string &line) {
    PyObject *text = PyUnicode_FromStringAndSize(line.data(), Py_ssize_t(line.size()));
    PyObject *print = text ? PyDict_GetItemString(PyEval_GetBuiltins(), "print") : nullptr;
    PyObject *result = print ? PyObject_CallOneArg(print, text) : nullptr;
    Py_XDECREF(text);
    if (result) {
        Py_DECREF(result);
        return nullptr;
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "print is not available");
    return PyErr_GetRaisedException();
}

/// Host of a single run: progress lines through print() and the interpreter's
/// own signal check.  A failing print or signal handler stops the run at the
/// next poll; its exception is what the call raises.
class calling_thread_host {
public:
    explicit calling_thread_host(bool verbose) : verbose_(verbose) {}
    ~calling_thread_host() { Py_XDECREF(error_); }

    void progress_move(std::uint64_t level, std::uint64_t num_nodes) {
        report("Leiden iteration " + with_commas(level) + ", move phase: " + with_commas(num_nodes) + " nodes");
    }
    void progress_refinement(std::uint64_t level) { report("Leiden iteration " + with_commas(level) + ", refinement"); }
    void progress_aggregation(std::uint64_t level) {
        report("Leiden iteration " + with_commas(level) + ", aggregation");
    }
    void progress_pass(std::uint64_t) {}  // one pass
    bool interrupted() {
        if (!error_ && PyErr_CheckSignals() < 0) error_ = PyErr_GetRaisedException();
        return error_ != nullptr;
    }
    /// Raises the recorded exception; false when there is none.
    bool raise_error() {
        if (!error_) return false;
        PyErr_SetRaisedException(error_);
        error_ = nullptr;
        return true;
    }

private:
    void report(const std::string &line) {
        if (verbose_ && !error_) error_ = print_line(line);
    }

    bool verbose_;
    PyObject *error_ = nullptr;
};

/// A clustering entry point's parameters: the graph and its neighbour table,
/// then `Rest`.  The index type of the graph is its one varying type.
template <fixed_string Name, class... Rest>
using clustering_fn =
    fn<Name, varying<index_types>,  //
       out<"data", float>, out<"indices", slot<0>>, out<"indptr", slot<0>>, in<"neighbors", unsigned, 2>, Rest...>;

/// Checks the graph arrays; raises ValueError naming the first problem.
template <class Index, class Args>
static bool check_graph(const graph_view<Index> &graph, const Args &a, std::size_t output_cells) {
    std::string problem = validate_graph(graph, arg<"data">(a).size, arg<"indices">(a).size, output_cells, float_repr);
    if (problem.empty()) return true;
    raise(PyExc_ValueError, "%s", problem.c_str());
    return false;
}

template <class Index, class Args>
static graph_view<Index> graph_of(const Args &a) {
    vec<Index> indptr = arg<"indptr">(a);
    return {arg<"data">(a).data, arg<"indices">(a).data, indptr.data, std::uint64_t(indptr.size) - 1};
}

template <class Args>
static neighbor_table neighbors_of(const Args &a) {
    mat<const std::uint32_t> nb = arg<"neighbors">(a);
    return {nb.data, nb.rows, nb.cols};
}

using leiden_fn = clustering_fn<"leiden", out<"final_communities", unsigned>, scalar<"resolution", double>,
                                count<"min_cluster_size">, scalar<"seed", unsigned long long>, scalar<"verbose", bool>>;

template <class Index>
struct leiden_kernel {
    static PyObject *run(const args<leiden_fn, Index> &a) {
        const graph_view<Index> graph = graph_of<Index>(a);
        vec<std::uint32_t> final_communities = arg<"final_communities">(a);
        if (!check_graph(graph, a, final_communities.size)) return nullptr;
        const float resolution = float(arg<"resolution">(a));
        const std::uint32_t min_cluster_size = arg<"min_cluster_size">(a);
        const neighbor_table neighbors = neighbors_of(a);
        int too_large = 0, self_neighbors = 0;
        calling_thread_host host(arg<"verbose">(a));
        const run_result r =
            cluster(graph, resolution, min_cluster_size, arg<"seed">(a), neighbors, final_communities.data, &too_large,
                    &self_neighbors, generator, host, fused_multiply_add.load(std::memory_order_relaxed));
        if (host.raise_error()) return nullptr;
        if (r.status != outcome::ok) {
            raise_run_failure(r, resolution, min_cluster_size, neighbors.k, "");
            return nullptr;
        }
        return Py_BuildValue("(kOO)", (unsigned long)r.num_final_communities, too_large ? Py_True : Py_False,
                             self_neighbors ? Py_True : Py_False);
    }
};

static constexpr function_def leiden_def = define<leiden_fn, leiden_kernel>();

// ---------------------------------------------------------------------------
// leiden_multiresolution: one run per resolution on a team, lock released

/// Host of one run among many, lock not held: polls the interrupt watch.
/// With a `prefix` (leiden_iterations with verbose), prints the progress lines
/// of leiden, each behind the prefix and the pass number, taking the lock for
/// each line; a failing print stops the run at the next poll and its
/// exception is what the call raises.
class team_host {
public:
    explicit team_host(interrupt_watch &watch, const std::string *prefix = nullptr)
        : watch_(watch), prefix_(prefix) {}
    ~team_host() {
        if (error_) {
            gil_acquire gil;
            Py_DECREF(error_);
        }
    }
    team_host(const team_host &) = delete;
    team_host &operator=(const team_host &) = delete;

    void progress_pass(std::uint64_t pass) { pass_ = pass; }
    void progress_move(std::uint64_t level, std::uint64_t num_nodes) {
        report("Leiden iteration " + with_commas(level) + ", move phase: " + with_commas(num_nodes) + " nodes");
    }
    void progress_refinement(std::uint64_t level) { report("Leiden iteration " + with_commas(level) + ", refinement"); }
    void progress_aggregation(std::uint64_t level) {
        report("Leiden iteration " + with_commas(level) + ", aggregation");
    }
    bool interrupted() { return error_ != nullptr || watch_.poll(); }
    bool failed() const { return error_ != nullptr; }
    /// The exception of the failed print (lock held by the caller).
    PyObject *take_error() { return std::exchange(error_, nullptr); }

private:
    void report(const std::string &line) {
        if (!prefix_ || error_) return;
        gil_acquire gil;
        error_ = print_line(*prefix_ + "pass " + with_commas(pass_) + ", " + line);
    }

    interrupt_watch &watch_;
    const std::string *prefix_;
    std::uint64_t pass_ = 1;
    PyObject *error_ = nullptr;
};

using leiden_multiresolution_fn =
    clustering_fn<"leiden_multiresolution", out<"final_communities", unsigned, 2>,
                  out<"num_final_communities", unsigned>, in<"resolutions", float>, count<"min_cluster_size">,
                  scalar<"seed", unsigned long long>, count<"num_threads">>;

/// Per-resolution outputs of a sweep beyond the labels.
struct sweep_outputs {
    vec<std::uint32_t> num_final;
    vec<std::uint8_t> singletons;  // empty: every cell alone is an error
    bool verbose = false;          // progress lines (leiden_iterations)
};

/// Runs every resolution on a team without the lock, watched for Ctrl-C, with
/// the same plan (`plan.label_singletons` set when `out.singletons` is given),
/// each by the sequential core on one thread.  Returns (too_large,
/// self_neighbors), or nullptr with the first failure.
template <class Index, class Args>
static PyObject *run_sweep(const Args &a, interrupt_watch &watch, mat<std::uint32_t> final_communities,
                           vec<const float> resolutions, const sweep_outputs &out, run_plan plan) {
    const graph_view<Index> graph = graph_of<Index>(a);
    const std::size_t R = resolutions.size;
    const std::uint32_t min_cluster_size = arg<"min_cluster_size">(a);
    const std::uint64_t seed = arg<"seed">(a);
    const neighbor_table neighbors = neighbors_of(a);
    const unsigned T = unsigned(std::max<std::uint64_t>(1, std::min<std::uint64_t>(arg<"num_threads">(a), R)));
    int too_large = 0, self_neighbors = 0;
    const fused_path path = fused_multiply_add.load(std::memory_order_relaxed);
    plan.label_singletons = out.singletons.data != nullptr;

    if (!watch.open()) return nullptr;
    // Resolution r runs on the thread whose block of the equal split holds
    // it; a failure anywhere makes the runs not yet started skip.
    auto share = [&](unsigned t, worker_errors &errors) {
        for (std::size_t r = equal_split(t, R, T); r < equal_split(t + 1, R, T); ++r) {
            if (errors.failed()) return;
            const float resolution = resolutions[r];
            // "Resolution 0.5, " before the pass when several run at once
            // (the float's repr is Python's: it needs the lock).
            std::string prefix;
            if (out.verbose && R > 1) {
                gil_acquire gil;
                prefix = "Resolution " + float_repr(resolution) + ", ";
            }
            team_host host(watch, out.verbose ? &prefix : nullptr);
            const run_result result = cluster(graph, resolution, min_cluster_size, seed, neighbors,
                                              final_communities.row(r), &too_large, &self_neighbors, generator, host,
                                              path, plan);
            if (errors.failed()) return;
            if (host.failed()) {
                // A print failed (runs too small to reach a poll end normally).
                errors.record([&] { PyErr_SetRaisedException(host.take_error()); });
            } else if (result.status == outcome::ok) {
                out.num_final[r] = result.num_final_communities;
                if (plan.label_singletons) out.singletons[r] = result.singletons;
            } else if (result.status == outcome::interrupted) {
                errors.record([] { PyErr_SetNone(PyExc_KeyboardInterrupt); });
            } else {
                errors.record([&] {
                    raise_run_failure(result, resolution, min_cluster_size, neighbors.k,
                                      " (resolution = " + float_repr(resolution) + ")");
                });
            }
        }
    };
    // Even a team of one runs without the lock, watched for Ctrl-C.
    if (R > 0 && !run_team(T, share, team_mode::always_release))
        return nullptr;  // the watch closes on the way out, keeping the error
    if (!watch.close()) return nullptr;
    return Py_BuildValue("(OO)", too_large ? Py_True : Py_False, self_neighbors ? Py_True : Py_False);
}

template <class Index>
struct leiden_multiresolution_kernel {
    static PyObject *run(const args<leiden_multiresolution_fn, Index> &a) {
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;
        const graph_view<Index> graph = graph_of<Index>(a);
        mat<std::uint32_t> final_communities = arg<"final_communities">(a);
        vec<std::uint32_t> num_final = arg<"num_final_communities">(a);
        vec<const float> resolutions = arg<"resolutions">(a);
        const std::size_t R = resolutions.size;
        if (R > 0 && !check_graph(graph, a, final_communities.cols)) return nullptr;
        if (final_communities.rows < R || num_final.size < R)
            return raise(PyExc_ValueError,
                         "final_communities has %zu rows and num_final_communities %zu entries, but there are %zu "
                         "resolutions",
                         final_communities.rows, num_final.size, R);
        return run_sweep<Index>(a, watch, final_communities, resolutions, {num_final, {}}, {});
    }
};

static constexpr function_def leiden_multiresolution_def =
    define<leiden_multiresolution_fn, leiden_multiresolution_kernel>();

// ---------------------------------------------------------------------------
// leiden_iterations: passes from a partition, repeated; every cell alone is a
// status, not an error

using leiden_iterations_fn =
    clustering_fn<"leiden_iterations", in<"initial_membership", unsigned>, out<"final_communities", unsigned, 2>,
                  out<"num_final_communities", unsigned>, flags<"singletons">, in<"resolutions", float>,
                  scalar<"n_iterations", long long>, count<"min_cluster_size">, scalar<"seed", unsigned long long>,
                  count<"num_threads">, scalar<"verbose", bool>>;

/// Checks the arguments leiden_iterations and leiden_parallel share; raises
/// ValueError naming the first problem.
template <class Index, class Args>
static bool check_passes(const Args &a) {
    const graph_view<Index> graph = graph_of<Index>(a);
    vec<const std::uint32_t> membership = arg<"initial_membership">(a);
    mat<std::uint32_t> final_communities = arg<"final_communities">(a);
    vec<std::uint32_t> num_final = arg<"num_final_communities">(a);
    vec<std::uint8_t> singletons = arg<"singletons">(a);
    const std::size_t R = arg<"resolutions">(a).size;
    const long long n_iterations = arg<"n_iterations">(a);
    if (n_iterations == 0 || n_iterations < -1)
        return raise(PyExc_ValueError,
                     "n_iterations must be -1 (until the passes settle) or at least 1, "
                     "got %lld",
                     n_iterations),
               false;
    if (R > 0 && !check_graph(graph, a, final_communities.cols)) return false;
    if (final_communities.rows < R || num_final.size < R || singletons.size < R)
        return raise(PyExc_ValueError,
                     "final_communities has %zu rows, num_final_communities %zu entries and singletons %zu, but "
                     "there are %zu resolutions",
                     final_communities.rows, num_final.size, singletons.size, R),
               false;
    if (membership.data) {
        if (membership.size != graph.num_cells)
            return raise(PyExc_ValueError, "initial_membership has %zu entries, but the graph has %llu cells",
                         membership.size, (unsigned long long)graph.num_cells),
                   false;
        for (std::size_t x = 0; x < membership.size; ++x)
            if (membership[x] >= graph.num_cells)
                return raise(PyExc_ValueError, "initial_membership[%zu] = %u is not below the number of cells (%llu)",
                             x, membership[x], (unsigned long long)graph.num_cells),
                       false;
    }
    return true;
}

template <class Index>
struct leiden_iterations_kernel {
    static PyObject *run(const args<leiden_iterations_fn, Index> &a) {
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;
        if (!check_passes<Index>(a)) return nullptr;
        run_plan plan;
        plan.membership = arg<"initial_membership">(a).data;
        plan.passes = arg<"n_iterations">(a);
        plan.input_loops = true;
        return run_sweep<Index>(a, watch, arg<"final_communities">(a), arg<"resolutions">(a),
                                {arg<"num_final_communities">(a), arg<"singletons">(a), arg<"verbose">(a)}, plan);
    }
};

static constexpr function_def leiden_iterations_def = define<leiden_iterations_fn, leiden_iterations_kernel>();

// ---------------------------------------------------------------------------
// leiden_parallel: leiden_iterations with the resolutions side by side on one
// team, labels the same for every team size

using leiden_parallel_fn =
    clustering_fn<"leiden_parallel", in<"initial_membership", unsigned>, out<"final_communities", unsigned, 2>,
                  out<"num_final_communities", unsigned>, flags<"singletons">, in<"resolutions", float>,
                  scalar<"n_iterations", long long>, count<"min_cluster_size">, scalar<"seed", unsigned long long>,
                  count<"num_threads">, scalar<"verbose", bool>>;

/// Groups of the team for R resolutions on T threads: one per resolution,
/// at most one per thread.  Every thread of the region serves every group's
/// steps, so the groups only say how many resolutions run at once; the more,
/// the fewer threads each step is shared among, and the parallel core spends
/// less per resolution on a few threads than on many (8 resolutions on 15
/// threads: benchmarks/RESULTS.md).
static unsigned sweep_groups(std::size_t R, unsigned T) {
    return unsigned(std::clamp<std::uint64_t>(R, 1, std::max(T, 1u)));
}

template <class Index>
struct leiden_parallel_kernel {
    static PyObject *run(const args<leiden_parallel_fn, Index> &a) {
        interrupt_watch watch;
        if (!watch.begin(PyModule_GetDict(a.module()))) return nullptr;
        if (!check_passes<Index>(a)) return nullptr;
        const graph_view<Index> graph = graph_of<Index>(a);
        mat<std::uint32_t> final_communities = arg<"final_communities">(a);
        vec<std::uint32_t> num_final = arg<"num_final_communities">(a);
        vec<std::uint8_t> singletons = arg<"singletons">(a);
        vec<const float> resolutions = arg<"resolutions">(a);
        const std::uint32_t min_cluster_size = arg<"min_cluster_size">(a);
        const neighbor_table neighbors = neighbors_of(a);
        const bool verbose = arg<"verbose">(a);
        const unsigned threads =
            unsigned(std::clamp<std::uint64_t>(arg<"num_threads">(a), 1, std::numeric_limits<unsigned>::max()));
        run_plan plan;
        plan.membership = arg<"initial_membership">(a).data;
        plan.passes = arg<"n_iterations">(a);
        const std::size_t R = resolutions.size;
        int too_large = 0, self_neighbors = 0;
        if (R == 0) return Py_BuildValue("(OO)", Py_False, Py_False);
        if (!watch.open()) return nullptr;
        // The resolutions side by side, each run by a driver thread whose
        // steps every thread of the region serves; a driver that finishes a
        // resolution takes the next one not yet taken, and once none is left
        // serves the others' steps.  Each run's per-thread scratch covers the
        // region's threads; the dense weights' budget is shared among the runs
        // at once.  Labels are the same for any grouping.
        const unsigned groups = sweep_groups(R, threads);
        std::atomic<std::size_t> next{0};
        worker_errors errors;
        auto driver = [&](standing_team &team, unsigned) {
            for (;;) {
                const std::size_t r = next.fetch_add(1, std::memory_order_relaxed);
                if (r >= R || errors.failed()) return;
                const float resolution = resolutions[r];
                std::string prefix;
                if (verbose && R > 1) {
                    gil_acquire gil;
                    prefix = "Resolution " + float_repr(resolution) + ", ";
                }
                team_host host(watch, verbose ? &prefix : nullptr);
                bool failed = false;
                run_result result{};
                try {
                    result = par::cluster_parallel(graph, resolution, min_cluster_size, arg<"seed">(a), neighbors,
                                                   final_communities.row(r), &too_large, &self_neighbors, generator,
                                                   host, team, threads, plan, &failed,
                                                   parallel_dense_budget.load(std::memory_order_relaxed) / groups);
                } catch (const std::bad_alloc &) {
                    errors.record([] { PyErr_NoMemory(); });
                    return;
                }
                if (host.failed()) {
                    errors.record([&] { PyErr_SetRaisedException(host.take_error()); });
                    return;
                }
                if (errors.failed()) return;
                if (result.status == outcome::interrupted) {
                    errors.record([] { PyErr_SetNone(PyExc_KeyboardInterrupt); });
                    return;
                }
                if (result.status != outcome::ok) {
                    errors.record([&] {
                        raise_run_failure(result, resolution, min_cluster_size, neighbors.k,
                                          R > 1 ? " (resolution = " + float_repr(resolution) + ")" : "");
                    });
                    return;
                }
                num_final[r] = result.num_final_communities;
                singletons[r] = result.singletons;
            }
        };
        try {
            // One region for the whole call, the lock released once.
            run_standing_groups(threads, groups, errors, driver);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
        if (errors.raise()) return nullptr;  // the watch closes on the way out, keeping the error
        if (!watch.close()) return nullptr;
        return Py_BuildValue("(OO)", too_large ? Py_True : Py_False, self_neighbors ? Py_True : Py_False);
    }
};

static constexpr function_def leiden_parallel_def = define<leiden_parallel_fn, leiden_parallel_kernel>();

// ---------------------------------------------------------------------------
// first_asymmetric_entry: the user API's symmetry check, without a transposed
// copy

using first_asymmetric_entry_fn = fn<"first_asymmetric_entry", varying<index_types>, in<"data", float>,
                                     in<"indices", slot<0>>, in<"indptr", slot<0>>, count<"num_threads">>;

template <class Index>
struct first_asymmetric_entry_kernel {
    static PyObject *run(const args<first_asymmetric_entry_fn, Index> &a) {
        vec<const Index> indptr = arg<"indptr">(a);
        vec<const float> data = arg<"data">(a);
        vec<const Index> indices = arg<"indices">(a);
        const graph_view<Index> graph{data.data, indices.data, indptr.data, std::uint64_t(indptr.size) - 1};
        const std::string problem = validate_graph(graph, data.size, indices.size, graph.num_cells, float_repr);
        if (!problem.empty()) return raise(PyExc_ValueError, "%s", problem.c_str());
        // One pass proves a symmetric graph (the common case).  Otherwise the
        // entries are searched for the first unmirrored one: blocks of rows,
        // the first found in the first block that has one is the first of
        // all.  Small graphs stay on the calling thread.
        try {
            scratch_vector<std::uint64_t> next(graph.num_cells);
            if (all_mirrored(graph, next.data())) return PyLong_FromLong(-1);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
        const std::uint64_t rows = graph.num_cells;
        const std::uint64_t edges = static_cast<std::uint64_t>(indptr[rows]);
        const unsigned T = unsigned(std::clamp<std::uint64_t>(
            std::min<std::uint64_t>(arg<"num_threads">(a), edges >> 16), 1, std::max<std::uint64_t>(rows, 1)));
        std::vector<std::uint64_t> found(T, ~std::uint64_t{0});
        if (!run_team(T, [&](unsigned t) {
                found[t] = first_unmirrored(graph, equal_split(t, rows, T), equal_split(t + 1, rows, T));
            }))
            return nullptr;
        for (const std::uint64_t e : found)
            if (e != ~std::uint64_t{0}) return PyLong_FromUnsignedLongLong(e);
        return PyLong_FromLong(-1);
    }
};

static constexpr function_def first_asymmetric_entry_def =
    define<first_asymmetric_entry_fn, first_asymmetric_entry_kernel>();

// ---------------------------------------------------------------------------
// _set_fused_multiply_add: the fused path, for tests and benchmarks

static const char *fused_path_name(fused_path path) { return path == fused_path::hardware ? "hardware" : "software"; }

/// _set_fused_multiply_add(path): "hardware" or "software"; returns the
/// path in force before.
static PyObject *set_fused_multiply_add(PyObject *, PyObject *path) {
    if (!PyUnicode_Check(path)) return raise(PyExc_TypeError, "path must be a str, not %s", Py_TYPE(path)->tp_name);
    fused_path chosen;
    if (PyUnicode_CompareWithASCIIString(path, "hardware") == 0) {
        if (!processor_has_fma) return raise(PyExc_ValueError, "this processor has no fused multiply-add instruction");
        chosen = fused_path::hardware;
    } else if (PyUnicode_CompareWithASCIIString(path, "software") == 0) {
        chosen = fused_path::software;
    } else {
        return raise(PyExc_ValueError, "path must be 'hardware' or 'software', not %R", path);
    }
    return PyUnicode_FromString(fused_path_name(fused_multiply_add.exchange(chosen)));
}

/// _set_parallel_dense_budget(bytes): returns the budget in force before.
static PyObject *set_parallel_dense_budget(PyObject *, PyObject *bytes) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(bytes);
    if (value == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(parallel_dense_budget.exchange(value));
}

static PyMethodDef methods[] = {
    method<leiden_def>(
        "leiden(data, indices, indptr, neighbors, final_communities, resolution, min_cluster_size, seed, "
        "verbose)\n--\n\n"
        "Clusters the cells of a symmetric weighted CSR graph by the Leiden algorithm (modularity with a\n"
        "resolution parameter), writing one label per cell into final_communities; cells of clusters\n"
        "smaller than min_cluster_size take a label from their nearest neighbors. Returns\n"
        "(num_final_communities, too_large, self_neighbors)."),
    method<leiden_multiresolution_def>(
        "leiden_multiresolution(data, indices, indptr, neighbors, final_communities, num_final_communities, "
        "resolutions, min_cluster_size, seed, num_threads)\n--\n\n"
        "Runs leiden once per resolution, in parallel on num_threads threads (one resolution per thread at a\n"
        "time), writing row r of final_communities and entry r of num_final_communities for resolutions[r].\n"
        "Ctrl-C stops all runs. Returns (too_large, self_neighbors)."),
    method<leiden_iterations_def>(
        "leiden_iterations(data, indices, indptr, neighbors, initial_membership, final_communities, "
        "num_final_communities, singletons, resolutions, n_iterations, min_cluster_size, seed, num_threads, "
        "verbose)\n--\n\n"
        "Like leiden_multiresolution, with n_iterations passes per resolution (-1: until two passes in a row\n"
        "each change no label or raise modularity by less than 1e-5, at most 50), the first from initial_membership (one label below the number of cells per cell;\n"
        "None: from single cells), each later one from the partition the one before ended with; the\n"
        "minimum-cluster-size rule runs once, after the last pass. A resolution at which every cell stays\n"
        "alone is no error: its cells get their own clusters (then the rule) and singletons[r] is set to 1.\n"
        "With n_iterations 1 and no membership, rows equal those of leiden_multiresolution. verbose prints\n"
        "leiden's progress lines for every pass (\"pass 2, Leiden iteration 0, move phase: 1,200 nodes\"),\n"
        "each behind \"Resolution 0.5, \" when several resolutions run. Returns (too_large, self_neighbors)."),
    method<leiden_parallel_def>(
        "leiden_parallel(data, indices, indptr, neighbors, initial_membership, final_communities, "
        "num_final_communities, singletons, resolutions, n_iterations, min_cluster_size, seed, num_threads, "
        "verbose)\n--\n\n"
        "Like leiden_iterations, by the parallel algorithm: the resolutions side by side (as many at once as\n"
        "there are threads) on one team of num_threads threads, each thread serving the steps of any of them\n"
        "(one resolution: the whole team), the labels the same\n"
        "for every team size and grouping (a function of the graph, the resolution, the seed,\n"
        "n_iterations and initial_membership). Weights are held as integer multiples of a unit fixed by the\n"
        "largest weight and the number of entries; a self-loop counts inside its cell's cluster. Returns\n"
        "(too_large, self_neighbors)."),
    method<first_asymmetric_entry_def>(
        "first_asymmetric_entry(data, indices, indptr, num_threads)\n--\n\n"
        "Position of the first entry (i, j, w) of a CSR graph without the entry (j, i, w), or -1 when the\n"
        "graph is symmetric. Each row's columns must be sorted (an unsorted row can only make entries look\n"
        "unmatched); the graph is checked as leiden checks it. One pass proves a graph symmetric; finding\n"
        "the first unmatched entry of another runs on up to num_threads threads."),
    {"_set_fused_multiply_add", set_fused_multiply_add, METH_O,
     "_set_fused_multiply_add(path)\n--\n\n"
     "Module-private, for tests and benchmarks: makes later runs evaluate the fused multiply-adds of the\n"
     "gains with the processor's instruction (\"hardware\", refused on a processor without it) or with\n"
     "exact software (\"software\"). Labels are the same either way. Returns the path in force before;\n"
     "the default is chosen at import."},
    {"_set_parallel_dense_budget", set_parallel_dense_budget, METH_O,
     "_set_parallel_dense_budget(bytes)\n--\n\n"
     "Module-private, for tests: the memory later leiden_parallel runs may give their threads' dense\n"
     "tables of weights per label (0: hash tables only). Labels are the same either way. Returns the\n"
     "budget in force before."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Initialisation

static int steps(PyObject *module) {
    const char *parops = "pelma." PELMA_LEVEL ".parops";
    void *srand = bind_capi(parops, "srand", generator_capi::srand_signature);
    if (!srand) return -1;
    void *randint = bind_capi(parops, "randint", generator_capi::randint_signature);
    if (!randint) return -1;
    generator.srand = reinterpret_cast<std::uint64_t (*)(std::uint64_t)>(srand);
    generator.randint = reinterpret_cast<std::uint32_t (*)(std::uint32_t, std::uint64_t *)>(randint);
    if (!import_watch_globals(module)) return -1;
    __builtin_cpu_init();
    processor_has_fma = __builtin_cpu_supports("fma");
    fused_multiply_add.store(processor_has_fma ? fused_path::hardware : fused_path::software);
    return PyModule_AddFunctions(module, methods);
}

}  // namespace pelma::leiden

PELMA_MODULE(leiden, pelma::leiden::steps)
