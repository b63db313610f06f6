// Refinement and aggregation of the parallel core.
//
//   group: the nodes by community (counting sort; each group in increasing
//       node order)
//   refine: communities side by side, largest first, each on one thread:
//       its nodes visited in an order drawn from the community's own stream
//       (seed, pass, level, smallest node); a node that nobody has joined
//       joins a refined community of its community with a strictly positive
//       gain, drawn from the same stream with weight exp((gain - best) /
//       theta) (choice_weight), against totals only this community's visits
//       change
//   number: refined communities in increasing order of their root (the node
//       whose index they carry)
//   aggregate: the refined communities become the next level's nodes; their
//       rows are built from their members' rows (members in increasing
//       order, entries in row order), self-loop first, then the others in
//       order of first appearance; weights summed as integers
//
// Every result is a function of the partition and the seed: a community's
// refinement reads and writes only its own nodes' state, numbers are ranks,
// and rows are built from sorted member lists.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "parallel_moving.hpp"

namespace pelma::leiden::par {

// Ranks of the entries of [0, count) for which keep(i) holds, in increasing
// order: out[i] = the number of kept entries before i (written for kept
// entries only).  Returns the number kept.
template <class Ctx, class Keep>
bool rank_kept(Ctx &c, std::uint64_t count, std::uint32_t *out, std::uint64_t *kept, Keep &&keep) {
    const unsigned parts = parts_for(count, c.threads);
    std::vector<std::uint64_t> per_part(parts + 1, 0);
    if (!c.step(count, [&](unsigned t, unsigned, unsigned) {
            std::uint64_t k = 0;
            for (std::uint64_t i = split(t, count, parts), i_end = split(t + 1, count, parts); i < i_end; ++i)
                k += keep(i);
            per_part[t + 1] = k;
        }))
        return false;
    for (unsigned t = 0; t < parts; ++t) per_part[t + 1] += per_part[t];
    *kept = per_part[parts];
    return c.step(count, [&](unsigned t, unsigned, unsigned) {
        std::uint64_t k = per_part[t];
        for (std::uint64_t i = split(t, count, parts), i_end = split(t + 1, count, parts); i < i_end; ++i)
            if (keep(i)) out[i] = static_cast<std::uint32_t>(k++);
    });
}

// Groups nodes [0, num_nodes) by key (keys[n] < num_keys): a.group_start
// (num_keys + 1 offsets) and a.group_nodes, each group in increasing order
// (a stable counting sort: parts in order, and chunks in order within them,
// take consecutive places in every group).
template <class Ctx>
bool group_by_key(Ctx &c, const std::uint32_t *keys, std::uint32_t num_nodes, std::uint64_t num_keys) {
    run_arrays &a = c.a;
    std::uint32_t *start = a.group_start.data();
    std::uint32_t *nodes = a.group_nodes.data();
    if (!c.step(num_keys, [&](unsigned t, unsigned parts, unsigned) {
            std::fill(start + split(t, num_keys + 1, parts), start + split(t + 1, num_keys + 1, parts), 0u);
        }))
        return false;
    const unsigned parts =
        collect_by_key(c, num_nodes, [&](std::uint64_t n, accumulator &acc) { acc.add(keys[n], 0); });
    if (!parts) return false;
    for (unsigned t = 0; t < parts; ++t)
        for (std::size_t j = 0; j < a.parts[t].keys.size(); ++j)
            start[a.parts[t].keys[j] + 1] += static_cast<std::uint32_t>(a.parts[t].extras[j]);
    for (std::uint64_t k = 0; k < num_keys; ++k) start[k + 1] += start[k];
    std::uint32_t *cursor = a.labels.data();
    std::copy(start, start + num_keys, cursor);
    for (unsigned t = 0; t < parts; ++t)
        for (std::size_t j = 0; j < a.parts[t].keys.size(); ++j) {
            std::uint32_t &at = cursor[a.parts[t].keys[j]];
            a.parts[t].sums[j] = at;
            at += static_cast<std::uint32_t>(a.parts[t].extras[j]);
        }
    return c.step(num_nodes, [&](unsigned t, unsigned, unsigned w) {
        accumulator &acc = a.accumulators[w];
        std::size_t base = 0;
        const std::uint64_t e = split(t + 1, num_nodes, parts);
        for (std::uint64_t cb = split(t, num_nodes, parts); cb < e; cb += chunk_items) {
            const std::uint64_t ce = std::min(e, cb + chunk_items);
            acc.start(ce - cb);
            for (std::uint64_t n = cb; n < ce; ++n) acc.add(keys[n], 0);
            for (std::size_t j = 0; j < acc.size(); ++j) acc.set_value(j, a.parts[t].sums[base + j]);
            base += acc.size();
            for (std::uint64_t n = cb; n < ce; ++n) nodes[acc.find(keys[n])++] = static_cast<std::uint32_t>(n);
        }
    });
}

// The refinement's draw among a node's positive gains: weight exp((gain -
// best) / theta), theta refine_theta units of input weight, so nearly equal
// gains (on unit weights: the same weight to communities of different
// sizes) are drawn about evenly and a gain a whole unit below the best
// almost never.  Always taking the largest gain there takes the smallest of
// the equal candidates, singletons first: the refined communities stay pairs,
// and a group merged with another at a coarser level is rarely carried up as
// one node that could leave it.  Candidates more than refine_cutoff thetas
// below the best are left out (weight below e^-30).
inline constexpr double refine_theta = 0.01, refine_cutoff = 30.0;

// exp(x) for x in [-refine_cutoff, 0] as (1 + x / 1024)^1024: ten squarings,
// the same bits on every build and CPU (the library's exp picks its code by
// CPU).  It is low by a factor exp(-x^2 / 2048) and more: within 1 % down
// to -4.5 (weights above 1 % of the best's), 36 % at -30, a tail drawn once
// in 10^13 either way.
inline double choice_weight(double x) {
    double y = 1.0 + x / 1024.0;
    for (int i = 0; i < 10; ++i) y *= y;
    return y;
}

// A refinement candidate: a refined community of the node's community with
// a positive weight from the node, its gain, and its weight in the draw
// (negative when left out of it).
struct candidate {
    std::uint32_t root;
    double gain;
    double weight = -1.0;
};

// Prefetch hints over a community's visiting order: the row offsets, degree
// and joined mark of the node 16 ahead, its row 8 ahead, its neighbours'
// labels and refined communities 4 ahead.  Hints never change results.
template <class G>
inline void prefetch_visits(const G &g, const run_arrays &a, const std::uint32_t *visit, std::size_t j,
                            std::size_t end) {
    if (j + 16 < end) {
        const std::uint32_t n = visit[j + 16];
        g.prefetch_offsets(n);
        __builtin_prefetch(&a.degrees[n]);
        __builtin_prefetch(&a.rounds[n]);
    }
    if (j + 8 < end) g.prefetch_row(visit[j + 8]);
    if (j + 4 < end) {
        const std::uint32_t n = visit[j + 4];
        for (std::uint64_t p = g.begin(n); p < g.end(n); ++p) {
            prefetch_line(&a.communities[g.column(p)]);
            prefetch_line(&a.refined[g.column(p)]);
        }
    }
}

// Refinement of the current level's communities (labels below num_labels):
// a.refined[n] = the number of n's refined community, and the count in
// *num_refined.  a.totals serves as the refined communities' totals and
// a.rounds as the joined marks.
template <class G, class Ctx>
bool refine(Ctx &c, const G &g, std::uint32_t num_nodes, std::uint64_t num_labels, std::uint32_t *num_refined) {
    run_arrays &a = c.a;
    if (!group_by_key(c, a.communities.data(), num_nodes, num_labels)) return false;
    const std::uint32_t *start = a.group_start.data();
    const std::uint32_t *members = a.group_nodes.data();
    if (!c.step(num_nodes, [&](unsigned t, unsigned parts, unsigned) {
            for (std::uint64_t n = split(t, num_nodes, parts), n_end = split(t + 1, num_nodes, parts); n < n_end; ++n) {
                a.refined[n] = static_cast<std::uint32_t>(n);
                a.totals[n] = a.degrees[n];
                a.rounds[n] = 0;
            }
        }))
        return false;
    // Communities of several nodes, largest first (ties by label).
    std::vector<std::uint32_t> order;
    for (std::uint64_t l = 0; l < num_labels; ++l)
        if (start[l + 1] - start[l] > 1) order.push_back(static_cast<std::uint32_t>(l));
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t sx = start[x + 1] - start[x], sy = start[y + 1] - start[y];
        return sx != sy ? sx > sy : x < y;
    });
    std::atomic<std::uint64_t> next{0};
    const std::uint64_t refine_round = ~std::uint64_t{0};
    constexpr std::uint32_t draw_bound = std::uint32_t{1} << 30;
    if (!c.step(4 * std::uint64_t{num_nodes}, [&](unsigned, unsigned, unsigned w) {
            accumulator &acc = a.accumulators[w];
            std::vector<std::uint32_t> visit;
            std::vector<candidate> candidates;
            std::uint64_t since_poll = 0;
            for (;;) {
                const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= order.size()) return;
                const std::uint32_t label = order[i];
                visit.assign(members + start[label], members + start[label + 1]);
                std::uint64_t state = c.random.srand(stream_key(c.seed, c.pass, c.level, refine_round, visit[0]));
                for (std::uint32_t j = static_cast<std::uint32_t>(visit.size()); j > 1; --j)
                    std::swap(visit[j - 1], visit[c.random.randint(j, &state)]);
                const std::size_t visits = visit.size();
                for (std::size_t j = 0; j < visits; ++j) {
                    prefetch_visits(g, a, visit.data(), j, visits);
                    const std::uint32_t n = visit[j];
                    if (c.tick(since_poll, units_of(g, n))) return;
                    if (a.rounds[n]) continue;  // joined by another node: stays its community's root
                    const std::uint64_t b = g.begin(n), e = g.end(n);
                    acc.start(e - b);
                    for (std::uint64_t p = b; p < e; ++p) {
                        const std::uint32_t m = g.column(p);
                        if (m == n || a.communities[m] != label) continue;
                        acc.add(a.refined[m], g.weight(p));
                    }
                    // The candidates (a positive weight into them) and their
                    // gains, once each, in order of first appearance.
                    const std::int64_t k = a.degrees[n];
                    const double r = static_cast<double>(k) * c.gamma_over_2m;
                    double best = 0.0;
                    std::uint32_t target = n;
                    candidates.clear();
                    for (std::size_t q = 0; q < acc.size(); ++q) {
                        const std::int64_t wq = acc.value(q);
                        if (wq <= 0) continue;
                        const std::uint32_t root = acc.key(q);
                        const double gain = static_cast<double>(wq) - r * static_cast<double>(a.totals[root]);
                        candidates.push_back({root, gain});
                        if (gain > best) {
                            best = gain;
                            target = root;
                        }
                    }
                    if (target != n) {
                        const double theta = refine_theta * c.scale, lowest = best - refine_cutoff * theta;
                        double sum = 0.0;
                        for (candidate &q : candidates) {
                            q.weight = q.gain > 0.0 && q.gain >= lowest ? choice_weight((q.gain - best) / theta) : -1.0;
                            if (q.weight >= 0.0) sum += q.weight;
                        }
                        double u = sum * (static_cast<double>(c.random.randint(draw_bound, &state)) / draw_bound);
                        for (const candidate &q : candidates) {
                            if (q.weight < 0.0) continue;
                            target = q.root;
                            u -= q.weight;
                            if (u < 0.0) break;
                        }
                    }
                    if (target != n) {
                        a.refined[n] = target;
                        a.totals[target] += k;
                        a.rounds[target] = 1;
                    }
                }
            }
        }))
        return false;
    // Number the roots; every node takes its root's number.
    std::uint64_t count = 0;
    std::uint32_t *number = a.labels.data();
    if (!rank_kept(c, num_nodes, number, &count, [&](std::uint64_t n) { return a.refined[n] == n; })) return false;
    *num_refined = static_cast<std::uint32_t>(count);
    return c.step(num_nodes, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t n = split(t, num_nodes, parts), n_end = split(t + 1, num_nodes, parts); n < n_end; ++n)
            a.proposals[n] = number[a.refined[n]];
    }) && c.step(num_nodes, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t n = split(t, num_nodes, parts), n_end = split(t + 1, num_nodes, parts); n < n_end; ++n)
            a.refined[n] = a.proposals[n];
    });
}

