// Plain data types shared by the Leiden clustering core and its hosts.
// Nothing here touches Python: a host (the module wrapper, or a test driver)
// fills these from its own arguments and turns run_result into its own
// return values or exceptions.
#pragma once

#include <cstdint>

namespace pelma::leiden {

// A weighted graph in CSR form, borrowed from the caller.  Row i owns the
// positions indptr[i] .. indptr[i + 1] - 1 of `indices` (neighbour cells) and
// `data` (edge weights).  num_cells = len(indptr) - 1.
template <class Index>
struct graph_view {
    const float *data;
    const Index *indices;
    const Index *indptr;
    std::uint64_t num_cells;
};

// The k nearest neighbours of every cell, row after row.  data == nullptr
// stands for None.  Only read when a cell of a too-small cluster has to
// borrow a label.
struct neighbor_table {
    const std::uint32_t *data;
    std::uint64_t rows;
    std::uint64_t k;
};

// The seeded generator the node orders are drawn from: srand turns the seed
// into a state, randint(bound, &state) returns a value in [0, bound).  Bound
// at run time so that every build draws from the one shared implementation.
struct random_source {
    std::uint64_t (*srand)(std::uint64_t seed);
    std::uint32_t (*randint)(std::uint32_t bound, std::uint64_t *state);
};

enum class outcome {
    ok,                   // labels written (possibly cut short by a flag)
    interrupted,          // the host's interrupt poll asked to stop
    every_cell_alone,     // level 0 moved no node
    cannot_assign,        // failed_cell and all its neighbours are in small clusters
    neighbors_missing,    // a cell needs a neighbour label and the table is None
    neighbors_too_short,  // a cell needs a neighbour label and the table has fewer rows than cells
    weights_too_spread,   // parallel core: a positive weight is below the integer form's unit
};

struct run_result {
    outcome status;
    std::uint32_t num_final_communities;  // valid when status == ok
    std::uint64_t failed_cell;            // valid for cannot_assign, neighbors_missing, neighbors_too_short
    bool singletons = false;              // the run ended with every cell alone (labels written)
    std::uint64_t passes = 0;             // passes made (status ok)
};

}  // namespace pelma::leiden
