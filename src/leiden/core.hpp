// Leiden clustering of a weighted cell-cell graph under modularity with a
// resolution parameter, followed by a minimum cluster size rule.  Pure C++:
// the host supplies the generator, progress reports and interrupt poll.
//
// One run is one or more passes; each pass goes level by level:
//
//   build state: every cell alone, weighted degrees, seeded generator
//   if a membership is given: start the first pass from it
//   pass:
//     loop:
//       host.progress_move(level, num_nodes)
//       draw a random node order (Fisher-Yates with randint)
//       local moving, first pass over all nodes (from a partition, a node
//           may also leave for an empty community)
//       from single cells: if no node moved, leave the loop
//       local moving, queue of neighbours of moved nodes until it drains
//           (or provably cycles)
//       from a partition: if every node is a community of its own, leave
//       host.progress_refinement(level)
//       refinement: greedy merges inside communities -> refined communities
//           (from a partition: nodes visited in the level's random order,
//           and when nothing merged, the communities
//           themselves), numbered, node arrays compacted, cell -> node map
//           updated, host.progress_aggregation(level) after the compaction
//       aggregation: refined communities become the next level's nodes
//       level += 1
//       from single cells: if 100 levels in a row merged nothing, leave
//   if level == 0 after a pass: every cell alone (an error for the entry
//       points that say so, else single-cell labels)
//   from a partition, beyond level 0: the partition carried down to the
//       cells, local moving once more on the input graph
//   more passes (n_iterations, or until two in a row change little): the
//       next starts at level 0 from this pass's partition; the generator's
//       stream continues
//   final labels: number clusters of >= min_cluster_size cells, lend the
//       others a nearest neighbour's label
//
// Labels are a deterministic function of (graph, resolution,
// min_cluster_size, seed, membership, passes): the generator is the only
// source of randomness, every floating-point sum has a fixed order and every
// fused step rounds once (std::fma, or decisions equal to its, fused.hpp),
// whatever the instruction set and the fused path; the Index width changes
// only the storage type of indices and offsets.  No global or static mutable
// state: several runs may go on at once on different threads.
#pragma once

#include <cstdint>

#include "aggregation.hpp"
#include "final_labels.hpp"
#include "fused.hpp"
#include "local_moving.hpp"
#include "passes.hpp"
#include "refinement.hpp"
#include "state.hpp"
#include "types.hpp"
#include "validate.hpp"

