// Symmetry check of a CSR graph whose rows are sorted by column: every entry
// (i, j, w) must have its mirror (j, i, w).  Parallel over rows, no copy.
#pragma once

#include <algorithm>
#include <cstdint>

#include "types.hpp"

namespace pelma::leiden {

// First position e in [indptr[first_row], indptr[last_row]) whose entry has
// no mirror of the same weight (bitwise equal floats, so a NaN never
// matches), or ~0 when all have one.  Needs a valid graph (indices below
// num_cells) whose rows list their columns in increasing order: each mirror
// is found by binary search in its row.  Rows out of order can only make
// entries look unmatched.  Cost: one search per entry.
template <class Index>
std::uint64_t first_unmirrored(const graph_view<Index> &graph, std::uint64_t first_row, std::uint64_t last_row) {
    const Index *indptr = graph.indptr;
    const Index *indices = graph.indices;
    const float *data = graph.data;
    for (std::uint64_t i = first_row; i < last_row; ++i) {
        const std::uint64_t end = static_cast<std::uint64_t>(indptr[i + 1]);
        for (std::uint64_t e = static_cast<std::uint64_t>(indptr[i]); e < end; ++e) {
            const std::uint64_t j = static_cast<std::uint64_t>(indices[e]);
            const Index *row_begin = indices + static_cast<std::uint64_t>(indptr[j]);
            const Index *row_end = indices + static_cast<std::uint64_t>(indptr[j + 1]);
            const Index *at = std::lower_bound(row_begin, row_end, static_cast<Index>(i));
            if (at == row_end || static_cast<std::uint64_t>(*at) != i || !(data[at - indices] == data[e])) return e;
        }
    }
    return ~std::uint64_t{0};
}

} // namespace pelma::leiden
