// Local moving of the parallel core: nodes move between communities to raise
// modularity, in synchronous rounds.
//
//   active: every node (or the nodes a caller names)
//   sweep s, while nodes are active and the level's cap allows:
//     each active node draws its round of the sweep (rounds_for),
//         from its own stream (seed, pass, level, s, node)
//     round r:
//       evaluate: every active node of round r chooses its best community
//           against the partition and totals as they were when the round
//           began (read only) and proposes the move; a node that moves
//           marks its neighbours whose label (as the round began) is not
//           its new one active in the next sweep (atomic bit OR), except,
//           from the second sweep on, those still waiting for a later
//           round of this sweep
//       apply: the proposed moves change the labels; totals and sizes by
//           atomic integer adds (the same result in any order)
//
// Invariant: at the start of every round totals[c] is the summed degree and
// sizes[c] the count of the nodes carrying label c, exactly.
//
// Conflicts: nodes of one round move at once, so two neighbours alone in
// their communities could each join the other's and swap forever.  A node
// alone in its community may join another node alone in its community only
// when the target label's priority (a hash of seed and label) is above its
// own; a node held back so stays active.  Other repeating patterns end
// because rounds are drawn anew every sweep, and in any case at the cap of
// evaluations per node of the sequential core.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "local_moving.hpp"
#include "parallel_state.hpp"

namespace pelma::leiden::par {

// Rounds a sweep of `active` nodes is split into: fewer rounds are fewer
// steps, more are fewer neighbours moving at once (each move then sees more
// of the others, and fewer moves are undone later).  Up to 32 on large
// levels: their rounds are long enough that the extra steps cost little,
// and the partitions are better (benchmarks/RESULTS.md).
inline constexpr unsigned min_rounds = 4, max_rounds = 32;
inline constexpr std::uint64_t nodes_per_round = 8192;
inline unsigned rounds_for(std::uint64_t active) {
    return static_cast<unsigned>(std::clamp<std::uint64_t>(active / nodes_per_round, min_rounds, max_rounds));
}

// Units of work between two polls of the host's interrupt check in a part.
inline constexpr std::uint64_t poll_units = 16384;

// One run's shared context: the team, the host, the generator and the
// arrays, and the flag that stops every part once the host asked to stop.
template <class Team, class Host>
struct context {
    Team &team;
    Host &host;
    const random_source &random;
    run_arrays &a;
    unsigned threads;
    std::uint64_t seed;
    double gamma;
    double gamma_over_2m = 0.0;  // gamma / (total weighted degree)
    double scale = 1.0;          // of the integer weights
    std::uint64_t pass = 0, level = 0;
    std::atomic<bool> stop{false};
    bool failed = false;  // a part failed (its error is in the team)

