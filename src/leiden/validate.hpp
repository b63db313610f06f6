// One-pass check of a graph before anything is written: everything the
// clustering core needs for memory safety, and weights it can work with
// (finite and not negative).  Symmetry and self-loops are not checked: that
// would cost a search per entry; the core stays within its arrays and ends
// whatever they are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "types.hpp"

namespace pelma::leiden {

inline bool usable_weight(float w) { return (w >= 0.0f) & (w <= std::numeric_limits<float>::max()); }

// Returns an empty string when the graph is usable, else a message for a
// ValueError.  num_edges_data = len(data), num_indices = len(indices),
// len_final_communities = number of entries of the output (one row).
// graph.num_cells is len(indptr) - 1 (wrapping to 2^64 - 1 for an empty
// indptr).  Only the edge positions the graph uses, indptr[0] ..
// indptr[num_cells] - 1, are read and checked: their indices must be cells,
// their weights finite and not negative (zero is accepted; a negative or NaN
// weight breaks the gain arithmetic's sums, an infinite one makes them NaN).
// An index problem is reported before a weight problem.  `float_text`
// formats a weight for the message (std::string(double)).
template <class Index, class FloatText>
std::string validate_graph(const graph_view<Index> &graph, std::uint64_t num_edges_data, std::uint64_t num_indices,
                           std::uint64_t len_final_communities, const FloatText &float_text) {
    using unsigned_index = std::make_unsigned_t<Index>;
    const std::uint64_t n = graph.num_cells;
    if (n == ~std::uint64_t{0}) return "indptr must have at least one entry";
    if (n == 0) return "the graph has no cells (indptr has a single entry)";
    if (n > std::uint64_t{0xFFFFFFFF})
        return "the graph has " + std::to_string(n) + " cells, more than the supported 4294967295";
    if (len_final_communities != n)
        return "final_communities has " + std::to_string(len_final_communities) + " entries, but the graph has " +
               std::to_string(n) + " cells";

    const Index *indptr = graph.indptr;
    if (indptr[0] != 0) return "indptr must start at 0, but indptr[0] is " + std::to_string(indptr[0]);
    bool ordered = true;
    for (std::uint64_t i = 0; i < n; ++i) ordered &= indptr[i] <= indptr[i + 1];
    if (!ordered) {
        for (std::uint64_t i = 0;; ++i)
            if (indptr[i] > indptr[i + 1])
                return "indptr must be non-decreasing, but indptr[" + std::to_string(i) +
                       "] = " + std::to_string(indptr[i]) + " > indptr[" + std::to_string(i + 1) +
                       "] = " + std::to_string(indptr[i + 1]);
    }
    // indptr[0] == 0 and non-decreasing: every entry is non-negative.
    const std::uint64_t num_edges = static_cast<std::uint64_t>(indptr[n]);
    if (num_edges > num_indices)
        return "indptr[-1] = " + std::to_string(num_edges) + " exceeds len(indices) = " + std::to_string(num_indices);
    if (num_edges > num_edges_data)
        return "indptr[-1] = " + std::to_string(num_edges) + " exceeds len(data) = " + std::to_string(num_edges_data);
    // A signed 32-bit indptr bounds num_edges below 2^31 by its type.

    // Negative entries become huge unsigned values, so one unsigned maximum
    // tests the whole range.  A weight is usable when 0 <= w <= FLT_MAX,
    // which NaN fails too; -0.0 is zero.
    const Index *indices = graph.indices;
    const float *data = graph.data;
    unsigned_index largest = 0;
    bool weights_usable = true;
    for (std::uint64_t e = 0; e < num_edges; ++e) {
        largest = std::max(largest, static_cast<unsigned_index>(indices[e]));
        weights_usable &= usable_weight(data[e]);
    }
    if (largest >= n) {
        for (std::uint64_t e = 0;; ++e)
            if (static_cast<std::uint64_t>(static_cast<unsigned_index>(indices[e])) >= n)
                return "indices[" + std::to_string(e) + "] = " + std::to_string(indices[e]) +
                       " is not a cell index in [0, " + std::to_string(n) + ")";
    }
    if (!weights_usable) {
        for (std::uint64_t e = 0;; ++e)
            if (!usable_weight(data[e]))
                return "data[" + std::to_string(e) + "] = " + float_text(static_cast<double>(data[e])) +
                       ": edge weights must be finite and not negative";
    }
    return {};
}

}  // namespace pelma::leiden
