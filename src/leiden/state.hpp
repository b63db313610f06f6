// Working state of one clustering run and the two steps that set it up:
// building it from the input graph and drawing the random node order of a
// level.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../frame/memory.hpp"
#include "types.hpp"

#ifndef PELMA_LEIDEN_PREFETCH
#define PELMA_LEIDEN_PREFETCH 1
#endif

namespace pelma::leiden {

// Software prefetch hints for the irregular reads of local moving,
// refinement and aggregation.  They only hide memory latency; results never
// depend on them.  Local moving runs a pipeline over the nodes ahead (whole
// rows and every neighbour's label), aggregation a similar one over the
// members of the refined communities, and refinement local moving's when it
// visits nodes in random order (in index order it reads rows in order and
// needs none).  There is no stage for the neighbours' community slots.
// Build with PELMA_LEIDEN_PREFETCH=0 to compare (the measurements behind
// these choices are in benchmarks/RESULTS.md, "Clustering core: figures
// behind its constants").
inline constexpr bool use_prefetch = PELMA_LEIDEN_PREFETCH != 0;

template <class T>
inline void prefetch(const T *p) noexcept {
    if constexpr (use_prefetch) __builtin_prefetch(p);
}

// The interrupt poll runs after every 131,072 units of work handled in the
// run (local moving and refinement together, over all levels).  A node counts
// one unit plus one per 16 entries of its row, so the poll comes after a few
// milliseconds of work whatever the graph's density: every 131,072 nodes of a
// kNN graph, every few thousand nodes of a dense one (whose rows of thousands
// of entries would otherwise keep Ctrl-C waiting for seconds).  The poll's own
// cost (a system call for the lock-free hosts) stays negligible.  Counting
// over the whole run makes small graphs, whose passes never reach 131,072
// nodes, polled too.
inline constexpr std::uint64_t poll_interval = 131072;

// ---- state ----------------------------------------------------------------

// What local moving reads per community label, side by side in one 16-byte
// slot so that a label costs one cache line, not two: the edge weight from
// the node being evaluated into the community (all zero between
// evaluations), and the community's total weighted degree.
struct community_slot {
    double edge_weight;
    double total_weight;
};

// The same pair for refinement, indexed by refined community (its root):
// the edge weight from the node being visited (all zero between visits; also
// the accumulator of aggregation) and the refined community's total degree.
struct refined_slot {
    double edge_weight;
    double total_weight;
};

// One aggregate graph storage set, sized on first use (aggregate_graph).
template <class Index>
struct aggregate_storage {
    scratch_vector<float> data;
    scratch_vector<Index> indices;
    scratch_vector<Index> indptr;
};

// Node identifiers, labels and counts are unsigned 32-bit.  A label is the
// level-0 index of the cell whose one-cell community it descends from, so
// label-indexed arrays keep num_cells entries for the whole run.
template <class Index>
struct run_state {
    // The graph of the current level.
    const float *data = nullptr;
    const Index *indices = nullptr;
    const Index *indptr = nullptr;

    std::uint64_t num_cells = 0;
    std::uint64_t num_nodes = 0;     // nodes of the current level
    std::uint64_t level = 0;         // 0 for the input graph
    bool input_loops = false;        // rows of the input graph may start with a self-loop (run_plan)
    std::uint64_t work_handled = 0;  // over the whole run, for the interrupt poll
    std::uint64_t next_poll = poll_interval;
    std::uint64_t rng = 0;  // generator state
    double total_weighted_degree = 0.0;
    double scaled_resolution = 0.0;  // resolution / total_weighted_degree, fixed for the run
    std::uint32_t num_refined_communities = 0;

    // Node-indexed (first num_nodes entries used) unless noted.
    scratch_vector<std::uint32_t> node_order;   // visiting order; also contiguous_to_original,
                                                // community_nodes, community_sizes (label-indexed)
    scratch_vector<std::uint32_t> communities;  // label of each node
    scratch_vector<double> weighted_degrees;
    scratch_vector<community_slot> communities_by_label;  // label-indexed
    scratch_vector<refined_slot> refined_by_root;         // indexed by refined-community root
    scratch_vector<std::uint32_t> queue;                  // FIFO ring of num_cells + 1 slots; also
                                                          // original_to_contiguous, touched_communities
    scratch_vector<std::uint64_t> bitset;                 // bit n: node n is queued (local moving) or
                                                          // has been joined (refinement); clear otherwise

