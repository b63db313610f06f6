// Local moving: single nodes move between communities to raise modularity.
// One pass over all nodes in the level's random order, then a FIFO queue that
// revisits only the neighbours of nodes that moved, until it drains.
#pragma once

#include <cstdint>

#include "state.hpp"

namespace pelma::leiden {

// Evaluates node n and moves it to the neighbouring community of largest gain
// when that gain is strictly above the gain of staying.  On a move, changes
// communities[n] and community_weights, and queues every neighbour that is
// not queued yet and now carries a label other than n's new one.
// Invariant kept: node_to_community_weights is all zero again on return, and
// community_weights[c] is the summed degree of the nodes labelled c.
// Ties: the first candidate met in the row wins; staying wins every tie.
//
// The candidate scan and the queueing scan are branch-free: the labels of a
// row follow no pattern a branch predictor could learn.
template <class Index>
inline bool evaluate_node(run_state<Index> &st, std::uint32_t n) {
    const float *data = st.data;
    const Index *indices = st.indices;
    std::uint32_t *communities = st.communities.data();
    double *community_weights = st.community_weights.data();
    double *acc = st.node_to_community_weights.data();
    const row_span row = row_of(st, n);

    const double k = st.weighted_degrees[n];
    const std::uint32_t own = communities[n];
    const double own_weight = community_weights[own];

    // Edge weight from n into each neighbouring community, in row order.
    for (std::uint64_t e = row.begin; e < row.end; ++e) {
        if (e + 16 < row.end) prefetch(&communities[node_of(indices[e + 16])]);
        acc[communities[node_of(indices[e])]] += static_cast<double>(data[e]);
    }

    const double s = k * st.scaled_resolution;
    const double base = staying_gain(acc[own], k, own_weight, s);
    acc[own] = 0.0; // keeps the own community out of the candidates

    // Each community is a candidate once, at its first position in the row,
    // where its accumulator is read and cleared; later positions read zero.
    // Only positive accumulated weights are candidates (all of them, for
    // positive edge weights), yet every accumulator is cleared, so it stays
    // clean whatever the weights are.
    double best = base;
    std::uint32_t best_community = own;
    for (std::uint64_t e = row.begin; e < row.end; ++e) {
        const std::uint32_t c = communities[node_of(indices[e])];
        const double w = acc[c];
        acc[c] = 0.0;
        const double gain = modularity_gain(w, s, community_weights[c]);
        const bool better = (w > 0.0) & (gain > best);
        best = better ? gain : best;
        best_community = better ? c : best_community;
    }
    if (!(best > base)) return false;

    communities[n] = best_community;
    community_weights[best_community] += k;
    community_weights[own] -= k;

    // Queue the neighbours left behind.  The tail slot is always free (the
    // ring has a slot more than nodes can be queued, counting the node being
    // evaluated), so it is written unconditionally and kept only on a push.
    std::uint64_t *bits = st.bitset.data();
    std::uint32_t *queue = st.queue.data();
    const std::uint64_t ring = st.queue.size();
    std::uint64_t tail = st.tail_slot, pushed = 0;
    for (std::uint64_t e = row.begin; e < row.end; ++e) {
        const std::uint32_t b = node_of(indices[e]);
        std::uint64_t &word = bits[b >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (b & 63);
        const bool push = (communities[b] != best_community) & ((word & bit) == 0);
        queue[tail] = b;
        word |= push ? bit : 0;
        tail += push;
        tail = tail == ring ? 0 : tail;
        pushed += push;
    }
    st.tail_slot = tail;
    st.queue_tail += pushed;
    return true;
}

// Hints for the node `ahead` positions on in the visiting sequence: its row
// offsets (24 ahead), its row start and label (16 ahead), and the label of
// its first neighbour, its degree and its community's weight (8 ahead).
template <class Index>
inline void prefetch_far(const run_state<Index> &st, std::uint32_t n) {
    prefetch(&st.indptr[n]);
}
template <class Index>
inline void prefetch_mid(const run_state<Index> &st, std::uint32_t n) {
    const std::uint64_t b = static_cast<std::uint64_t>(st.indptr[n]);
    prefetch(&st.indices[b]);
    prefetch(&st.data[b]);
    prefetch(&st.communities[n]);
}
template <class Index>
inline void prefetch_near(const run_state<Index> &st, std::uint32_t n) {
    const std::uint64_t b = static_cast<std::uint64_t>(st.indptr[n]);
    if (b < static_cast<std::uint64_t>(st.indptr[n + 1])) prefetch(&st.communities[node_of(st.indices[b])]);
    prefetch(&st.weighted_degrees[n]);
    prefetch(&st.community_weights[st.communities[n]]);
}

enum class pass_result { none_moved, moved, interrupted };

// First pass of the level: evaluates every node once, in node_order.  Starts
// with an empty queue; nodes queued here stay queued.  Polls the host after
// every 131,072 nodes.
template <class Index, class Host>
pass_result move_nodes_first_pass(run_state<Index> &st, Host &host) {
    st.queue_clear();
    const std::uint32_t *order = st.node_order.data();
    const std::uint64_t num_nodes = st.num_nodes;
    bool any_moved = false;
    for (std::uint64_t p = 0; p < num_nodes; ++p) {
        if constexpr (use_prefetch) {
            if (p + 24 < num_nodes) prefetch_far(st, order[p + 24]);
            if (p + 16 < num_nodes) prefetch_mid(st, order[p + 16]);
            if (p + 8 < num_nodes) prefetch_near(st, order[p + 8]);
        }
        if (evaluate_node(st, order[p])) any_moved = true;
        if ((p & poll_mask) == poll_mask && host.interrupted()) return pass_result::interrupted;
    }
    return any_moved ? pass_result::moved : pass_result::none_moved;
}

// Queue phase: evaluates queued nodes in FIFO order until the queue is empty;
// moves append further nodes.  Ends with an empty queue and an all-clear
// bitset.  Returns false when the host's poll (after every 131,072 nodes
// handled) asked to stop.
template <class Index, class Host>
bool move_queued_nodes(run_state<Index> &st, Host &host) {
    std::uint64_t *bits = st.bitset.data();
    const std::uint32_t *queue = st.queue.data();
    while (st.queue_head != st.queue_tail) {
        if constexpr (use_prefetch) {
            const std::uint64_t waiting = st.queue_tail - st.queue_head;
            if (24 < waiting) prefetch_far(st, queue[st.queue_slot_ahead(24)]);
            if (16 < waiting) prefetch_mid(st, queue[st.queue_slot_ahead(16)]);
            if (8 < waiting) prefetch_near(st, queue[st.queue_slot_ahead(8)]);
        }
        const std::uint32_t n = st.queue_front();
        clear_bit(bits, n);
        evaluate_node(st, n);
        st.queue_pop();
        if ((st.queue_head & poll_mask) == poll_mask && host.interrupted()) return false;
    }
    return true;
}

} // namespace pelma::leiden