// Refined communities from the communities themselves (numbered in
// increasing label order), for a level whose refinement merged nothing while
// its nodes share communities.
template <class Ctx>
bool refine_by_communities(Ctx &c, std::uint32_t num_nodes, std::uint64_t num_labels, std::uint32_t *num_refined) {
    run_arrays &a = c.a;
    std::uint32_t *used = a.group_start.data();  // label-indexed flags, then reused by aggregation
    if (!c.step(num_labels, [&](unsigned t, unsigned parts, unsigned) {
            std::fill(used + split(t, num_labels, parts), used + split(t + 1, num_labels, parts), 0u);
        }) ||
        !c.step(num_nodes, [&](unsigned t, unsigned parts, unsigned) {
            for (std::uint64_t n = split(t, num_nodes, parts), n_end = split(t + 1, num_nodes, parts); n < n_end; ++n)
                set_flag(&used[a.communities[n]]);
        }))
        return false;
    std::uint64_t count = 0;
    if (!rank_kept(c, num_labels, a.labels.data(), &count, [&](std::uint64_t l) { return used[l] != 0; }))
        return false;
    *num_refined = static_cast<std::uint32_t>(count);
    return c.step(num_nodes, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t n = split(t, num_nodes, parts), n_end = split(t + 1, num_nodes, parts); n < n_end; ++n)
            a.refined[n] = a.labels[a.communities[n]];
    });
}

