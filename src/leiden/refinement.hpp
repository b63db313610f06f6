// Refinement: splits every community of the level into refined communities,
// which become the nodes of the next level, then numbers them, compacts the
// node arrays to the new numbering, updates the cell-to-node map and groups
// the nodes by refined community for aggregation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "fused.hpp"
#include "local_moving.hpp"
#include "state.hpp"

namespace pelma::leiden {

// The last stage of the prefetch pipeline of a shuffled refinement (the first
// two are local moving's): the labels and refined communities of every
// neighbour of node n, and n's degree.  Hints never change results.
template <class Index>
inline void prefetch_refinement_near(const run_state<Index> &st, std::uint32_t n) {
    const std::uint64_t b = static_cast<std::uint64_t>(st.indptr[n]);
    const std::uint64_t e = static_cast<std::uint64_t>(st.indptr[n + 1]);
    for (std::uint64_t p = b; p < e; ++p) {
        const std::uint32_t m = node_of(st.indices[p]);
        prefetch(&st.communities[m]);
        prefetch(&st.refined_communities[m]);
    }
    prefetch(&st.weighted_degrees[n]);
}

// The nodes of `order` (num_nodes entries) into `grouped`, stably grouped by
// community: each community's nodes in their order in `order`, communities
// in increasing order of their smallest node.  `start` is label-indexed
// scratch; the bitset marks the labels met (all clear before and after).
template <class Index>
void group_by_community(run_state<Index> &st, const std::uint32_t *order, std::uint32_t *grouped,
                        std::uint32_t *start) {
    const std::uint32_t num_nodes = static_cast<std::uint32_t>(st.num_nodes);
    const std::uint32_t *communities = st.communities.data();
    std::uint64_t *met = st.bitset.data();
    for (std::uint32_t i = 0; i < num_nodes; ++i) start[communities[i]] = 0;
    for (std::uint32_t i = 0; i < num_nodes; ++i) ++start[communities[i]];
    std::uint32_t running = 0;
    for (std::uint32_t i = 0; i < num_nodes; ++i) {
        const std::uint32_t c = communities[i];
        if (test_bit(met, c)) continue;
        set_bit(met, c);
        const std::uint32_t count = start[c];
        start[c] = running;
        running += count;
    }
    for (std::uint32_t i = 0; i < num_nodes; ++i) clear_bit(met, communities[i]);
    for (std::uint32_t p = 0; p < num_nodes; ++p) {
        const std::uint32_t n = order[p];
        grouped[start[communities[n]]++] = n;
    }
}

// Greedy merge in node index order.  A node nobody has joined yet may join the
// neighbouring refined community of its own community with the largest
// strictly positive gain; a node that others have joined stays put.  A refined
// community is named by its root (the node whose index it carries) until it
// is numbered; roots are numbered in increasing index order.
//
// "Has been joined" is an explicit mark in the bitset (all clear after local
// moving): a joiner whose degree is below half an ulp of the root's weight
// would leave the root's summed weight unchanged, so the weight cannot tell.
// A root that left therefore never has members, every node ends in a numbered
// refined community, and every original_to_contiguous entry read is written.
// Marks are cleared when their root is visited (roots at or before the
// visited node are never marked), so the bitset is all clear again at the end.
//
// Changes in place: refined_communities (each node's root), the refined
// slots' total weights (each root's summed degree), num_refined_communities,
// and the numbering of the roots: original_to_contiguous (the queue array,
// indexed by root) and contiguous_to_original (node_order).
// finish_refinement then numbers the nodes.  Returns false when the host's
// poll (see poll_interval) asked to stop.
//
// With Shuffled (passes that start from a partition) the nodes of each
// community are visited in the level's random order (node_order, as local
// moving left it) instead of index order, and the roots are numbered after
// the visits, still in increasing index order.  A pass from a partition that
// local moving cannot improve would otherwise rebuild the same refined
// communities as the pass before, and repeated passes could not find
// anything new; with a fresh order each pass can.  A visit reads and writes
// only the state of its own community's nodes, so communities are visited
// one after another (group_by_community): the same merges as the random
// order itself, with the community's nodes' entries still in the cache from
// the visits before instead of spread over the whole graph.
// The function keeps the visit, the merge test and the root numbering
// together: they read and write the same per-node state in an order the
// seeded labels depend on.
template <class Arith, bool Shuffled, class Index, class Host>
PELMA_LEIDEN_INLINE bool merge_within_communities(run_state<Index> &st, Host &host) {
    const std::uint32_t num_nodes = static_cast<std::uint32_t>(st.num_nodes);
    const float *data = st.data;
    const Index *indices = st.indices;
    std::uint32_t *refined = st.refined_communities;
    std::uint32_t *communities = st.communities.data();
    double *weighted_degrees = st.weighted_degrees.data();
    refined_slot *slots = st.refined_by_root.data();
    std::uint64_t *joined = st.bitset.data();
    std::uint32_t *original_to_contiguous = st.queue.data();
    std::uint32_t *contiguous_to_original = st.node_order.data();
    const double scaled_resolution = st.scaled_resolution;

    for (std::uint32_t i = 0; i < num_nodes; ++i) {
        refined[i] = i;
        slots[i].total_weight = weighted_degrees[i];
    }

    std::uint32_t num_refined = 0;
    // Shuffled: the queue array holds the visiting order until the roots are
    // numbered (it is original_to_contiguous only after the visits).
    const std::uint32_t *order = st.node_order.data();
    if constexpr (Shuffled) {
        group_by_community(st, st.node_order.data(), st.queue.data(), st.label_first.data());
        order = st.queue.data();
    }
    for (std::uint32_t p = 0; p < num_nodes; ++p) {
        if constexpr (Shuffled && use_prefetch) {
            // In random order every row and most neighbours' entries miss
            // the cache: the pipeline of local moving, with the neighbours'
            // refined communities beside their labels.
            if (p + 32 < num_nodes) prefetch_far(st, order[p + 32]);
            if (p + 16 < num_nodes) prefetch_mid(st, order[p + 16]);
            if (p + 8 < num_nodes) prefetch_refinement_near(st, order[p + 8]);
        }
        const std::uint32_t i = Shuffled ? order[p] : p;
        // refined[i] == i here: only the visited node changes its own entry.
        bool numbered = true;
        if (test_bit(joined, i)) {
            clear_bit(joined, i);
        } else {
            const row_span row = row_of(st, i);
            for (std::uint64_t e = row.begin; e < row.end; ++e)
                slots[refined[node_of(indices[e])]].edge_weight += static_cast<double>(data[e]);
            const double k = weighted_degrees[i];
            const double s = k * scaled_resolution;
            const std::uint32_t unrefined = communities[i];
            std::uint32_t target = i;
            // Candidates: refined communities of the same community, once
            // each at their first position (later positions read a cleared
            // accumulator); the own one (reached only through a self-loop)
            // is never a target.  Every accumulator is cleared, whatever the
            // weights.  Branch-free, as in local moving.
            bool joins = false;
            if constexpr (std::is_same_v<Arith, fused_in_hardware>) {
                double best = 0.0;
                for (std::uint64_t e = row.begin; e < row.end; ++e) {
                    const std::uint32_t b = node_of(indices[e]);
                    const std::uint32_t q = refined[b];
                    const double w = slots[q].edge_weight;
                    slots[q].edge_weight = 0.0;
                    const double gain = modularity_gain(w, s, slots[q].total_weight);
                    const bool better = (w > 0.0) & (communities[b] == unrefined) & (q != i) & (gain > best);
                    best = better ? gain : best;
                    target = better ? q : target;
                }
                joins = best > 0.0;
            } else {
                fused_maximum best(0.0);
                for (std::uint64_t e = row.begin; e < row.end; ++e) {
                    const std::uint32_t b = node_of(indices[e]);
                    const std::uint32_t q = refined[b];
                    const double w = slots[q].edge_weight;
                    slots[q].edge_weight = 0.0;
                    const bool candidate = (w > 0.0) & (communities[b] == unrefined) & (q != i);
                    const bool better = best.offer(candidate, -s, slots[q].total_weight, w);
                    joins |= better;
                    target = better ? q : target;
                }
            }
            if (joins) {
                refined[i] = target;
                slots[target].total_weight += k;  // i's own entry keeps k, never read again
                // In index order, earlier roots are numbered already.
                if (Shuffled || target > i) set_bit(joined, target);
                numbered = false;
            }
        }
        if (numbered && !Shuffled) {
            original_to_contiguous[i] = num_refined;
            contiguous_to_original[num_refined] = i;
            ++num_refined;
        }
        if (handled_node(st, host, i)) return false;
    }
    if constexpr (Shuffled) {
        // Roots visited before their first joiner keep their mark.
        std::fill(joined, joined + (std::uint64_t{num_nodes} + 63) / 64, std::uint64_t{0});
        for (std::uint32_t i = 0; i < num_nodes; ++i) {
            if (refined[i] == i) {
                original_to_contiguous[i] = num_refined;
                contiguous_to_original[num_refined] = i;
                ++num_refined;
            }
        }
    }
    st.num_refined_communities = num_refined;
    return true;
}

// Refined communities from the communities themselves, for a level whose
// greedy merge joined nothing while its nodes share communities: each
// community's root is its first node, roots numbered in increasing index
// order, the root's slot weight summed over the members in index order.
// Replaces what merge_within_communities left (every node its own root).
// The queue array serves as original_to_contiguous, node_order as
// contiguous_to_original, and label_first (label-indexed) as the map from a
// label to its root.
template <class Index>
void refine_by_communities(run_state<Index> &st) {
    const std::uint32_t num_nodes = static_cast<std::uint32_t>(st.num_nodes);
    std::uint32_t *refined = st.refined_communities;
    const std::uint32_t *communities = st.communities.data();
    const double *weighted_degrees = st.weighted_degrees.data();
    refined_slot *slots = st.refined_by_root.data();
    std::uint32_t *original_to_contiguous = st.queue.data();
    std::uint32_t *contiguous_to_original = st.node_order.data();
    std::uint32_t *root_of_label = st.label_first.data();
    constexpr std::uint32_t none = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < num_nodes; ++i) root_of_label[communities[i]] = none;
    std::uint32_t num_refined = 0;
    for (std::uint32_t i = 0; i < num_nodes; ++i) {
        std::uint32_t &root = root_of_label[communities[i]];
        if (root == none) {
            root = i;
            slots[i].total_weight = weighted_degrees[i];
            original_to_contiguous[i] = num_refined;
            contiguous_to_original[num_refined] = i;
            ++num_refined;
        } else {
            slots[root].total_weight += weighted_degrees[i];
        }
        refined[i] = root;
    }
    st.num_refined_communities = num_refined;
}

