// Local moving: single nodes move between communities to raise modularity.
// One pass over all nodes in the level's random order, then a FIFO queue that
// revisits only the neighbours of nodes that moved, until it drains.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "fused.hpp"
#include "state.hpp"

namespace pelma::leiden {

// Evaluates node n and moves it to the neighbouring community of largest gain
// when that gain is strictly above the gain of staying.  On a move, changes
// communities[n] and the labels' total weights, and queues every neighbour
// that is not queued yet and now carries a label other than n's new one.
// Invariant kept: every label slot's edge_weight is zero again on return, and
// its total_weight is the summed degree of the nodes carrying the label.
// Ties: the first candidate met in the row wins; staying wins every tie.
//
// With Empty (passes that start from a partition), a node that shares its
// community may also move to an empty community of its own, of gain 0
// (offered after the neighbours' communities, so they win ties): the move
// that lets such passes split a community whose parts are better apart.  The
// empty community takes the label on top of free_labels; a label its last
// node leaves goes back there, its total weight reset to exactly 0.
//
// The candidate scan and the queueing scan are branch-free: the labels of a
// row follow no pattern a branch predictor could learn.  Arith chooses how
// the fused gains are evaluated (fused.hpp); the choice is the same on both.
// The function keeps the two scans together: they share the row's
// accumulators in registers, and their order fixes which move ties win.
template <class Arith, bool Empty, class Index>
PELMA_LEIDEN_INLINE bool evaluate_node(run_state<Index> &st, std::uint32_t n) {
    const float *data = st.data;
    const Index *indices = st.indices;
    std::uint32_t *communities = st.communities.data();
    community_slot *slots = st.communities_by_label.data();
    const row_span row = row_of(st, n);

    const double k = st.weighted_degrees[n];
    const std::uint32_t own = communities[n];
    const double own_weight = slots[own].total_weight;

    // Edge weight from n into each neighbouring community, in row order.
    for (std::uint64_t e = row.begin; e < row.end; ++e)
        slots[communities[node_of(indices[e])]].edge_weight += static_cast<double>(data[e]);

    const double s = k * st.scaled_resolution;
    const double weight_to_own = slots[own].edge_weight;
    slots[own].edge_weight = 0.0;  // keeps the own community out of the candidates

    // Each community is a candidate once, at its first position in the row,
    // where its accumulator is read and cleared; later positions read zero.
    // Only positive accumulated weights are candidates (all of them, for
    // positive edge weights), yet every accumulator is cleared, so it stays
    // clean whatever the weights are.
    std::uint32_t best_community = own;
    [[maybe_unused]] bool to_empty = false;
    [[maybe_unused]] const bool shares = Empty && st.label_members[own] > 1;
    if constexpr (std::is_same_v<Arith, fused_in_hardware>) {
        const double base = staying_gain(weight_to_own, k, own_weight, s);
        double best = base;
        for (std::uint64_t e = row.begin; e < row.end; ++e) {
            const std::uint32_t c = communities[node_of(indices[e])];
            const double w = slots[c].edge_weight;
            slots[c].edge_weight = 0.0;
            const double gain = modularity_gain(w, s, slots[c].total_weight);
            const bool better = (w > 0.0) & (gain > best);
            best = better ? gain : best;
            best_community = better ? c : best_community;
        }
        if constexpr (Empty) {
            to_empty = shares & (0.0 > best);
            best = to_empty ? 0.0 : best;
        }
        if (!(best > base)) return false;
    } else {
        // The same comparisons, decided without fused arithmetic: staying is
        // fma(k - W, s, w_own), a candidate fma(-s, Sigma, w).
        fused_maximum best(k - own_weight, s, weight_to_own);
        bool moves = false;
        for (std::uint64_t e = row.begin; e < row.end; ++e) {
            const std::uint32_t c = communities[node_of(indices[e])];
            const double w = slots[c].edge_weight;
            slots[c].edge_weight = 0.0;
            const bool better = best.offer(w > 0.0, -s, slots[c].total_weight, w);
            moves |= better;
            best_community = better ? c : best_community;
        }
        if constexpr (Empty) {
            to_empty = best.offer(shares, -s, 0.0, 0.0);
            moves |= to_empty;
        }
        if (!moves) return false;
    }

    if constexpr (Empty) {
        if (to_empty) best_community = st.free_labels[--st.num_free_labels];
        ++st.label_members[best_community];
    }
    communities[n] = best_community;
    slots[best_community].total_weight += k;
    slots[own].total_weight -= k;
    if constexpr (Empty) {
        if (--st.label_members[own] == 0) {
            slots[own].total_weight = 0.0;
            st.free_labels[st.num_free_labels++] = own;
        }
    }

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

// Software prefetch hints, a pipeline over the nodes still to come in the
// visiting sequence (the level's order, or the queue): the row offsets of the
// node 32 ahead; every cache line of the row (indices and data) and the label
// of the node 16 ahead; the labels of all neighbours of the node 8 ahead, its
// degree and its own community's slot.  Nodes come in random order, so
// without them every row and almost every neighbour's label is a cache miss
// waited for; with them the misses of several nodes overlap.  There is no
// fourth stage for the neighbours' label slots (benchmarks/RESULTS.md).
// Hints never change results.
template <class Index>
inline void prefetch_far(const run_state<Index> &st, std::uint32_t n) {
    prefetch(&st.indptr[n]);
}
template <class Index>
inline void prefetch_mid(const run_state<Index> &st, std::uint32_t n) {
    const std::uint64_t b = static_cast<std::uint64_t>(st.indptr[n]);
    const std::uint64_t e = static_cast<std::uint64_t>(st.indptr[n + 1]);
    constexpr std::uint64_t per_line = 64 / sizeof(Index);
    for (std::uint64_t p = b; p < e; p += per_line) prefetch(&st.indices[p]);
    for (std::uint64_t p = b; p < e; p += 16) prefetch(&st.data[p]);
    prefetch(&st.communities[n]);
}
template <class Index>
inline void prefetch_near(const run_state<Index> &st, std::uint32_t n) {
    const std::uint64_t b = static_cast<std::uint64_t>(st.indptr[n]);
    const std::uint64_t e = static_cast<std::uint64_t>(st.indptr[n + 1]);
    for (std::uint64_t p = b; p < e; ++p) prefetch(&st.communities[node_of(st.indices[p])]);
    prefetch(&st.weighted_degrees[n]);
    prefetch(&st.communities_by_label[st.communities[n]]);
}

enum class pass_result { none_moved, moved, interrupted };

// Watch over a queue phase for a return to an earlier state: the labels of
// the nodes, the community weights (bits) and the queue's contents in order.
// Only the weights of labels the nodes carry at the start can change or be
// read (a node only joins a label a neighbour carries), so only those are
// part of the state: the watch costs O(num_nodes), not O(num_cells).
// Brent's method: the state is kept at steps 2^j and every later state is
// compared with the one kept, so a cycle is found within a few of its
// lengths.  Comparing goes through three running hashes, kept up to date in
// O(1) per step, and only equal hashes are confirmed by comparing the
// states themselves, so a repeat is reported exactly when there is one.
template <class Index>
class queue_cycle_watch {
public:
    explicit queue_cycle_watch(const run_state<Index> &st)
        : num_nodes_(st.num_nodes), labels_(st.communities.begin(), st.communities.begin() + st.num_nodes) {
        for (std::uint64_t n = 0; n < num_nodes_; ++n) labels_hash_ += label_key(n, st.communities[n]);
        std::sort(labels_.begin(), labels_.end());
        labels_.erase(std::unique(labels_.begin(), labels_.end()), labels_.end());
        for (const std::uint32_t c : labels_) {
            weights_.push_back(st.communities_by_label[c].total_weight);
            weights_hash_ += weight_key(c, weights_.back());
        }
        for (std::uint64_t i = 0, slot = st.head_slot; i < st.queue_tail - st.queue_head; ++i) {
            pushed(st.queue[slot]);
            if (++slot == st.queue.size()) slot = 0;
        }
        keep(st);
    }

    // Records one queue step: node n, which carried label `from`, was taken
    // from the front and evaluated; the nodes queued by the evaluation sit
    // behind the former tail slot.
    void step(const run_state<Index> &st, std::uint32_t n, std::uint32_t from, std::uint64_t old_tail,
              std::uint64_t old_tail_slot) {
        queue_hash_ -= mix(n) * head_power_;
        head_power_ *= base;
        const std::uint32_t to = st.communities[n];
        if (to != from) {
            labels_hash_ += label_key(n, to) - label_key(n, from);
            reweigh(st, from);
            reweigh(st, to);
        }
        for (std::uint64_t slot = old_tail_slot; old_tail != st.queue_tail; ++old_tail) {
            pushed(st.queue[slot]);
            if (++slot == st.queue.size()) slot = 0;
        }
    }

    // True when the state now equals the one kept, which proves a cycle.
    bool repeated(const run_state<Index> &st) {
        ++since_kept_;
        if (labels_hash_ == kept_labels_hash_ && weights_hash_ == kept_weights_hash_ &&
            queue_hash_ * kept_head_power_ == kept_queue_hash_ * head_power_ &&
            st.queue_tail - st.queue_head == kept_queue_.size() && equals_kept(st))
            return true;
        if (since_kept_ == period_) {
            keep(st);
            period_ *= 2;
        }
        return false;
    }

private:
    static constexpr std::uint64_t base = 0x9E3779B97F4A7C15ull;  // odd: powers stay invertible mod 2^64

    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    static std::uint64_t label_key(std::uint64_t n, std::uint32_t label) { return mix((n << 32) | label); }
    static std::uint64_t weight_key(std::uint64_t c, double w) {
        std::uint64_t bits;
        std::memcpy(&bits, &w, sizeof bits);
        return mix(bits ^ mix(c));
    }
    void reweigh(const run_state<Index> &st, std::uint32_t c) {
        double &w = weights_[std::lower_bound(labels_.begin(), labels_.end(), c) - labels_.begin()];
        weights_hash_ += weight_key(c, st.communities_by_label[c].total_weight) - weight_key(c, w);
        w = st.communities_by_label[c].total_weight;
    }
    // Queue hash: sum of mix(node) * base^position, positions counted from
    // the watch's start; head_power_ = base^(position of the front).
    void pushed(std::uint32_t n) {
        queue_hash_ += mix(n) * tail_power_;
        tail_power_ *= base;
    }

    void keep(const run_state<Index> &st) {
        kept_labels_hash_ = labels_hash_;
        kept_weights_hash_ = weights_hash_;
        kept_queue_hash_ = queue_hash_;
        kept_head_power_ = head_power_;
        kept_labels_.assign(st.communities.begin(), st.communities.begin() + num_nodes_);
        kept_weights_ = weights_;
        kept_queue_.clear();
        for (std::uint64_t i = 0, slot = st.head_slot; i < st.queue_tail - st.queue_head; ++i) {
            kept_queue_.push_back(st.queue[slot]);
            if (++slot == st.queue.size()) slot = 0;
        }
        since_kept_ = 0;
    }
    bool equals_kept(const run_state<Index> &st) const {
        if (!std::equal(kept_labels_.begin(), kept_labels_.end(), st.communities.begin())) return false;
        for (std::uint64_t j = 0; j < labels_.size(); ++j)
            if (std::memcmp(&kept_weights_[j], &st.communities_by_label[labels_[j]].total_weight, sizeof(double)))
                return false;
        for (std::uint64_t i = 0, slot = st.head_slot; i < kept_queue_.size(); ++i) {
            if (kept_queue_[i] != st.queue[slot]) return false;
            if (++slot == st.queue.size()) slot = 0;
        }
        return true;
    }

    std::uint64_t num_nodes_;
    std::vector<std::uint32_t> labels_;  // labels carried at the start, sorted
    std::vector<double> weights_;        // their weights as the weight hash has them
    std::uint64_t labels_hash_ = 0, weights_hash_ = 0, queue_hash_ = 0;
    std::uint64_t head_power_ = 1, tail_power_ = 1;
    std::uint64_t kept_labels_hash_ = 0, kept_weights_hash_ = 0, kept_queue_hash_ = 0, kept_head_power_ = 1;
    std::vector<std::uint32_t> kept_labels_;
    std::vector<double> kept_weights_;
    std::vector<std::uint32_t> kept_queue_;
    std::uint64_t since_kept_ = 0, period_ = 1;
};

// Queue evaluations per node of the level after which the queue phase starts
// watching for a repeated state, and after which it ends in any case: far
// beyond what any queue phase on a symmetric graph takes
// (benchmarks/RESULTS.md), so the cap changes no run on a graph the caller
// is meant to pass.  Runs on asymmetric graphs that do end can take far
// longer; the cap gives those other labels, and ends the ones that would
// never end.
inline constexpr std::uint64_t queue_watch_after_per_node = 32;
inline constexpr std::uint64_t queue_cap_per_node = 256;

// The queue phase from the point where it has gone on far longer than any
// phase on a symmetric graph: the same steps, each recorded by a
// queue_cycle_watch.  On a proven cycle the phase ends there, its queue
// emptied; the labels it has then are kept.  Cycles too long to be seen
// soon (several independent ones in one graph repeat together only after
// the least common multiple of their lengths) end the same way at the cap.
// Rare, so not tuned.
template <class Arith, class Index, class Host>
bool move_queued_nodes_watched(run_state<Index> &st, Host &host) {
    std::uint64_t *bits = st.bitset.data();
    queue_cycle_watch<Index> watch(st);
    const std::uint64_t cap = queue_cap_per_node * st.num_nodes;
    while (st.queue_head != st.queue_tail) {
        const std::uint32_t n = st.queue_front();
        const std::uint32_t from = st.communities[n];
        const std::uint64_t old_tail = st.queue_tail, old_tail_slot = st.tail_slot;
        clear_bit(bits, n);
        evaluate_node<Arith, false>(st, n);
        st.queue_pop();
        watch.step(st, n, from, old_tail, old_tail_slot);
        if (handled_node(st, host, n)) return false;
        if (watch.repeated(st) || st.queue_head >= cap) {
            while (st.queue_head != st.queue_tail) {
                clear_bit(bits, st.queue_front());
                st.queue_pop();
            }
            break;
        }
    }
    return true;
}

// First pass of the level: evaluates every node once, in node_order.  Starts
// with an empty queue; nodes queued here stay queued.  Polls the host after
// every 131,072 units of work handled in the run (see poll_interval).
template <class Arith, bool Empty, class Index, class Host>
PELMA_LEIDEN_INLINE pass_result move_nodes_first_pass(run_state<Index> &st, Host &host) {
    st.queue_clear();
    const std::uint32_t *order = st.node_order.data();
    const std::uint64_t num_nodes = st.num_nodes;
    bool any_moved = false;
    for (std::uint64_t p = 0; p < num_nodes; ++p) {
        if constexpr (use_prefetch) {
            if (p + 32 < num_nodes) prefetch_far(st, order[p + 32]);
            if (p + 16 < num_nodes) prefetch_mid(st, order[p + 16]);
            if (p + 8 < num_nodes) prefetch_near(st, order[p + 8]);
        }
        const std::uint32_t n = order[p];
        if (evaluate_node<Arith, Empty>(st, n)) any_moved = true;
        if (handled_node(st, host, n)) return pass_result::interrupted;
    }
    return any_moved ? pass_result::moved : pass_result::none_moved;
}

// Queue phase: evaluates queued nodes in FIFO order until the queue is empty;
// moves append further nodes.  Ends with an empty queue and an all-clear
// bitset.  Returns false when the host's poll (see poll_interval) asked to stop.
//
// The phase is deterministic: what follows depends only on the partition
// (labels and community weights, to the bit) and the queue's contents in
// order.  For a symmetric graph every move raises modularity, so the queue
// drains (real runs evaluate about 8 to 13 nodes per node here).  For an
// asymmetric one (a directed kNN graph passed unsymmetrised) the gains are
// no longer differences of one objective, and the phase can return to a
// state it has been in and would then go round forever.  After 32
// evaluations per node, far more than any drained phase takes, the phase
// goes on under a watch for exactly such a repeat (queue_cycle_watch) and
// ends as soon as one happens.  A repeat proves the phase would never end,
// so no phase that drains is changed by the watch; a cap far beyond any
// phase on a symmetric graph ends the cycles the watch does not catch in
// time.
// With Empty (passes from a partition) labels come and go, which the watch
// does not follow; such phases end at the cap alone.
template <class Arith, bool Empty, class Index, class Host>
PELMA_LEIDEN_INLINE bool move_queued_nodes(run_state<Index> &st, Host &host) {
    std::uint64_t *bits = st.bitset.data();
    const std::uint32_t *queue = st.queue.data();
    const std::uint64_t watch_after = queue_watch_after_per_node * st.num_nodes;
    [[maybe_unused]] const std::uint64_t cap = queue_cap_per_node * st.num_nodes;
    while (st.queue_head != st.queue_tail) {
        if constexpr (use_prefetch) {
            const std::uint64_t waiting = st.queue_tail - st.queue_head;
            if (32 < waiting) prefetch_far(st, queue[st.queue_slot_ahead(32)]);
            if (16 < waiting) prefetch_mid(st, queue[st.queue_slot_ahead(16)]);
            if (8 < waiting) prefetch_near(st, queue[st.queue_slot_ahead(8)]);
        }
        const std::uint32_t n = st.queue_front();
        clear_bit(bits, n);
        evaluate_node<Arith, Empty>(st, n);
        st.queue_pop();
        if (handled_node(st, host, n)) return false;
        if constexpr (Empty) {
            if (st.queue_head >= cap) [[unlikely]] {
                while (st.queue_head != st.queue_tail) {
                    clear_bit(bits, st.queue_front());
                    st.queue_pop();
                }
                break;
            }
        } else if (st.queue_head == watch_after) [[unlikely]] {
            return move_queued_nodes_watched<Arith>(st, host);
        }
    }
    return true;
}

}  // namespace pelma::leiden