// The next level: a.coarse[level & 1] holds the aggregate graph of the
// refined communities (a.refined, num_refined of them); communities and
// degrees describe its nodes (labels renumbered to [0, count of labels) in
// increasing label order); cell_nodes maps every cell to its new node.
template <class G, class Ctx>
bool aggregate(Ctx &c, const G &g, std::uint32_t num_nodes, std::uint64_t num_labels, std::uint32_t num_refined,
               std::uint64_t num_cells) {
    run_arrays &a = c.a;
    if (!group_by_key(c, a.refined.data(), num_nodes, num_refined)) return false;
    const std::uint32_t *start = a.group_start.data();
    const std::uint32_t *members = a.group_nodes.data();
    coarse_storage &out = a.coarse[c.level & 1];
    if (out.indptr.size() < std::uint64_t{num_refined} + 1) {
        out.indptr.clear();
        out.indptr.resize(std::uint64_t{num_refined} + 1);
    }
    std::uint64_t *indptr = out.indptr.data();
    std::uint32_t *new_labels = a.proposals.data();
    std::int64_t *new_degrees = a.totals.data();
    const std::uint64_t units = 4 * (num_nodes + (g.end(num_nodes - 1) >> 4));
    auto build = [&](std::uint32_t q, accumulator &acc) {
        std::uint64_t entries = 0;
        for (std::uint32_t p = start[q]; p < start[q + 1]; ++p) entries += g.end(members[p]) - g.begin(members[p]);
        acc.start(std::min<std::uint64_t>(entries, num_refined));  // its keys are refined communities
        acc.add(q, 0);  // the self-loop first
        std::int64_t degree = 0;
        for (std::uint32_t p = start[q]; p < start[q + 1]; ++p) {
            const std::uint32_t u = members[p];
            degree += a.degrees[u];
            for (std::uint64_t e = g.begin(u); e < g.end(u); ++e) acc.add(a.refined[g.column(e)], g.weight(e));
        }
        return degree;
    };
    // Rows built twice, part by part: once for their lengths, once more into
    // their places in the aggregate graph.  Building a row costs less than
    // holding a second copy of the graph (lists of each part's rows, then
    // copied) would take in memory: at level 0 that copy was as large as
    // everything else the run holds.  One part (a team of one) appends its
    // rows to the graph as it builds them, once, into room reserved for the
    // entries of the level below (a bound on the rows' entries: nothing is
    // moved, and only the pages written become resident).
    const unsigned parts = parts_for(units, c.threads);
    const bool appends = parts == 1;
    if (appends) {
        out.indices.clear();
        out.weights.clear();
        out.indices.reserve(g.end(num_nodes - 1));
        out.weights.reserve(g.end(num_nodes - 1));
    }
    if (!c.step(units, [&](unsigned t, unsigned, unsigned w) {
            accumulator &acc = a.accumulators[w];
            std::uint64_t since_poll = 0;
            for (std::uint64_t q = split(t, num_refined, parts), q_end = split(t + 1, num_refined, parts); q < q_end;
                 ++q) {
                new_degrees[q] = build(static_cast<std::uint32_t>(q), acc);
                new_labels[q] = a.communities[members[start[q]]];
                const std::size_t first = acc.value(0) == 0 ? 1 : 0;
                indptr[q + 1] = acc.size() - first;
                if (appends)
                    for (std::size_t i = first; i < acc.size(); ++i) {
                        out.indices.push_back(acc.key(i));
                        out.weights.push_back(acc.value(i));
                    }
                if (c.tick(since_poll, 1 + (acc.size() >> 2))) return;
            }
        }))
        return false;
    indptr[0] = 0;
    for (std::uint64_t q = 0; q < num_refined; ++q) indptr[q + 1] += indptr[q];
    if (!appends) {
        const std::uint64_t num_entries = indptr[num_refined];
        if (out.indices.size() < num_entries) {
            out.indices.clear();
            out.weights.clear();
            out.indices.resize(num_entries);
            out.weights.resize(num_entries);
        }
        std::uint32_t *indices = out.indices.data();
        std::int64_t *weights = out.weights.data();
        if (!c.step(units, [&](unsigned t, unsigned, unsigned w) {
                accumulator &acc = a.accumulators[w];
                std::uint64_t since_poll = 0;
                for (std::uint64_t q = split(t, num_refined, parts), q_end = split(t + 1, num_refined, parts); q < q_end;
                     ++q) {
                    build(static_cast<std::uint32_t>(q), acc);
                    std::uint64_t at = indptr[q];
                    for (std::size_t i = acc.value(0) == 0 ? 1 : 0; i < acc.size(); ++i, ++at) {
                        indices[at] = acc.key(i);
                        weights[at] = acc.value(i);
                    }
                    if (c.tick(since_poll, 1 + (acc.size() >> 2))) return;
                }
            }))
            return false;
    }
    // Labels of the new nodes renumbered by rank.
    std::uint32_t *used = a.group_start.data();
    if (!c.step(num_labels, [&](unsigned t, unsigned parts, unsigned) {
            std::fill(used + split(t, num_labels, parts), used + split(t + 1, num_labels, parts), 0u);
        }) ||
        !c.step(num_refined, [&](unsigned t, unsigned parts, unsigned) {
            for (std::uint64_t q = split(t, num_refined, parts), q_end = split(t + 1, num_refined, parts); q < q_end;
                 ++q)
                set_flag(&used[new_labels[q]]);
        }))
        return false;
    std::uint64_t count = 0;
    if (!rank_kept(c, num_labels, a.labels.data(), &count, [&](std::uint64_t l) { return used[l] != 0; }))
        return false;
    return c.step(num_refined, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t q = split(t, num_refined, parts), q_end = split(t + 1, num_refined, parts); q < q_end; ++q) {
            a.communities[q] = a.labels[new_labels[q]];
            a.degrees[q] = new_degrees[q];
        }
    }) && c.step(num_cells, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t x = split(t, num_cells, parts), x_end = split(t + 1, num_cells, parts); x < x_end; ++x)
            a.cell_nodes[x] = a.refined[a.cell_nodes[x]];
    });
}

}  // namespace pelma::leiden::par
