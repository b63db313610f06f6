/// The leiden module: Python entry points of the clustering core.
#include "../frame/function.hpp"
#include "../frame/module.hpp"
#include "core.hpp"

namespace pelma::leiden {

/// The generator of parops, bound through its C-level table at import.
static random_source generator{};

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
        case outcome::neighbors_missing:
            raise(PyExc_TypeError, "'NoneType' is not iterable");
            break;
        case outcome::neighbors_too_short:
            raise(PyExc_ValueError, "neighbors has no row for cell %llu: it needs one row per cell%s",
                  (unsigned long long)r.failed_cell, suffix.c_str());
            break;
        default:
            break;  // interrupted: the host has set the exception already
    }
}

// ---------------------------------------------------------------------------
// leiden: one resolution on the calling thread, lock held throughout

/// Host of a single run: progress lines through print() and the interpreter's
/// own signal check.  A failing print or signal handler stops the run at the
/// next poll; its exception is what the call raises.
class calling_thread_host {
public:
    explicit calling_thread_host(bool verbose) : verbose_(verbose) {}
    ~calling_thread_host() { Py_XDECREF(error_); }

    void progress_move(int level, std::uint64_t num_nodes) {
        report("Leiden iteration " + with_commas(unsigned(level)) + ", move phase: " + with_commas(num_nodes) +
               " nodes");
    }
    void progress_refinement(int level) {
        report("Leiden iteration " + with_commas(unsigned(level)) + ", refinement");
    }
    void progress_aggregation(int level) {
        report("Leiden iteration " + with_commas(unsigned(level)) + ", aggregation");
    }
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
        if (!verbose_ || error_) return;
        PyObject *text = PyUnicode_FromStringAndSize(line.data(), Py_ssize_t(line.size()));
        PyObject *print = text ? PyDict_GetItemString(PyEval_GetBuiltins(), "print") : nullptr;
        PyObject *result = print ? PyObject_CallOneArg(print, text) : nullptr;
        Py_XDECREF(text);
        if (!result) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "print is not available");
            error_ = PyErr_GetRaisedException();
        }
        Py_XDECREF(result);
    }

    bool verbose_;
    PyObject *error_ = nullptr;
};

enum leiden_param { p_data, p_indices, p_indptr, p_neighbors, p_final };

/// Checks the graph arrays; raises ValueError naming the first problem.
template <class Index>
static bool check_graph(const graph_view<Index> &graph, const call &c, std::size_t output_cells) {
    std::string problem = validate_graph(graph, c.vector<const float>(p_data).size,
                                         c.vector<const Index>(p_indices).size, output_cells);
    if (problem.empty()) return true;
    raise(PyExc_ValueError, "%s", problem.c_str());
    return false;
}

template <class Index>
static graph_view<Index> graph_of(const call &c) {
    vec<const Index> indptr = c.vector<const Index>(p_indptr);
    return {c.vector<const float>(p_data).data, c.vector<const Index>(p_indices).data, indptr.data,
            std::uint64_t(indptr.size) - 1};
}

static neighbor_table neighbors_of(const call &c) {
    mat<const std::uint32_t> nb = c.matrix<const std::uint32_t>(p_neighbors);
    return {nb.data, nb.rows, nb.cols};
}

template <class Index>
struct leiden_kernel {
    enum { p_resolution = p_final + 1, p_min_cluster_size, p_seed, p_verbose };

    static PyObject *run(call &c) {
        const graph_view<Index> graph = graph_of<Index>(c);
        vec<std::uint32_t> final_communities = c.vector<std::uint32_t>(p_final);
        if (!check_graph(graph, c, final_communities.size)) return nullptr;
        const float resolution = float(c.real(p_resolution));
        const std::uint32_t min_cluster_size = c.count(p_min_cluster_size);
        const neighbor_table neighbors = neighbors_of(c);
        int too_large = 0, self_neighbors = 0;
        calling_thread_host host(c.truth(p_verbose));
        const run_result r = cluster(graph, resolution, min_cluster_size, c.uint64(p_seed), neighbors,
                                     final_communities.data, &too_large, &self_neighbors, generator, host);
        if (host.raise_error()) return nullptr;
        if (r.status != outcome::ok) {
            raise_run_failure(r, resolution, min_cluster_size, neighbors.k, "");
            return nullptr;
        }
        return Py_BuildValue("(kOO)", (unsigned long)r.num_final_communities, too_large ? Py_True : Py_False,
                             self_neighbors ? Py_True : Py_False);
    }
};

static constexpr std::array leiden_params{
    output("data", elem::f32),
    output("indices", slot0),
    output("indptr", slot0),
    input("neighbors", elem::u32, 2),
    output("final_communities", elem::u32),
    scalar("resolution", pkind::real),
    scalar("min_cluster_size", pkind::count),
    scalar("seed", pkind::uint64),
    scalar("verbose", pkind::truth),
};
static constexpr auto leiden_variants = variants_of<leiden_kernel>(index_types{});
static constexpr function_spec leiden_spec =
    define_function("leiden", leiden_params, leiden_variants, index_types{});

static PyMethodDef methods[] = {
    method<leiden_spec>(
        "leiden(data, indices, indptr, neighbors, final_communities, resolution, min_cluster_size, seed, "
        "verbose)\n--\n\n"
        "Clusters the cells of a symmetric weighted CSR graph by the Leiden algorithm (modularity with a\n"
        "resolution parameter), writing one label per cell into final_communities; cells of clusters\n"
        "smaller than min_cluster_size take a label from their nearest neighbors. Returns\n"
        "(num_final_communities, too_large, self_neighbors)."),
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Initialisation

static int steps(PyObject *module) {
    const char *parops = "pelma." PELMA_LEVEL ".parops";
    void *srand = bind_capi(parops, "srand", "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )");
    if (!srand) return -1;
    void *randint = bind_capi(parops, "randint", "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)");
    if (!randint) return -1;
    generator.srand = reinterpret_cast<std::uint64_t (*)(std::uint64_t)>(srand);
    generator.randint = reinterpret_cast<std::uint32_t (*)(std::uint32_t, std::uint64_t *)>(randint);
    if (!import_watch_globals(module)) return -1;
    return PyModule_AddFunctions(module, methods);
}

}  // namespace pelma::leiden

PELMA_MODULE(leiden, pelma::leiden::steps)
