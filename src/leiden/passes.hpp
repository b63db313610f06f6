// Passes that start from a partition instead of from single cells: the
// membership given by the caller, or the labels of the pass before.
//
// A partition is given as one label per cell; two cells share a community
// exactly when their labels are equal.  Inside the run a community's label is
// its smallest cell index (canonical labels), so the same partition always
// starts the same way whatever values named it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "state.hpp"

namespace pelma::leiden {

// out[x] = the smallest cell y with values[y] == values[x], for x < n.
// values[x] < n for every x; `first` is label-indexed scratch of n entries.
// out may be values itself.
inline void canonical_labels(const std::uint32_t *values, std::uint32_t *out, std::uint32_t *first, std::uint64_t n) {
    constexpr std::uint32_t none = 0xFFFFFFFFu;
    for (std::uint64_t x = 0; x < n; ++x) first[values[x]] = none;
    for (std::uint64_t x = 0; x < n; ++x) {
        std::uint32_t &f = first[values[x]];
        if (f == none) f = static_cast<std::uint32_t>(x);
        out[x] = f;
    }
}

// The canonical labels of the partition a pass ended with (the cell-to-node
// map composed with the nodes' labels), into out.
template <class Index>
void pass_labels(run_state<Index> &st, std::uint32_t *out) {
    const std::uint32_t *cells = st.final_communities;
    const std::uint32_t *communities = st.communities.data();
    for (std::uint64_t x = 0; x < st.num_cells; ++x) out[x] = communities[cells[x]];
    canonical_labels(out, out, st.label_first.data(), st.num_cells);
}

// Modularity (at the run's resolution) of the partition of the input graph
// given by canonical labels (pass_labels): (inside - gamma * sum over
// communities of Sigma^2 / 2m) / 2m, where `inside` is the weight of the
// edge entries joining two cells of one community (each edge counted from
// both ends) and Sigma a community's total degree.  Every sum runs in cell
// order, so the value is the same on every build.
template <class Index>
double partition_modularity(run_state<Index> &st, const std::uint32_t *labels) {
    const std::uint64_t n = st.num_cells;
    double *totals = st.label_totals.data();
    for (std::uint64_t x = 0; x < n; ++x) totals[labels[x]] = 0.0;
    double inside = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t b = static_cast<std::uint64_t>(st.input_indptr[i]);
        const std::uint64_t e = static_cast<std::uint64_t>(st.input_indptr[i + 1]);
        const std::uint32_t own = labels[i];
        double k = 0.0;
        for (std::uint64_t p = b; p < e; ++p) {
            const double w = static_cast<double>(st.input_data[p]);
            k += w;
            inside += labels[static_cast<std::uint64_t>(st.input_indices[p])] == own ? w : 0.0;
        }
        totals[own] += k;
    }
    double squares = 0.0;
    for (std::uint64_t x = 0; x < n; ++x)
        if (labels[x] == x) squares += totals[x] * totals[x];
    return (inside - st.scaled_resolution * squares) / st.total_weighted_degree;
}

// Number of distinct labels among the current level's nodes.  Uses the
// bitset (all clear after local moving, and again on return) as a set of
// labels: labels are cell indices, below num_cells.
template <class Index>
std::uint64_t count_communities(run_state<Index> &st) {
    std::uint64_t *bits = st.bitset.data();
    const std::uint32_t *communities = st.communities.data();
    std::uint64_t count = 0;
    for (std::uint64_t n = 0; n < st.num_nodes; ++n) {
        const std::uint32_t c = communities[n];
        count += !test_bit(bits, c);
        set_bit(bits, c);
    }
    for (std::uint64_t n = 0; n < st.num_nodes; ++n) clear_bit(bits, communities[n]);
    return count;
}

// Counts the nodes of the current level carrying each label (label_members;
// entries of labels no node carries are left as they are, zero).
template <class Index>
void count_label_members(run_state<Index> &st) {
    std::uint32_t *members = st.label_members.data();
    const std::uint32_t *communities = st.communities.data();
    for (std::uint64_t n = 0; n < st.num_nodes; ++n) members[communities[n]] = 0;
    for (std::uint64_t n = 0; n < st.num_nodes; ++n) ++members[communities[n]];
}

// Starts a pass at level 0 of the input graph from the canonical labels
// `membership` (num_cells entries): the weighted degrees build_state kept,
// each community's total weight summed over its cells in cell order, the
// count of cells carrying each label (label_members), and the cell-to-node
// map the identity (so that a pass that ends at level 0 still maps every
// cell).  The generator state carries on.
template <class Index>
void start_pass(run_state<Index> &st, const std::uint32_t *membership) {
    const std::uint64_t n = st.num_cells;
    st.level = 0;
    st.num_nodes = n;
    st.data = st.input_data;
    st.indices = st.input_indices;
    st.indptr = st.input_indptr;
    st.refined_communities = st.final_communities;
    community_slot *slots = st.communities_by_label.data();
    for (std::uint64_t i = 0; i < n; ++i) slots[i] = {0.0, 0.0};
    for (std::uint64_t i = 0; i < n; ++i) {
        const double k = st.cell_degrees[i];
        st.weighted_degrees[i] = k;
        st.communities[i] = membership[i];
        slots[membership[i]].total_weight += k;
        st.final_communities[i] = static_cast<std::uint32_t>(i);
    }
    // Labels no cell carries, for nodes that leave for an empty community;
    // taken from the top, so the smallest first.
    std::uint32_t *members = st.label_members.data();
    std::fill(members, members + n, 0u);
    for (std::uint64_t i = 0; i < n; ++i) ++members[membership[i]];
    st.num_free_labels = 0;
    for (std::uint64_t label = n; label-- > 0;)
        if (members[label] == 0) st.free_labels[st.num_free_labels++] = static_cast<std::uint32_t>(label);
}

}  // namespace pelma::leiden