namespace pelma::leiden {

// Levels in a row whose refinement merged nothing (the next level's graph is
// the same as this one's) after which the run ends with the labels it has.
//
// A level whose first pass moves a node goes on to the next level.  For a
// symmetric graph each move raises modularity, so this ends; real runs have
// at most a few such levels in a row.  An asymmetric graph (a directed kNN graph passed
// unsymmetrised) has no such objective: a few aggregate nodes can change
// communities back and forth forever.  Such a cycle cannot be told from a
// slow end by looking at the state, since every level draws a new node
// order; so the loop is capped, far beyond any run on a symmetric graph
// (benchmarks/RESULTS.md).  Asymmetric runs that end after longer stretches
// get other labels.
inline constexpr std::uint64_t max_levels_without_merges = 100;

// The phases that evaluate fused gains, compiled once per fused path; the
// hardware path's are compiled with the fused multiply-add instruction, so
// they may only run on a processor that has it.
template <class Arith>
struct fused_phases;

template <>
struct fused_phases<fused_in_software> {
    template <bool Empty, class Index, class Host>
    static pass_result first_pass(run_state<Index> &st, Host &host) {
        return move_nodes_first_pass<fused_in_software, Empty>(st, host);
    }
    template <bool Empty, class Index, class Host>
    static bool queued(run_state<Index> &st, Host &host) {
        return move_queued_nodes<fused_in_software, Empty>(st, host);
    }
    template <bool Shuffled, class Index, class Host>
    static bool refine(run_state<Index> &st, Host &host) {
        return merge_within_communities<fused_in_software, Shuffled>(st, host);
    }
};

template <>
struct fused_phases<fused_in_hardware> {
    template <bool Empty, class Index, class Host>
    PELMA_LEIDEN_FMA_TARGET static pass_result first_pass(run_state<Index> &st, Host &host) {
        return move_nodes_first_pass<fused_in_hardware, Empty>(st, host);
    }
    template <bool Empty, class Index, class Host>
    PELMA_LEIDEN_FMA_TARGET static bool queued(run_state<Index> &st, Host &host) {
        return move_queued_nodes<fused_in_hardware, Empty>(st, host);
    }
    template <bool Shuffled, class Index, class Host>
    PELMA_LEIDEN_FMA_TARGET static bool refine(run_state<Index> &st, Host &host) {
        return merge_within_communities<fused_in_hardware, Shuffled>(st, host);
    }
};

// Passes a run makes at most when asked to repeat them until they change
// little (n_iterations = -1, min_gain_per_pass below), far more than runs
// on the benchmarks' graphs make.  Partitions of equal quality could in principle alternate forever, and so
// can runs on asymmetric graphs, which have no objective at all.
inline constexpr std::uint64_t max_passes_until_stable = 50;

// Repeating passes until they change nothing (n_iterations = -1) ends after
// two passes in a row that each changed no label or raised the modularity of
// the cells' partition by less than this.  One pass that finds nothing new is
// not enough: the next one draws other node orders and may still split a
// cluster that holds two groups.  The threshold ends the long tails of
// passes that each move a few cells between clusters of nearly equal gain,
// which without it can run into the cap on large graphs.  On small graphs a
// single cell's move is mostly worth more than 1e-5, so there mostly only
// passes that change nothing count.
inline constexpr double min_gain_per_pass = 1e-5;

enum class pass_start { singletons, partition };

// One pass: levels until the stopping rule of `start` (see the outline
// above).  False when the host's poll asked to stop.
template <class Arith, class Index, class Host>
bool run_levels(run_state<Index> &st, Host &host, const random_source &random, pass_start start) {
    const bool from_partition = start == pass_start::partition;
    std::uint64_t levels_without_merges = 0;
    for (;;) {
        host.progress_move(st.level, st.num_nodes);
        draw_node_order(st, random);
        // Level 0 of a pass starts with the counts start_pass made.
        if (from_partition && st.level > 0) count_label_members(st);
        const pass_result first = from_partition ? fused_phases<Arith>::template first_pass<true>(st, host)
                                                 : fused_phases<Arith>::template first_pass<false>(st, host);
        if (first == pass_result::interrupted) return false;
        if (first == pass_result::none_moved && !from_partition) break;
        if (first == pass_result::moved && !(from_partition ? fused_phases<Arith>::template queued<true>(st, host)
                                                            : fused_phases<Arith>::template queued<false>(st, host)))
            return false;
        if (from_partition && st.level == 0)
            std::copy(st.communities.begin(), st.communities.begin() + st.num_cells, st.cell_labels.begin());
        if (from_partition && count_communities(st) == st.num_nodes) break;
        host.progress_refinement(st.level);
        if (!(from_partition ? fused_phases<Arith>::template refine<true>(st, host)
                             : fused_phases<Arith>::template refine<false>(st, host)))
            return false;
        bool merged = st.num_refined_communities < st.num_nodes;
        if (from_partition && !merged) {
            // Some nodes share a community: aggregate those instead, so that
            // every level of a pass from a partition has fewer nodes.
            refine_by_communities(st);
            merged = true;
        }
        finish_refinement(st, host);
        aggregate_graph(st);
        if (st.level == 0) {
            // From level 1 on the refined communities of a level's nodes live
            // in their own array; final_communities keeps the cell -> node map.
            if (st.refined_storage.size() < st.num_refined_communities) {
                st.refined_storage.clear();
                st.refined_storage.resize(st.num_refined_communities);
            }
            st.refined_communities = st.refined_storage.data();
        }
        enter_next_level(st);
        if (!from_partition) {
            levels_without_merges = merged ? 0 : levels_without_merges + 1;
            if (levels_without_merges == max_levels_without_merges) break;
        }
    }
    return true;
}

// The end of a pass from a partition that went beyond level 0: its partition
// carried down to the cells, and local moving once more on the input graph.
// Aggregate nodes move as a whole, so a pass leaves cells that the levels
// above moved along with their refined community although they are better
// off elsewhere; on a 200,000-cell planted partition about 1 % of the cells
// after two passes, worth 0.004 to 0.017 of modularity.  Level 0's local
// moving left every cell where moving it alone gained nothing, so the queue
// starts as if the cells that changed label since had just moved there: in
// increasing cell order each such cell and its neighbours of another label
// (a label that left and came back to a cell counts as unchanged).  `labels`
// is num_cells scratch.  False when the host's poll asked to stop.
template <class Arith, class Index, class Host>
bool move_cells_again(run_state<Index> &st, Host &host, std::uint32_t *labels) {
    std::uint32_t *changed = st.cell_labels.data();
    for (std::uint64_t x = 0; x < st.num_cells; ++x)
        changed[x] = st.communities[st.final_communities[x]] != changed[x];
    pass_labels(st, labels);
    start_pass(st, labels);
    host.progress_move(st.level, st.num_nodes);
    st.queue_clear();
    std::uint64_t *bits = st.bitset.data();
    auto push = [&](std::uint32_t n) {
        if (test_bit(bits, n)) return;
        set_bit(bits, n);
        st.queue[st.tail_slot] = n;
        if (++st.tail_slot == st.queue.size()) st.tail_slot = 0;
        ++st.queue_tail;
    };
    for (std::uint64_t x = 0; x < st.num_cells; ++x) {
        if (!changed[x]) continue;
        const std::uint32_t cell = static_cast<std::uint32_t>(x);
        push(cell);
        const row_span row = row_of(st, cell);
        for (std::uint64_t e = row.begin; e < row.end; ++e) {
            const std::uint32_t b = node_of(st.indices[e]);
            if (labels[b] != labels[x]) push(b);
        }
    }
    return fused_phases<Arith>::template queued<true>(st, host);
}

// What a run is asked to do beyond the graph and its parameters.
struct run_plan {
    // One label per cell, each below num_cells, to start the first pass
    // from; nullptr starts it from single cells.
    const std::uint32_t *membership = nullptr;
    // Passes to make: at least 1, or -1 for "until two passes in a row change
    // little" (min_gain_per_pass; at most max_passes_until_stable).
    std::int64_t passes = 1;
    // When a run ends with every cell alone: true labels the single cells
    // (run_result::singletons is set), false ends it with every_cell_alone.
    bool label_singletons = false;
    // A row of the input graph that starts with its own cell starts with a
    // self-loop, which counts inside the cell's community (the user API puts
    // every loop first in its row); false reads such entries as any other.
    bool input_loops = false;
};

// The run, with the fused gains evaluated the Arith way.
template <class Arith, class Index, class Host>
run_result cluster_on(const graph_view<Index> &graph, float resolution, std::uint32_t min_cluster_size,
                      std::uint64_t seed, const neighbor_table &neighbors, std::uint32_t *final_communities,
                      int *too_large, int *self_neighbors, const random_source &random, Host &host,
                      const run_plan &plan) {
    run_state<Index> st;
    const bool from_partitions = plan.membership != nullptr || plan.passes != 1;
    build_state(st, graph, resolution, seed, final_communities, random, from_partitions);
    st.input_loops = plan.input_loops;
    if (st.num_cells == 0) return {outcome::every_cell_alone, 0, 0};

    // Canonical labels a pass started from, and those it ended with.
    scratch_vector<std::uint32_t> started, ended;
    pass_start start = pass_start::singletons;
    if (from_partitions) {
        st.label_first.resize(st.num_cells);
        st.label_members.resize(st.num_cells);
        st.free_labels.resize(st.num_cells);
        st.cell_labels.resize(st.num_cells);
        if (plan.passes < 0) st.label_totals.resize(st.num_cells);
        ended.resize(st.num_cells);
    }
    if (plan.membership) {
        started.resize(st.num_cells);
        canonical_labels(plan.membership, started.data(), st.label_first.data(), st.num_cells);
        start_pass(st, started.data());
        start = pass_start::partition;
    }

    const std::uint64_t max_passes =
        plan.passes < 0 ? max_passes_until_stable : static_cast<std::uint64_t>(plan.passes);
    bool singletons = false;
    std::uint64_t passes = 0;
    double last_quality = 0.0;  // n_iterations -1: modularity after the pass before
    bool last_small = false;    // ... and whether that pass changed little
    for (;;) {
        host.progress_pass(passes + 1);
        if (!run_levels<Arith>(st, host, random, start)) return {outcome::interrupted, 0, 0};
        ++passes;
        if (start == pass_start::partition && st.level > 0) {
            if (!move_cells_again<Arith>(st, host, ended.data())) return {outcome::interrupted, 0, 0};
        } else if (st.level == 0) {
            // Every cell is a community of its own.  A pass from single cells
            // wrote no cell -> node map yet.
            if (!plan.label_singletons) return {outcome::every_cell_alone, 0, 0};
            for (std::uint64_t x = 0; x < st.num_cells; ++x) final_communities[x] = static_cast<std::uint32_t>(x);
            singletons = true;
            break;
        }
        if (passes == max_passes) break;
        pass_labels(st, ended.data());
        if (plan.passes < 0) {
            const double quality = partition_modularity(st, ended.data());
            const bool unchanged = !started.empty() && std::equal(ended.begin(), ended.end(), started.begin());
            const bool small = unchanged || (passes > 1 && !(quality - last_quality >= min_gain_per_pass));
            if (small && last_small) break;
            last_small = small;
            last_quality = quality;
        }
        std::swap(started, ended);
        if (ended.empty()) ended.resize(st.num_cells);
        start_pass(st, started.data());
        start = pass_start::partition;
    }
    run_result result = assign_final_labels(st, min_cluster_size, neighbors, too_large, self_neighbors);
    result.singletons = singletons;
    result.passes = passes;
    return result;
}

// Host requirements:
//   void progress_pass(std::uint64_t pass);   // 1, 2, ... before each pass
//   void progress_move(std::uint64_t level, std::uint64_t num_nodes);
//   void progress_refinement(std::uint64_t level);
//   void progress_aggregation(std::uint64_t level);
//   bool interrupted();   // polled after every 131,072 units of work in
//                         // local moving and refinement over the whole run
//                         // (poll_interval); true abandons the run
//
// `graph` must have passed validate_graph with final_communities as output;
// final_communities (num_cells entries) is also working storage during the
// run.  Allocation failure throws std::bad_alloc; all scratch memory is freed
// on every exit.  *too_large / *self_neighbors are only ever set (atomic OR).
// `path` fused_path::hardware needs a processor with the fused multiply-add
// instruction; both paths give the same labels.  The default plan is one
// pass from single cells, every cell alone being an error.
template <class Index, class Host>
run_result cluster(const graph_view<Index> &graph, float resolution, std::uint32_t min_cluster_size, std::uint64_t seed,
                   const neighbor_table &neighbors, std::uint32_t *final_communities, int *too_large,
                   int *self_neighbors, const random_source &random, Host &host, fused_path path,
                   const run_plan &plan = {}) {
    if (path == fused_path::hardware)
        return cluster_on<fused_in_hardware>(graph, resolution, min_cluster_size, seed, neighbors, final_communities,
                                             too_large, self_neighbors, random, host, plan);
    return cluster_on<fused_in_software>(graph, resolution, min_cluster_size, seed, neighbors, final_communities,
                                         too_large, self_neighbors, random, host, plan);
}

}  // namespace pelma::leiden
