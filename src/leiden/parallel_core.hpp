// The parallel Leiden core: one resolution on a team, with labels that depend
// only on the graph, the resolution, the seed, the number of passes and the
// initial membership (never on the team size, the schedule, the build level
// or the index width).  Pure C++: the host supplies progress, the interrupt
// poll and the generator; the team runs the steps.
//
//   weights: integer form chosen (parallel_state.hpp), degrees summed
//   pass (from single cells, or from a partition: the membership, or the
//       labels of the pass before):
//     loop over levels:
//       host.progress_move(level, num_nodes)
//       local moving from every node (parallel_moving.hpp); from a
//           partition a node may also leave for an empty community
//       from single cells: if no node moved, leave the loop
//       from a partition: if every node is a community of its own, leave
//       host.progress_refinement(level); refinement (parallel_refinement.hpp)
//       from a partition, when nothing merged: the communities themselves
//       host.progress_aggregation(level); aggregation
//       from single cells: if 100 levels in a row merged nothing, leave
//     from a partition, beyond level 0: the partition carried down to the
//         cells, local moving once more on the input graph from the cells
//         whose label changed since level 0 and their neighbours of another
//         label
//   more passes: n_iterations of them, or (-1) until small_passes_to_stop
//       in a row change little (the sequential core's measure of little)
//   final labels: the sequential core's minimum cluster size rule
//
// The steps' results never depend on the team (parallel_state.hpp), and the
// stopping rules read only those results, so neither do the labels.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "core.hpp"
#include "parallel_refinement.hpp"

namespace pelma::leiden::par {

// n_iterations = -1 stops after this many passes in a row that changed
// little (min_gain_per_pass, or nothing).  A pass can leave the partition
// as it was and the next, on streams of its own, still find a group to
// split off a larger one: on the power-law planted graph of the benchmarks
// a third pass found one on one seed of five.
inline constexpr std::uint64_t small_passes_to_stop = 3;

// Smallest cell per label of `labels` (num_cells entries, labels below
// num_labels) into out: the canonical labels of the partition.
template <class Ctx>
bool canonical(Ctx &c, const std::uint32_t *labels, std::uint32_t *out, std::uint64_t num_cells,
               std::uint64_t num_labels) {
    std::uint32_t *first = c.a.labels.data();
    return c.step(num_labels, [&](unsigned t, unsigned parts, unsigned) {
        std::fill(first + split(t, num_labels, parts), first + split(t + 1, num_labels, parts), 0xFFFFFFFFu);
    }) && c.step(num_cells, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t x = split(t, num_cells, parts), x_end = split(t + 1, num_cells, parts); x < x_end; ++x) {
            std::uint32_t *slot = &first[labels[x]];
            std::uint32_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
            const std::uint32_t mine = static_cast<std::uint32_t>(x);
            while (mine < seen &&
                   !__atomic_compare_exchange_n(slot, &seen, mine, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            }
        }
    }) && c.step(num_cells, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t x = split(t, num_cells, parts), x_end = split(t + 1, num_cells, parts); x < x_end; ++x)
            out[x] = first[labels[x]];
    });
}

// Modularity of the cells' partition given by canonical labels, from exact
// integer sums: (inside - gamma * sum of squared totals / 2m) / 2m.
template <class Index, class Ctx>
bool modularity(Ctx &c, const input_graph<Index> &g, const std::uint32_t *labels, std::uint64_t num_cells,
                std::int64_t total, double *quality) {
    run_arrays &a = c.a;
    const unsigned parts = parts_for(num_cells, c.threads);
    std::vector<std::int64_t> inside(parts, 0);
    std::vector<unsigned __int128> squares(parts, 0);
    if (!c.step(num_cells, [&](unsigned t, unsigned, unsigned) {
            std::fill(a.totals.begin() + split(t, num_cells, parts), a.totals.begin() + split(t + 1, num_cells, parts),
                      std::int64_t{0});
        }) ||
        !c.step(num_cells, [&](unsigned t, unsigned, unsigned) {
            std::int64_t in = 0;
            for (std::uint64_t x = split(t, num_cells, parts), x_end = split(t + 1, num_cells, parts); x < x_end; ++x) {
                const std::uint32_t own = labels[x];
                for (std::uint64_t e = g.begin(static_cast<std::uint32_t>(x)); e < g.end(static_cast<std::uint32_t>(x));
                     ++e)
                    if (labels[g.column(e)] == own) in += g.weight(e);
            }
            inside[t] = in;
        }))
        return false;
    const unsigned key_parts = collect_by_key(
        c, num_cells, [&](std::uint64_t x, accumulator &acc) { acc.add(labels[x], a.cell_degrees[x]); });
    if (!key_parts || !for_parts(c, key_parts, [&](unsigned t) {
            for (std::size_t j = 0; j < a.parts[t].keys.size(); ++j)
                __atomic_fetch_add(&a.totals[a.parts[t].keys[j]], a.parts[t].sums[j], __ATOMIC_RELAXED);
        }))
        return false;
    if (!c.step(num_cells, [&](unsigned t, unsigned, unsigned) {
            unsigned __int128 sq = 0;
            for (std::uint64_t x = split(t, num_cells, parts), x_end = split(t + 1, num_cells, parts); x < x_end; ++x) {
                const unsigned __int128 s = static_cast<std::uint64_t>(a.totals[x]);
                sq += s * s;
            }
            squares[t] = sq;
        }))
        return false;
    std::int64_t in = 0;
    unsigned __int128 sq = 0;
    for (unsigned t = 0; t < parts; ++t) {
        in += inside[t];
        sq += squares[t];
    }
    const double m2 = static_cast<double>(total);
    *quality = (static_cast<double>(in) - c.gamma * (static_cast<double>(sq) / m2)) / m2;
    return true;
}