    std::uint32_t *final_communities = nullptr;    // caller's output; cell -> node map from level 1 on
    std::uint32_t *refined_communities = nullptr;  // final_communities at level 0, own storage later
    // Sized only for runs that start passes from a partition (passes.hpp):
    scratch_vector<std::uint32_t> label_first;    // label-indexed scratch
    scratch_vector<std::uint32_t> label_members;  // label-indexed: nodes of the level carrying it
    scratch_vector<std::uint32_t> free_labels;    // stack of labels no node carries
    scratch_vector<double> label_totals;          // label-indexed scratch (partition_modularity)
    scratch_vector<std::uint32_t> cell_labels;    // each cell's label after level 0 of a pass
    scratch_vector<double> cell_degrees;          // each cell's weighted degree, for start_pass
    std::uint64_t num_free_labels = 0;
    scratch_vector<std::uint32_t> refined_storage;        // num_nodes of level 1 entries
    scratch_vector<std::uint32_t> community_node_indptr;  // num_refined_communities of level 0, + 1

    aggregate_storage<Index> storage[2];  // written at even / odd levels; [1] may hold a copy
                                          // of the input graph during level 0 (build_state)

    // The level-0 graph (the caller's arrays or their copy), where a pass
    // that starts from a partition begins again.
    const float *input_data = nullptr;
    const Index *input_indices = nullptr;
    const Index *input_indptr = nullptr;
    aggregate_storage<Index> input_copy;  // the copy, when several passes read it

    // Queue ring.  At most num_nodes <= num_cells nodes are ever in the ring at
    // once, counting the node being evaluated (the bitset keeps a node from
    // being queued twice, and a node is never queued while it is evaluated),
    // so a ring of num_cells + 1 slots always has a free slot at its tail.
    std::uint64_t queue_head = 0, queue_tail = 0;  // counters, only grow
    std::uint64_t head_slot = 0, tail_slot = 0;    // their positions in the ring

