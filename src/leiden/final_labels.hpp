// Final labels: turns the last level's partition into one label per cell,
// numbered 0 .. num_final_communities - 1, and dissolves clusters smaller than
// min_cluster_size by lending their cells a nearest neighbour's label.
#pragma once

#include <algorithm>
#include <cstdint>

#include "state.hpp"

namespace pelma::leiden {

// Changes final_communities in place (cell -> last-level node on entry, cell
// -> final number on return).  node_order serves as community_sizes and the
// queue as original_to_contiguous, both indexed by label.
//
// Kept clusters (at least min_cluster_size cells; with 0 every label value
// counts, carried or not) are numbered in increasing label order.  Cells of
// other clusters are visited in index order and take the number of their
// first usable neighbour: an earlier cell always lends its final number (every
// final number is a kept cluster's), a later cell lends its cluster's number
// only when that cluster is kept.  Sizes are those before any lending.
//
// A neighbour index not below num_cells or equal to the cell itself sets
// *too_large or *self_neighbors (atomic OR, the flags may be shared with other
// runs) and stops the labelling with the count found so far; the index is
// range-tested before any use.  The neighbour table is read only when a cell
// has to borrow.
// The rule on labels already per cell: labels[x] < num_cells on entry, the
// final number on return; `sizes` and `original_to_contiguous` are scratch of
// num_cells entries each.  (Shared with the parallel core.)
inline run_result number_clusters(std::uint32_t *labels, std::uint64_t num_cells, std::uint32_t *sizes,
                                  std::uint32_t *original_to_contiguous, std::uint32_t min_cluster_size,
                                  const neighbor_table &neighbors, int *too_large, int *self_neighbors) {
    std::fill(sizes, sizes + num_cells, 0u);
    for (std::uint64_t x = 0; x < num_cells; ++x) ++sizes[labels[x]];

    std::uint32_t num_kept = 0;
    for (std::uint64_t label = 0; label < num_cells; ++label)
        if (sizes[label] >= min_cluster_size) original_to_contiguous[label] = num_kept++;

    const std::uint64_t k = neighbors.k;
    for (std::uint64_t i = 0; i < num_cells; ++i) {
        const std::uint32_t label = labels[i];
        if (sizes[label] >= min_cluster_size) {
            labels[i] = original_to_contiguous[label];
            continue;
        }
        if (neighbors.data == nullptr) return {outcome::neighbors_missing, num_kept, i};
        if (neighbors.rows < num_cells) return {outcome::neighbors_too_short, num_kept, i};
        const std::uint32_t *row = neighbors.data + i * k;
        bool assigned = false;
        for (std::uint64_t j = 0; j < k; ++j) {
            const std::uint32_t b = row[j];
            if (b >= num_cells) {
                __atomic_fetch_or(too_large, 1, __ATOMIC_RELAXED);
                return {outcome::ok, num_kept, 0};
            }
            if (b == i) {
                __atomic_fetch_or(self_neighbors, 1, __ATOMIC_RELAXED);
                return {outcome::ok, num_kept, 0};
            }
            if (b < i) {
                labels[i] = labels[b];  // already a kept cluster's final number
                assigned = true;
                break;
            }
            if (sizes[labels[b]] >= min_cluster_size) {
                labels[i] = original_to_contiguous[labels[b]];
                assigned = true;
                break;
            }
        }
        if (!assigned) return {outcome::cannot_assign, num_kept, i};
    }
    return {outcome::ok, num_kept, 0};
}

template <class Index>
run_result assign_final_labels(run_state<Index> &st, std::uint32_t min_cluster_size, const neighbor_table &neighbors,
                               int *too_large, int *self_neighbors) {
    const std::uint64_t num_cells = st.num_cells;
    std::uint32_t *labels = st.final_communities;
    const std::uint32_t *communities = st.communities.data();
    for (std::uint64_t x = 0; x < num_cells; ++x) labels[x] = communities[labels[x]];
    return number_clusters(labels, num_cells, st.node_order.data(), st.queue.data(), min_cluster_size, neighbors,
                           too_large, self_neighbors);
}

}  // namespace pelma::leiden