    // Runs f(part, parts, worker) over `units` of work split into parts.
    // False when a part failed or the host asked to stop.
    template <class F>
    bool step(std::uint64_t units, F &&f) {
        const unsigned parts = parts_for(units, threads);
        if (!team(parts, [&](unsigned t, unsigned w) { f(t, parts, w); })) failed = true;
        return !failed && !stop.load(std::memory_order_relaxed);
    }
    // Counts work done by one part; true when the part should stop.
    bool tick(std::uint64_t &since_poll, std::uint64_t units) {
        since_poll += units;
        if (since_poll < poll_units) return stop.load(std::memory_order_relaxed);
        since_poll = 0;
        if (host.interrupted()) stop.store(true, std::memory_order_relaxed);
        return stop.load(std::memory_order_relaxed);
    }
};

template <class G>
inline std::uint64_t units_of(const G &g, std::uint32_t n) {
    return 1 + ((g.end(n) - g.begin(n)) >> 4);
}

inline std::uint64_t count_bits(const std::uint64_t *bits, std::uint64_t words) {
    std::uint64_t c = 0;
    for (std::uint64_t i = 0; i < words; ++i) c += static_cast<std::uint64_t>(__builtin_popcountll(bits[i]));
    return c;
}

// Priority of a label in the conflict rule above.
inline std::uint64_t label_priority(std::uint64_t seed, std::uint64_t level, std::uint32_t label) {
    return mix64(mix64(seed ^ 0xBB67AE8584CAA73Bull ^ (level << 32)) ^ label);
}

// Items are summed by key in chunks of this many, so that a thread's table
// stays small whatever the number of keys.
inline constexpr std::uint64_t chunk_items = 65536;

// Per part of items [0, count): feed(i, acc) adds item i's keys, values and
// extras; the keys met chunk by chunk, each chunk's in order of first
// appearance, with their summed values and extras (a.parts: keys, sums,
// extras).  Returns the number of parts, 0 when stopped.  Merging these
// instead of adding every item into a shared total keeps threads from
// contending for the few totals of a coarse level or a large community.
template <class Ctx, class Feed>
unsigned collect_by_key(Ctx &c, std::uint64_t count, const Feed &feed) {
    run_arrays &a = c.a;
    const unsigned parts = parts_for(count, c.threads);
    if (a.parts.size() < parts) a.parts.resize(parts);
    const bool ok = c.step(count, [&](unsigned t, unsigned, unsigned w) {
        accumulator &acc = a.accumulators[w];
        std::vector<std::uint32_t> &keys = a.parts[t].keys;
        std::vector<std::int64_t> &sums = a.parts[t].sums;
        std::vector<std::int64_t> &counts = a.parts[t].extras;
        keys.clear();
        sums.clear();
        counts.clear();
        const std::uint64_t e = split(t + 1, count, parts);
        for (std::uint64_t cb = split(t, count, parts); cb < e; cb += chunk_items) {
            const std::uint64_t ce = std::min(e, cb + chunk_items);
            acc.start(ce - cb);  // at most one key per item
            for (std::uint64_t i = cb; i < ce; ++i) feed(i, acc);
            for (std::size_t j = 0; j < acc.size(); ++j) {
                keys.push_back(acc.key(j));
                sums.push_back(acc.value(j));
                counts.push_back(acc.extra(j));
            }
        }
    });
    return ok ? parts : 0;
}

// Adds every part's sums to totals and extras to sizes (atomic: a key is
// met by a few parts at most), then runs also(t) in the part.
template <class Ctx, class Also>
bool merge_totals(Ctx &c, unsigned parts, Also &&also);
template <class Ctx>
bool merge_totals(Ctx &c, unsigned parts) {
    return merge_totals(c, parts, [](unsigned) {});
}

// Runs f(t) for every part t of `parts` (as many threads as parts).
template <class Ctx, class F>
bool for_parts(Ctx &c, unsigned parts, F &&f) {
    return c.step(std::uint64_t{parts} * units_per_part, [&](unsigned t, unsigned, unsigned) { f(t); });
}

// Sets totals and sizes of labels [0, num_labels) from the nodes' labels.
template <class Ctx>
bool count_totals(Ctx &c, std::uint32_t num_nodes, std::uint64_t num_labels) {
    run_arrays &a = c.a;
    if (!c.step(num_labels, [&](unsigned t, unsigned parts, unsigned) {
            const std::uint64_t b = split(t, num_labels, parts), e = split(t + 1, num_labels, parts);
            std::fill(a.totals.begin() + b, a.totals.begin() + e, std::int64_t{0});
            std::fill(a.sizes.begin() + b, a.sizes.begin() + e, 0u);
        }))
        return false;
    const unsigned parts = collect_by_key(
        c, num_nodes, [&](std::uint64_t n, accumulator &acc) { acc.add(a.communities[n], a.degrees[n]); });
    return parts && merge_totals(c, parts);
}

template <class Ctx, class Also>
bool merge_totals(Ctx &c, unsigned parts, Also &&also) {
    run_arrays &a = c.a;
    return for_parts(c, parts, [&](unsigned t) {
        for (std::size_t j = 0; j < a.parts[t].keys.size(); ++j) {
            const std::uint32_t l = a.parts[t].keys[j];
            if (a.parts[t].sums[j]) __atomic_fetch_add(&a.totals[l], a.parts[t].sums[j], __ATOMIC_RELAXED);
            if (a.parts[t].extras[j])
                __atomic_fetch_add(&a.sizes[l], static_cast<std::uint32_t>(a.parts[t].extras[j]), __ATOMIC_RELAXED);
        }
        also(t);
    });
}

enum class proposal { stays, moves, held };

// Where a move marks the neighbours it leaves behind: the next sweep's
// nodes, and the sweep's nodes with their rounds.  From the second sweep on
// a neighbour still waiting for a later round of this sweep is not marked:
// it sees the move when its round comes (as a node already queued is not
// queued again in the sequential core).  The first sweep, which visits every
// node (the sequential core's first pass), marks them all.
struct marking {
    std::uint64_t *next;
    const std::uint64_t *active;  // this sweep's nodes
    const std::uint8_t *rounds;   // their rounds
    unsigned round;
    bool skip_waiting;
};

// Node n's best move against the round's snapshot (read only): stays, moves
// (proposals[n] written, and the neighbours that carry a label other than
// the new one marked as `mk` says) or held back by the conflict rule.  Ties:
// staying wins, then the candidate first met in the row.  With
// `allow_empty`, a node that shares its community may also leave for an
// empty one of its own (label num_nodes + n, gain 0, offered last).  The
// candidate scan is branch-free: the labels of a row follow no pattern a
// branch predictor could learn.
template <class G, class Ctx, class Acc>
inline proposal evaluate(Ctx &c, const G &g, Acc &acc, std::uint32_t n, std::uint32_t num_nodes, bool allow_empty,
                         const marking &mk) {
    run_arrays &a = c.a;
    const std::uint32_t *communities = a.communities.data();
    const std::int64_t *totals = a.totals.data();
    const std::uint64_t b = g.begin(n), e = g.end(n);
    const std::uint32_t own = communities[n];
    acc.start(e - b);
    // Every label met, the own one too (a self-loop adds nothing), in order.
    acc.add_row(g, n, communities);
    const std::int64_t to_own = acc.take(own);
    const std::int64_t k = a.degrees[n];
    const double r = static_cast<double>(k) * c.gamma_over_2m;
    double best = static_cast<double>(to_own) - r * static_cast<double>(totals[own] - k);
    std::uint32_t target = own;
    acc.offer_all(g, n, communities, [&](std::uint32_t l, std::int64_t w) {
        const double gain = static_cast<double>(w) - r * static_cast<double>(totals[l]);
        const bool better = (w > 0) & (gain > best);
        best = better ? gain : best;
        target = better ? l : target;
    });
    const std::uint32_t own_size = a.sizes[own];
    if (allow_empty && own_size > 1 && 0.0 > best) {
        const std::uint32_t fresh = num_nodes + n;
        if (fresh != own && a.sizes[fresh] == 0) target = fresh;
    }
    if (target == own) return proposal::stays;
    if (own_size == 1 && a.sizes[target] == 1 &&
        !(label_priority(c.seed, c.level, target) > label_priority(c.seed, c.level, own)))
        return proposal::held;
    a.proposals[n] = target;
    for (std::uint64_t p = b; p < e; ++p) {
        const std::uint32_t m = g.column(p);
        if (m != n && communities[m] != target &&
            !(mk.skip_waiting && test_bit(mk.active, m) && mk.rounds[m] > mk.round))
            mark_bit(mk.next, m);
    }
    return proposal::moves;
}

// Prefetch hints over a list of nodes still to come: the row offsets of the
// node 16 ahead, its row 8 ahead, its neighbours' labels 4 ahead.  Hints never
// change results.
template <class G>
inline void prefetch_ahead(const G &g, const std::uint32_t *communities, const std::uint32_t *list, std::uint64_t i,
                           std::uint64_t end) {
    if (i + 16 < end) g.prefetch_offsets(list[i + 16]);
    if (i + 8 < end) g.prefetch_row(list[i + 8]);
    if (i + 4 < end) {
        const std::uint32_t n = list[i + 4];
        for (std::uint64_t p = g.begin(n); p < g.end(n); ++p) __builtin_prefetch(&communities[g.column(p)]);
    }
}

// Local moving at the current level over graph g, from the nodes marked in
// a.active (a.next all clear).  Sets *moved when any node moved.  False when
// a part failed or the host asked to stop.
template <class G, class Ctx>
bool move_nodes(Ctx &c, const G &g, std::uint32_t num_nodes, bool allow_empty, bool *moved) {
    run_arrays &a = c.a;
    const std::uint64_t words = (std::uint64_t{num_nodes} + 63) / 64;
    const std::uint64_t cap = queue_cap_per_node * std::uint64_t{num_nodes};
    std::uint64_t evaluations = 0;
    std::uint64_t active = count_bits(a.active.data(), words);
    std::vector<std::uint32_t> order;
    std::vector<std::uint64_t> round_start;
    std::vector<part_lists> &lists = a.parts;
    *moved = false;
    for (std::uint64_t sweep = 0; active > 0 && evaluations < cap; ++sweep) {
        std::uint64_t *next = a.next.data();
        const unsigned R = rounds_for(active);
        // The sweep's nodes by round, each round's in increasing order.
        {
            const unsigned parts = parts_for(active, c.threads);
            if (lists.size() < std::size_t{parts} * R) lists.resize(std::size_t{parts} * R);
            const std::uint64_t *act = a.active.data();
            if (!c.step(active, [&](unsigned t, unsigned, unsigned) {
                    for (unsigned r = 0; r < R; ++r) lists[std::size_t{t} * R + r].nodes.clear();
                    for (std::uint64_t wi = split(t, words, parts), wi_end = split(t + 1, words, parts); wi < wi_end;
                         ++wi) {
                        std::uint64_t bits = act[wi];
                        while (bits) {
                            const std::uint32_t n = static_cast<std::uint32_t>(wi * 64 + __builtin_ctzll(bits));
                            bits &= bits - 1;
                            std::uint64_t state = c.random.srand(stream_key(c.seed, c.pass, c.level, sweep, n));
                            const unsigned r = c.random.randint(R, &state);
                            a.rounds[n] = static_cast<std::uint8_t>(r);
                            lists[std::size_t{t} * R + r].nodes.push_back(n);
                        }
                    }
                }))
                return false;
            order.clear();
            round_start.assign(1, 0);
            for (unsigned r = 0; r < R; ++r) {
                for (unsigned t = 0; t < parts; ++t) {
                    const std::vector<std::uint32_t> &l = lists[std::size_t{t} * R + r].nodes;
                    order.insert(order.end(), l.begin(), l.end());
                }
                round_start.push_back(order.size());
            }
        }
        for (unsigned round = 0; round < R; ++round) {
            // Evaluate (proposals and marks), then apply.
            const std::uint64_t rb = round_start[round], re = round_start[round + 1];
            const std::uint64_t units = 4 * (re - rb);
            const unsigned parts = parts_for(units, c.threads);
            if (lists.size() < parts) lists.resize(parts);
            for (unsigned t = 0; t < parts; ++t) lists[t].nodes.clear();
            const marking mk{next, a.active.data(), a.rounds.data(), round, sweep > 0};
            if (!c.step(units, [&](unsigned t, unsigned, unsigned w) {
                    accumulator &acc = a.accumulators[w];
                    std::vector<std::uint32_t> &mine = lists[t].nodes;
                    std::uint64_t since_poll = 0;
                    const std::uint64_t b = rb + split(t, re - rb, parts), e = rb + split(t + 1, re - rb, parts);
                    for (std::uint64_t i = b; i < e; ++i) {
                        prefetch_ahead(g, a.communities.data(), order.data(), i, e);
                        const std::uint32_t n = order[i];
                        const proposal p = a.dense.empty()
                                               ? evaluate(c, g, acc, n, num_nodes, allow_empty, mk)
                                               : evaluate(c, g, a.dense[w], n, num_nodes, allow_empty, mk);
                        if (p == proposal::moves)
                            mine.push_back(n);
                        else if (p == proposal::held)
                            mark_bit(next, n);
                        if (c.tick(since_poll, units_of(g, n))) return;
                    }
                    // The part's changes of totals and sizes, summed by label.
                    part_lists &own = lists[t];
                    own.keys.clear();
                    own.sums.clear();
                    own.extras.clear();
                    if (mine.empty()) return;
                    acc.start(2 * mine.size());
                    for (const std::uint32_t n : mine) {
                        const std::int64_t k = a.degrees[n];
                        acc.add(a.communities[n], -k, -1);
                        acc.add(a.proposals[n], k, 1);
                    }
                    for (std::size_t j = 0; j < acc.size(); ++j) {
                        own.keys.push_back(acc.key(j));
                        own.sums.push_back(acc.value(j));
                        own.extras.push_back(acc.extra(j));
                    }
                }))
                return false;
            evaluations += re - rb;
            bool any = false;
            for (unsigned t = 0; t < parts; ++t) any |= !lists[t].nodes.empty();
            if (!any) continue;
            *moved = true;
            // Apply: each part's changes of totals and sizes, and its labels.
            if (!merge_totals(c, parts, [&](unsigned t) {
                    for (const std::uint32_t n : lists[t].nodes) a.communities[n] = a.proposals[n];
                }))
                return false;
        }
        std::swap(a.active, a.next);
        std::memset(a.next.data(), 0, words * sizeof(std::uint64_t));
        active = count_bits(a.active.data(), words);
    }
    std::memset(a.active.data(), 0, words * sizeof(std::uint64_t));
    return true;
}

}  // namespace pelma::leiden::par