// Numbers the refined communities found by merge_within_communities or
// refine_by_communities, compacts the node arrays to the next level's
// numbering, updates the cell-to-node map and groups the nodes by refined
// community for aggregation.
//
// Changes in place: refined_communities (contiguous numbers on return);
// communities[0 .. nrc) and weighted_degrees[0 .. nrc) now describe the next
// level's nodes (the label slots' total weights stay valid);
// final_communities maps every cell to its next-level node; node_order holds
// community_nodes and community_node_indptr the groups.
template <class Index, class Host>
void finish_refinement(run_state<Index> &st, Host &host) {
    const std::uint32_t num_nodes = static_cast<std::uint32_t>(st.num_nodes);
    const std::uint32_t num_refined = st.num_refined_communities;
    std::uint32_t *refined = st.refined_communities;
    std::uint32_t *communities = st.communities.data();
    double *weighted_degrees = st.weighted_degrees.data();
    const refined_slot *slots = st.refined_by_root.data();
    const std::uint32_t *original_to_contiguous = st.queue.data();
    const std::uint32_t *contiguous_to_original = st.node_order.data();

    // Group counters; sized at level 0 (later levels of a pass have fewer
    // groups; a later pass may need more).
    if (st.community_node_indptr.size() < std::uint64_t{num_refined} + 1) {
        st.community_node_indptr.clear();
        st.community_node_indptr.resize(std::uint64_t{num_refined} + 1);
    }
    std::uint32_t *group_indptr = st.community_node_indptr.data();
    std::fill(group_indptr, group_indptr + num_refined, 0u);
    for (std::uint32_t i = 0; i < num_nodes; ++i) {
        const std::uint32_t c = original_to_contiguous[refined[i]];
        refined[i] = c;
        ++group_indptr[c];
    }

    // Compact to the next level's numbering.  In place is safe: the root o of
    // number c satisfies o >= c, and o grows with c.  All members of a refined
    // community carry one label, which the aggregate node inherits.
    for (std::uint32_t c = 0; c < num_refined; ++c) {
        const std::uint32_t o = contiguous_to_original[c];
        communities[c] = communities[o];
        weighted_degrees[c] = slots[o].total_weight;
    }

    host.progress_aggregation(st.level);

    // Cell-to-node map.  At level 0 the refined array is final_communities
    // itself and already maps each cell to its level-1 node.  When nothing
    // merged, every node is its own root and the numbering is the identity.
    if (st.level > 0 && num_refined != num_nodes) {
        std::uint32_t *cells = st.final_communities;
        for (std::uint64_t x = 0; x < st.num_cells; ++x) cells[x] = refined[cells[x]];
    }

    // Counting sort of the nodes by refined community: groups in increasing
    // number, each group's nodes in increasing index order.
    std::uint32_t running = 0;
    for (std::uint32_t c = 0; c < num_refined; ++c) {
        running += group_indptr[c];
        group_indptr[c] = running;
    }
    group_indptr[num_refined] = num_nodes;
    std::uint32_t *community_nodes = st.node_order.data();
    for (std::uint32_t i = num_nodes; i-- > 0;) {
        const std::uint32_t c = refined[i];
        community_nodes[--group_indptr[c]] = i;
    }
}

}  // namespace pelma::leiden
