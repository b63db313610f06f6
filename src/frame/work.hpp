/// The least work worth one more thread, one row per kind of work.  A call
/// that may run on a team asks `team_for_work(kind, amount, requested)`: no
/// more threads than `requested`, and no more than whole multiples of the
/// row's `per_thread` units in `amount`.  The team then depends only on the
/// work and the request, never on the machine's load, so every result that
/// depends on the team stays reproducible.  The Python layer reads the same
/// rows from each module's `work_per_thread` dictionary, so both languages
/// size teams by one table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>

namespace pelma {

/// Kinds of work, in the order of `work_table`.
enum class work : unsigned {
    count_labels,      // labels counted (and scanned for the largest)
    weighted_count,    // labels counted with weights into per-thread histograms
    copy_bytes,        // bytes copied by the concatenations and gathers
    gather_elements,   // elements gathered by index
    csr_rows,          // rows of a CSR matrix visited once (row counts, thresholds)
    csr_entries,       // stored entries of a CSR matrix visited once (sums, stacking)
    compare_elements,  // elements compared with a threshold
    read_bytes,        // bytes read from a file by positioned reads (the page cache's copy rate)
    decode_bytes,      // bytes a chunk filter pipeline decodes (deflate's rate, the slowest decoder)
    resolve_strings,   // variable-length strings resolved through a file's global heap
    distance_products,  // multiply-adds of the distance blocks of a nearest-neighbour search
    membership_rows,    // rows of a neighbour table given their weights (UMAP memberships, Gaussian kernel)
    cluster_edges,      // stored entries of a graph clustered by the parallel Leiden algorithm
    distinct_strings,   // strings hashed and looked up in one table (the uniqueness of names)
};

struct work_row {
    const char *name;          // key in the Python dictionary
    std::uint64_t per_thread;  // least units a thread is worth
};

/// Each figure is the larger of two amounts measured on the 15-core machine
/// (benchmarks/run.py --teams, medians of alternating calls on 1 and 2
/// threads): the least work from which a second thread is 1.25 times as fast
/// on a quiet machine, and one MiB of the kind's usual input (int32 labels,
/// 12 bytes per weighted label, bytes, 8 bytes per gathered element or row
/// counted, 4 bytes per stored entry or compared element).  The second bound
/// wins everywhere: when every core is busy, a team's start waits for the
/// scheduler to run its threads (8 to 50 ms measured for teams of 2 to 15),
/// so work up to a MiB stays on the calling thread whatever the load.  The
/// rows of the reader (read_bytes, decode_bytes, resolve_strings) come from
/// benchmarks/bench_h5ad.py's small files and busy-machine runs the same way.
/// The neighbour search's rows: 2^24 multiply-adds of distance blocks (a
/// third of a millisecond on one core) and 512 rows of weights (each a
/// bisection of up to 64 steps over its neighbours).
inline constexpr work_row work_table[] = {
    {"count_labels", 1u << 18},     {"weighted_count", 1u << 17}, {"copy_bytes", 1u << 22},
    {"gather_elements", 1u << 17},  {"csr_rows", 1u << 17},       {"csr_entries", 1u << 18},
    {"compare_elements", 1u << 18}, {"read_bytes", 1u << 22},     {"decode_bytes", 1u << 20},
    {"resolve_strings", 1u << 16},  {"distance_products", 1u << 24}, {"membership_rows", 1u << 9},
    {"cluster_edges", 1u << 16},    {"distinct_strings", 1u << 16},
};

inline constexpr std::uint64_t per_thread(work kind) { return work_table[static_cast<unsigned>(kind)].per_thread; }

/// Team size for `amount` units of `kind` when `requested` threads are allowed:
/// between 1 and `requested`, one thread per whole `per_thread` units.
inline unsigned team_for_work(work kind, std::uint64_t amount, unsigned requested) {
    std::uint64_t worth = amount / per_thread(kind);
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(requested, worth)));
}

/// Adds the `work_per_thread` dictionary ({name: units}) to `module`.
inline bool publish_work_table(PyObject *module) {
    PyObject *table = PyDict_New();
    if (!table) return false;
    for (const work_row &row : work_table) {
        PyObject *units = PyLong_FromUnsignedLongLong(row.per_thread);
        int rc = units ? PyDict_SetItemString(table, row.name, units) : -1;
        Py_XDECREF(units);
        if (rc < 0) {
            Py_DECREF(table);
            return false;
        }
    }
    int rc = PyModule_AddObjectRef(module, "work_per_thread", table);
    Py_DECREF(table);
    return rc == 0;
}

}  // namespace pelma
