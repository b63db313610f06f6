// Aggregation: builds the next level's graph, whose nodes are the refined
// communities of this level.
#pragma once

#include <algorithm>
#include <cstdint>

#include "state.hpp"

namespace pelma::leiden {

// Writes the aggregate graph into the storage set of this level's parity
// (set 0 at even levels, set 1 at odd ones), growing the set when it holds
// fewer than min(num_edges, num_refined_communities^2) entries (and
// num_refined_communities + 1 offsets).  Within one pass the first use of a
// set sizes it for every later one: each aggregate entry stems from a
// distinct edge position of the graph it is built from, and node and edge
// counts never grow from level to level.  A later pass, which starts again
// from the input graph, may need more.  (Set 1 may already hold a copy of the
// input graph, sized for all of it.)
//
// Row c lists first its self entry (c, internal undirected weight) when that
// weight is non-zero, then one entry per other refined community that a
// member of c has an edge into, in order of first appearance.  Sums are
// formed in double in member and row order and stored as float.
//
// Invariant kept: the refined slots' edge weights are all zero again on return; the
// queue array holds the touched communities of one row at a time.  The graph
// being read is never the set being written.
//
// For positive edge weights an accumulator that is exactly zero marks a
// community not yet touched in this row, so at most num_refined_communities
// are touched and the sizes above hold.  Weights that cancel to zero or are
// zero could make a community count as untouched twice; the two capacity
// tests below keep such input inside the arrays (its result is unspecified
// but memory stays sound) and never trigger otherwise.
// The function keeps sizing and filling together: the one loop that fills
// the arrays tests against the capacities sized for this level just before.
template <class Index>
void aggregate_graph(run_state<Index> &st) {
    const std::uint32_t num_refined = st.num_refined_communities;
    aggregate_storage<Index> &out = st.storage[st.level & 1];
    const std::uint64_t num_edges = static_cast<std::uint64_t>(st.indptr[st.num_nodes]);
    const std::uint64_t pairs = std::uint64_t{num_refined} * num_refined;
    const std::uint64_t capacity = std::min(num_edges, pairs);
    if (out.data.size() < capacity) {
        // Nothing in the set is needed any more: drop it before growing.
        out.data.clear();
        out.indices.clear();
        out.data.resize(capacity);
        out.indices.resize(capacity);
    }
    if (out.indptr.size() < std::uint64_t{num_refined} + 1) {
        out.indptr.clear();
        out.indptr.resize(std::uint64_t{num_refined} + 1);
    }
    const std::uint64_t edge_capacity = out.data.size();
    float *next_data = out.data.data();
    Index *next_indices = out.indices.data();
    Index *next_indptr = out.indptr.data();

    const float *data = st.data;
    const Index *indices = st.indices;
    const Index *indptr = st.indptr;
    const std::uint32_t *refined = st.refined_communities;
    const std::uint32_t *community_nodes = st.node_order.data();
    const std::uint32_t *group_indptr = st.community_node_indptr.data();
    refined_slot *slots = st.refined_by_root.data();
    std::uint32_t *touched = st.queue.data();
    const std::uint64_t touched_capacity = st.queue.size();
    const bool has_self_loops = st.level > 0 || st.input_loops;
    // An aggregate's loop holds half the weight inside it (each edge once),
    // an input loop its entry of the matrix, which counts once inside.
    const double loop_factor = st.level > 0 ? 2.0 : 1.0;

    // Members are visited in community order, and their rows and their
    // neighbours' refined communities lie in random places: a pipeline of
    // hints over the members still to come (across community boundaries;
    // most refined communities have a handful of members) overlaps those
    // misses: the row offsets of the member 16 ahead, the row's cache lines
    // 8 ahead, the neighbours' refined communities 4 ahead.  On a 1M-cell
    // kNN graph this takes aggregation from about 11% to 7.5% of the run
    // (hints confined to one community's members reached ahead too rarely
    // to matter).  Hints never change results.
    const std::uint32_t num_members = group_indptr[num_refined];

    next_indptr[0] = 0;
    std::uint64_t written = 0;
    for (std::uint32_t c = 0; c < num_refined; ++c) {
        std::uint64_t num_touched = 0;
        bool overflow = false;
        // Records d when its accumulator is still zero.  Branch-free: the
        // slot at num_touched is written either way and kept only for a new
        // community; one slot always stays free unless the weights are
        // outside the contract, in which case the last entry is dropped.
        auto touch = [&](std::uint32_t d) {
            touched[num_touched] = d;
            num_touched += slots[d].edge_weight == 0.0;
            if (num_touched == touched_capacity) [[unlikely]] {
                --num_touched;
                overflow = true;
            }
        };
        const std::uint32_t first = group_indptr[c], last = group_indptr[c + 1];
        for (std::uint32_t p = first; p < last; ++p) {
            if constexpr (use_prefetch) {
                if (p + 16 < num_members) prefetch(&indptr[community_nodes[p + 16]]);
                if (p + 8 < num_members) {
                    const std::uint32_t m = community_nodes[p + 8];
                    const std::uint64_t mb = static_cast<std::uint64_t>(indptr[m]);
                    const std::uint64_t me = static_cast<std::uint64_t>(indptr[m + 1]);
                    for (std::uint64_t q = mb; q < me; q += 64 / sizeof(Index)) prefetch(&indices[q]);
                    for (std::uint64_t q = mb; q < me; q += 16) prefetch(&data[q]);
                }
                if (p + 4 < num_members) {
                    const std::uint32_t m = community_nodes[p + 4];
                    const std::uint64_t me = static_cast<std::uint64_t>(indptr[m + 1]);
                    for (std::uint64_t q = static_cast<std::uint64_t>(indptr[m]); q < me; ++q)
                        prefetch(&refined[node_of(indices[q])]);
                }
            }
            const std::uint32_t u = community_nodes[p];
            std::uint64_t b = static_cast<std::uint64_t>(indptr[u]);
            const std::uint64_t e = static_cast<std::uint64_t>(indptr[u + 1]);
            if (has_self_loops && b != e && node_of(indices[b]) == u) {
                // u's self-loop holds u's undirected internal weight; edges
                // inside c are met from both ends, so count it twice here and
                // halve the sum below (an input loop, an entry of the matrix,
                // once).  2 * w is exact, so the sum is rounded once, as a
                // fused multiply-add would.
                touch(c);
                slots[c].edge_weight += loop_factor * static_cast<double>(data[b]);
                ++b;
            }
            for (; b < e; ++b) {
                const std::uint32_t d = refined[node_of(indices[b])];
                touch(d);
                slots[d].edge_weight += static_cast<double>(data[b]);
            }
        }

        const double self_weight = 0.5 * slots[c].edge_weight;
        slots[c].edge_weight = self_weight;
        if (self_weight != 0.0) {
            if (written < edge_capacity) {
                next_indices[written] = static_cast<Index>(c);
                next_data[written] = static_cast<float>(self_weight);
                ++written;
            }
            slots[c].edge_weight = 0.0;
        }
        for (std::uint64_t t = 0; t < num_touched; ++t) {
            const std::uint32_t d = touched[t];
            if (d == c) continue;
            if (written < edge_capacity) {
                next_indices[written] = static_cast<Index>(d);
                next_data[written] = static_cast<float>(slots[d].edge_weight);
                ++written;
            }
            slots[d].edge_weight = 0.0;
        }
        if (overflow) {
            // Some touched community was not recorded: clear every
            // accumulator this row could have used.
            slots[c].edge_weight = 0.0;
            for (std::uint32_t p = first; p < last; ++p) {
                const std::uint32_t u = community_nodes[p];
                const std::uint64_t e = static_cast<std::uint64_t>(indptr[u + 1]);
                for (std::uint64_t b = static_cast<std::uint64_t>(indptr[u]); b < e; ++b)
                    slots[refined[node_of(indices[b])]].edge_weight = 0.0;
            }
        }
        next_indptr[c + 1] = static_cast<Index>(written);
    }
}

// Makes the aggregate just built the graph of the next level.
template <class Index>
void enter_next_level(run_state<Index> &st) {
    const aggregate_storage<Index> &next = st.storage[st.level & 1];
    st.data = next.data.data();
    st.indices = next.indices.data();
    st.indptr = next.indptr.data();
    st.num_nodes = st.num_refined_communities;
    st.level += 1;
}

}  // namespace pelma::leiden