// Marks every node of [0, num_nodes) active.
inline void activate_all(run_arrays &a, std::uint32_t num_nodes) {
    const std::uint64_t words = (std::uint64_t{num_nodes} + 63) / 64;
    std::fill(a.active.begin(), a.active.begin() + words, ~std::uint64_t{0});
    if (num_nodes & 63) a.active[words - 1] = (std::uint64_t{1} << (num_nodes & 63)) - 1;
}

// Host requirements: those of the sequential core (cluster in core.hpp), with
// interrupted() callable from any thread at once.  Team: `team(T, share)`
// runs share(t, w) for t in [0, T) and is false when a share failed (the
// failure kept by the team for its caller); `team.workers(T)` the number of
// threads running at once (w below it).  `threads`: the team size asked for.
// Throws std::bad_alloc from the calling thread; a share's failures stay
// with the team and give outcome::interrupted with *failed set.
// `dense_budget`: bytes the per-thread dense weights may take (labels are the
// same either way).
// Dense weights for at most this many running threads: each table is as
// large as the run's label-indexed arrays, so on a larger team they would
// make most of its memory (which must stay near the sequential core's); a
// larger team has the threads to spare for the hash tables' probing.
inline constexpr unsigned dense_most_tables = 2;

template <class Index, class Team, class Host>
run_result cluster_parallel(const graph_view<Index> &graph, float resolution, std::uint32_t min_cluster_size,
                            std::uint64_t seed, const neighbor_table &neighbors, std::uint32_t *final_communities,
                            int *too_large, int *self_neighbors, const random_source &random, Host &host, Team &team,
                            unsigned threads, const run_plan &plan, bool *failed,
                            std::uint64_t dense_budget = dense_budget_bytes) {
    *failed = false;
    const std::uint64_t n = graph.num_cells;
    if (n == 0) return {outcome::every_cell_alone, 0, 0};
    const std::uint32_t cells = static_cast<std::uint32_t>(n);
    run_arrays a;
    context<Team, Host> c{team, host, random, a, std::max(1u, threads), seed, static_cast<double>(resolution)};
    auto stopped = [&]() -> run_result {
        *failed = c.failed;
        return {outcome::interrupted, 0, 0};
    };

    // Integer form of the weights.
    const std::uint64_t num_edges = static_cast<std::uint64_t>(graph.indptr[n]);
    {
        const unsigned parts = parts_for(num_edges >> 4, c.threads);
        std::vector<float> largest(parts, 0.0f), smallest(parts, std::numeric_limits<float>::infinity());
        if (!c.step(num_edges >> 4, [&](unsigned t, unsigned, unsigned) {
                float hi = 0.0f, lo = std::numeric_limits<float>::infinity();
                for (std::uint64_t e = split(t, num_edges, parts), e_end = split(t + 1, num_edges, parts); e < e_end;
                     ++e) {
                    const float w = graph.data[e];
                    hi = std::max(hi, w);
                    if (w > 0.0f) lo = std::min(lo, w);
                }
                largest[t] = hi;
                smallest[t] = lo;
            }))
            return stopped();
        const float hi = *std::max_element(largest.begin(), largest.end());
        const float lo = *std::min_element(smallest.begin(), smallest.end());
        const fixed_point f = choose_scale(hi, lo, num_edges);
        if (!f.valid) return {outcome::weights_too_spread, 0, 0};
        c.scale = f.scale;
    }
    const input_graph<Index> g0{graph.data, graph.indices, graph.indptr, c.scale};

    a.communities.resize(n);
    a.degrees.resize(n);
    a.cell_degrees.resize(n);
    a.totals.resize(2 * n);
    a.sizes.resize(2 * n);
    a.proposals.resize(n);
    a.rounds.resize(n);
    a.active.assign((n + 63) / 64, 0);
    a.next.assign((n + 63) / 64, 0);
    a.refined.resize(n);
    a.group_start.resize(2 * n + 1);
    a.group_nodes.resize(n);
    a.cell_nodes.resize(n);
    a.labels.resize(2 * n);
    a.accumulators.resize(team.workers(c.threads));
    if (team.workers(c.threads) <= dense_most_tables &&
        std::uint64_t{team.workers(c.threads)} * 2 * n * dense_weights::bytes_per_label <= dense_budget) {
        a.dense.resize(team.workers(c.threads));
        for (dense_weights &d : a.dense) d.size_for(2 * n);
    }

    // Degrees and their total, exact.
    std::int64_t total = 0;
    {
        const unsigned parts = parts_for(n, c.threads);
        std::vector<std::int64_t> partial(parts, 0);
        if (!c.step(n, [&](unsigned t, unsigned, unsigned) {
                std::int64_t sum = 0;
                for (std::uint64_t x = split(t, n, parts), x_end = split(t + 1, n, parts); x < x_end; ++x) {
                    std::int64_t k = 0;
                    for (std::uint64_t e = g0.begin(static_cast<std::uint32_t>(x));
                         e < g0.end(static_cast<std::uint32_t>(x)); ++e)
                        k += g0.weight(e);
                    a.cell_degrees[x] = k;
                    sum += k;
                }
                partial[t] = sum;
            }))
            return stopped();
        for (const std::int64_t p : partial) total += p;
    }
    c.gamma_over_2m = total > 0 ? c.gamma / static_cast<double>(total) : 0.0;

    scratch_vector<std::uint32_t> started, ended, level0;
    ended.resize(n);
    level0.resize(n);
    bool from_partition = false;
    if (plan.membership) {
        started.resize(n);
        canonical_labels(plan.membership, started.data(), a.labels.data(), n);
        from_partition = true;
    }

    // One pass; false when stopped.  *alone: it ended at level 0 from single
    // cells (every cell alone).  The cells' canonical labels into `ended`.
    auto run_pass = [&](bool *alone) -> bool {
        *alone = false;
        c.level = 0;
        std::uint32_t num_nodes = cells;
        std::uint64_t num_labels = from_partition ? 2 * n : n;
        if (!c.step(n, [&](unsigned t, unsigned parts, unsigned) {
                for (std::uint64_t x = split(t, n, parts), x_end = split(t + 1, n, parts); x < x_end; ++x) {
                    a.communities[x] = from_partition ? started[x] : static_cast<std::uint32_t>(x);
                    a.degrees[x] = a.cell_degrees[x];
                    a.cell_nodes[x] = static_cast<std::uint32_t>(x);
                }
            }) ||
            !count_totals(c, num_nodes, num_labels))
            return false;
        std::uint64_t levels_without_merges = 0;
        for (;;) {
            host.progress_move(c.level, num_nodes);
            activate_all(a, num_nodes);
            bool moved = false;
            const bool ok = c.level == 0
                                ? move_nodes(c, g0, num_nodes, from_partition, &moved)
                                : move_nodes(c, coarse_of(a, c.level), num_nodes, from_partition, &moved);
            if (!ok) return false;
            if (!moved && !from_partition) break;
            if (from_partition && c.level == 0)
                std::copy(a.communities.begin(), a.communities.begin() + n, level0.begin());
            if (from_partition) {
                std::uint64_t carried = 0;
                for (std::uint64_t l = 0; l < num_labels; ++l) carried += a.sizes[l] != 0;
                if (carried == num_nodes) break;
            }
            host.progress_refinement(c.level);
            std::uint32_t num_refined = 0;
            const bool refined = c.level == 0 ? refine(c, g0, num_nodes, num_labels, &num_refined)
                                              : refine(c, coarse_of(a, c.level), num_nodes, num_labels, &num_refined);
            if (!refined) return false;
            bool merged = num_refined < num_nodes;
            if (from_partition && !merged) {
                if (!refine_by_communities(c, num_nodes, num_labels, &num_refined)) return false;
                merged = true;
            }
            host.progress_aggregation(c.level);
            const bool aggregated = c.level == 0
                                        ? aggregate(c, g0, num_nodes, num_labels, num_refined, n)
                                        : aggregate(c, coarse_of(a, c.level), num_nodes, num_labels, num_refined, n);
            if (!aggregated) return false;
            num_nodes = num_refined;
            c.level += 1;
            num_labels = from_partition ? 2 * std::uint64_t{num_nodes} : num_nodes;
            if (!count_totals(c, num_nodes, num_labels)) return false;
            if (!from_partition) {
                levels_without_merges = merged ? 0 : levels_without_merges + 1;
                if (levels_without_merges == max_levels_without_merges) break;
            }
        }
        if (c.level == 0 && !from_partition) {
            *alone = true;
            return true;
        }
        // The cells' labels.
        if (!c.step(n, [&](unsigned t, unsigned parts, unsigned) {
                for (std::uint64_t x = split(t, n, parts), x_end = split(t + 1, n, parts); x < x_end; ++x)
                    ended[x] = a.communities[a.cell_nodes[x]];
            }))
            return false;
        if (from_partition && c.level > 0) {
            // Local moving once more on the input graph.  Labels of the last
            // level are below 2 * its nodes <= 2 * cells.
            std::uint32_t *changed = a.proposals.data();
            if (!canonical(c, ended.data(), ended.data(), n, 2 * n) ||
                !canonical(c, level0.data(), level0.data(), n, 2 * n))
                return false;
            c.level = 0;
            if (!c.step(n, [&](unsigned t, unsigned parts, unsigned) {
                    for (std::uint64_t x = split(t, n, parts), x_end = split(t + 1, n, parts); x < x_end; ++x) {
                        a.communities[x] = ended[x];
                        a.degrees[x] = a.cell_degrees[x];
                        changed[x] = ended[x] != level0[x];
                    }
                }) ||
                !count_totals(c, cells, 2 * n))
                return false;
            if (!c.step(n, [&](unsigned t, unsigned parts, unsigned) {
                    for (std::uint64_t x = split(t, n, parts), x_end = split(t + 1, n, parts); x < x_end; ++x) {
                        if (!changed[x]) continue;
                        const std::uint32_t cell = static_cast<std::uint32_t>(x);
                        mark_bit(a.active.data(), cell);
                        for (std::uint64_t e = g0.begin(cell); e < g0.end(cell); ++e) {
                            const std::uint32_t b = g0.column(e);
                            if (ended[b] != ended[x]) mark_bit(a.active.data(), b);
                        }
                    }
                }))
                return false;
            host.progress_move(0, n);
            bool moved = false;
            if (!move_nodes(c, g0, cells, true, &moved)) return false;
            std::copy(a.communities.begin(), a.communities.begin() + n, ended.begin());
        }
        return canonical(c, ended.data(), ended.data(), n, 2 * n);
    };

    const std::uint64_t max_passes =
        plan.passes < 0 ? max_passes_until_stable : static_cast<std::uint64_t>(plan.passes);
    bool singletons = false;
    std::uint64_t passes = 0;
    double last_quality = 0.0;
    std::uint64_t small_in_a_row = 0;
    for (;;) {
        host.progress_pass(passes + 1);
        c.pass = passes;
        bool alone = false;
        if (total == 0) {
            alone = !from_partition;
            if (from_partition) std::copy(started.begin(), started.end(), ended.begin());
        } else if (!run_pass(&alone)) {
            return stopped();
        }
        ++passes;
        if (alone) {
            for (std::uint64_t x = 0; x < n; ++x) final_communities[x] = static_cast<std::uint32_t>(x);
            singletons = true;
            break;
        }
        if (passes == max_passes || total == 0) {
            std::copy(ended.begin(), ended.end(), final_communities);
            break;
        }
        if (plan.passes < 0) {
            double quality = 0.0;
            if (!modularity(c, g0, ended.data(), n, total, &quality)) return stopped();
            const bool unchanged = !started.empty() && std::equal(ended.begin(), ended.end(), started.begin());
            const bool small = unchanged || (passes > 1 && !(quality - last_quality >= min_gain_per_pass));
            small_in_a_row = small ? small_in_a_row + 1 : 0;
            if (small_in_a_row == small_passes_to_stop) {
                std::copy(ended.begin(), ended.end(), final_communities);
                break;
            }
            last_quality = quality;
        }
        if (started.empty()) started.resize(n);
        std::swap(started, ended);
        from_partition = true;
    }
    std::uint32_t *sizes = a.labels.data();
    std::uint32_t *numbers = a.labels.data() + n;
    run_result result = number_clusters(final_communities, n, sizes, numbers, min_cluster_size, neighbors, too_large,
                                        self_neighbors);
    result.singletons = singletons;
    result.passes = passes;
    return result;
}

}  // namespace pelma::leiden::par