    void queue_clear() { queue_head = queue_tail = head_slot = tail_slot = 0; }
    std::uint32_t queue_front() const { return queue[head_slot]; }
    void queue_pop() {
        if (++head_slot == queue.size()) head_slot = 0;
        ++queue_head;
    }
    // Slot of the node `ahead` places behind the head (for prefetching);
    // needs ahead < queue_tail - queue_head.
    std::uint64_t queue_slot_ahead(std::uint64_t ahead) const {
        std::uint64_t s = head_slot + ahead;
        return s >= queue.size() ? s - queue.size() : s;
    }
};

// Input graphs of at least this many bytes (indices and data) are copied
// into huge-page storage for the run (build_state).  Smaller ones are read
// fast enough where they are: the prefetch pipelines hide their page walks,
// while the copy is fresh memory whose first touch is costly on a shared
// (virtual) machine; only large graphs save more in page walks than the copy
// costs (benchmarks/RESULTS.md).
inline constexpr std::uint64_t copied_graph_bytes = std::uint64_t{128} << 20;

// Counts node n handled (its share of work, see poll_interval) and polls the
// host when the next poll is due.  True when the host asked to stop.
template <class Index, class Host>
inline bool handled_node(run_state<Index> &st, Host &host, std::uint32_t n) {
    const std::uint64_t entries =
        static_cast<std::uint64_t>(st.indptr[n + 1]) - static_cast<std::uint64_t>(st.indptr[n]);
    st.work_handled += 1 + (entries >> 4);
    if (st.work_handled < st.next_poll) [[likely]]
        return false;
    st.next_poll = st.work_handled + poll_interval;
    return host.interrupted();
}

inline bool test_bit(const std::uint64_t *bits, std::uint32_t n) { return (bits[n >> 6] >> (n & 63)) & 1; }
inline void set_bit(std::uint64_t *bits, std::uint32_t n) { bits[n >> 6] |= std::uint64_t{1} << (n & 63); }
inline void clear_bit(std::uint64_t *bits, std::uint32_t n) { bits[n >> 6] &= ~(std::uint64_t{1} << (n & 63)); }

// Column of an edge as a node id.  Stored indices are in [0, num_nodes) and
// num_nodes < 2^32; the unsigned conversion also reads back aggregate node
// ids >= 2^31 stored in a signed 32-bit Index.
template <class Index>
inline std::uint32_t node_of(Index v) {
    return static_cast<std::uint32_t>(v);
}

// Positions of a node's row, minus its leading self-loop at levels >= 1 (the
// aggregate puts a node's internal weight first in its row; the gains use the
// node's weighted degree instead), and at level 0 when the input's rows may
// start with one (a loop counts inside its cell's community: in the degree,
// never in a gain).
struct row_span {
    std::uint64_t begin, end;
};
template <class Index>
inline row_span row_of(const run_state<Index> &st, std::uint32_t n) {
    std::uint64_t b = static_cast<std::uint64_t>(st.indptr[n]);
    std::uint64_t e = static_cast<std::uint64_t>(st.indptr[n + 1]);
    if ((st.level > 0 || st.input_loops) && b != e && node_of(st.indices[b]) == n) ++b;
    return {b, e};
}

// Builds the state of a run: every cell alone in its own community, weighted
// degrees, the scaled resolution, the generator seeded.  The graph must have
// passed validate_graph.  `several_passes`: the level-0 graph is read again
// after level 1 has been written (a copy then needs storage of its own), and
// passes start from a partition (the cells' degrees are kept for them).
// Throws std::bad_alloc.
template <class Index>
void build_state(run_state<Index> &st, const graph_view<Index> &graph, float resolution, std::uint64_t seed,
                 std::uint32_t *final_communities, const random_source &random, bool several_passes = false) {
    st.rng = random.srand(seed);
    const std::uint64_t n = graph.num_cells;
    st.num_cells = st.num_nodes = n;
    st.level = 0;
    st.data = graph.data;
    st.indices = graph.indices;
    st.indptr = graph.indptr;
    st.final_communities = st.refined_communities = final_communities;

    st.node_order.resize(n);
    st.communities.resize(n);
    st.queue.resize(n + 1);
    st.weighted_degrees.resize(n);
    st.communities_by_label.resize(n);
    st.refined_by_root.resize(n);
    st.bitset.resize((n + 63) / 64, 0);
    if (several_passes) st.cell_degrees.resize(n);

    // A large input graph is copied into the storage set of odd levels, which
    // is backed by huge pages (the caller's arrays are not): level 0 reads
    // its rows in random order, and with 4 KiB pages nearly every row costs
    // a page walk.  The set then holds the level-0 graph and is large enough
    // for every aggregate written into it later.  When several passes read
    // the level-0 graph, the copy has storage of its own instead.
    const std::uint64_t num_edges = n ? static_cast<std::uint64_t>(graph.indptr[n]) : 0;
    float *copy_data = nullptr;
    Index *copy_indices = nullptr;
    if (num_edges * (sizeof(Index) + sizeof(float)) >= copied_graph_bytes) {
        aggregate_storage<Index> &copy = several_passes ? st.input_copy : st.storage[1];
        copy.data.resize(num_edges);
        copy.indices.resize(num_edges);
        copy.indptr.assign(graph.indptr, graph.indptr + n + 1);
        copy_data = copy.data.data();
        copy_indices = copy.indices.data();
        st.data = copy_data;
        st.indices = copy_indices;
        st.indptr = copy.indptr.data();
    }

    // Weighted degree k_i: the row's weights summed in double, in row order;
    // the total in cell order.
    double total = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        double k = 0.0;
        const std::uint64_t b = static_cast<std::uint64_t>(graph.indptr[i]);
        const std::uint64_t e = static_cast<std::uint64_t>(graph.indptr[i + 1]);
        for (std::uint64_t p = b; p < e; ++p) k += static_cast<double>(graph.data[p]);
        if (copy_data) {
            std::copy(graph.data + b, graph.data + e, copy_data + b);
            std::copy(graph.indices + b, graph.indices + e, copy_indices + b);
        }
        st.weighted_degrees[i] = k;
        if (several_passes) st.cell_degrees[i] = k;
        st.communities_by_label[i] = {0.0, k};
        st.refined_by_root[i].edge_weight = 0.0;
        st.communities[i] = static_cast<std::uint32_t>(i);
        total += k;
    }
    st.total_weighted_degree = total;
    st.scaled_resolution = static_cast<double>(resolution) / total;
    st.input_data = st.data;
    st.input_indices = st.indices;
    st.input_indptr = st.indptr;
}

// Fills node_order[0 .. num_nodes) with a uniformly random permutation:
// the inside-out Fisher-Yates shuffle, one randint per node.
template <class Index>
void draw_node_order(run_state<Index> &st, const random_source &random) {
    std::uint32_t *order = st.node_order.data();
    const std::uint32_t num_nodes = static_cast<std::uint32_t>(st.num_nodes);
    for (std::uint32_t i = 0; i < num_nodes; ++i) {
        const std::uint32_t j = random.randint(i + 1, &st.rng);
        if (j != i) order[i] = order[j];
        order[j] = i;
    }
}

}  // namespace pelma::leiden
