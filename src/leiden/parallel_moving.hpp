// Local moving of the parallel core: nodes move between communities to raise
// modularity, in synchronous rounds.
//
//   active: every node (or the nodes a caller names)
//   sweep s, while nodes are active and the level's cap allows:
//     each active node draws its round of the sweep, one of rounds_per_sweep,
//         from its own stream (seed, pass, level, s, node)
//     round r:
//       evaluate: every active node of round r chooses its best community
//           against the partition and totals as they were when the round
//           began (read only), and proposes the move
//       apply: the proposed moves change the labels; totals and sizes by
//           atomic integer adds (the same result in any order)
//       mark: neighbours of moved nodes that now carry another label become
//           active in the next sweep (atomic bit OR); done in the next
//           round's evaluate step, which reads the same unchanged labels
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

// Rounds a sweep is split into: fewer rounds are fewer steps, more are fewer
// neighbours moving at once (each move then sees more of the others).
inline constexpr unsigned rounds_per_sweep = 8;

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
    return c.step(num_nodes, [&](unsigned t, unsigned parts, unsigned) {
        for (std::uint64_t n = split(t, num_nodes, parts); n < split(t + 1, num_nodes, parts); ++n) {
            const std::uint32_t l = a.communities[n];
            __atomic_fetch_add(&a.totals[l], a.degrees[n], __ATOMIC_RELAXED);
            __atomic_fetch_add(&a.sizes[l], 1u, __ATOMIC_RELAXED);
        }
    });
}

enum class proposal { stays, moves, held };

// Node n's best move against the round's snapshot (read only): stays, moves
// (proposals[n] written) or held back by the conflict rule.  Ties: staying
// wins, then the candidate first met in the row.  With `allow_empty`, a node
// that shares its community may also leave for an empty one of its own
// (label num_nodes + n, gain 0, offered last).
template <class G, class Ctx>
inline proposal evaluate(Ctx &c, const G &g, accumulator &acc, std::uint32_t n, std::uint32_t num_nodes,
                         bool allow_empty) {
    run_arrays &a = c.a;
    const std::uint32_t *communities = a.communities.data();
    const std::int64_t *totals = a.totals.data();
    const std::uint64_t b = g.begin(n), e = g.end(n);
    acc.start(e - b);
    for (std::uint64_t p = b; p < e; ++p) {
        const std::uint32_t m = g.column(p);
        if (m == n) continue;
        acc.add(communities[m], g.weight(p));
    }
    const std::uint32_t own = communities[n];
    const std::int64_t k = a.degrees[n];
    const double r = static_cast<double>(k) * c.gamma_over_2m;
    double best = static_cast<double>(acc.get(own)) - r * static_cast<double>(totals[own] - k);
    std::uint32_t target = own;
    for (std::size_t i = 0; i < acc.size(); ++i) {
        const std::uint32_t l = acc.key(i);
        const std::int64_t w = acc.value(i);
        if (l == own || w <= 0) continue;
        const double gain = static_cast<double>(w) - r * static_cast<double>(totals[l]);
        if (gain > best) {
            best = gain;
            target = l;
        }
    }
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
    return proposal::moves;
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
    std::vector<std::uint32_t> moved_all;
    *moved = false;
    for (std::uint64_t sweep = 0; active > 0 && evaluations < cap; ++sweep) {
        std::uint64_t *act = a.active.data();
        std::uint64_t *next = a.next.data();
        for (unsigned round = 0; round < rounds_per_sweep; ++round) {
            // Mark (the round before's moves) and evaluate (this round).
            const std::uint64_t units = std::max<std::uint64_t>(active / rounds_per_sweep, moved_all.size());
            std::vector<std::vector<std::uint32_t>> &lists = a.moved;
            const unsigned parts = parts_for(units, c.threads);
            if (lists.size() < parts) lists.resize(parts);
            for (unsigned t = 0; t < parts; ++t) lists[t].clear();
            std::atomic<std::uint64_t> evaluated{0};
            if (!c.step(units, [&](unsigned t, unsigned parts_now, unsigned w) {
                    std::uint64_t since_poll = 0;
                    const std::uint64_t mb = split(t, moved_all.size(), parts_now);
                    const std::uint64_t me = split(t + 1, moved_all.size(), parts_now);
                    for (std::uint64_t i = mb; i < me; ++i) {
                        const std::uint32_t n = moved_all[i];
                        const std::uint32_t l = a.communities[n];
                        for (std::uint64_t p = g.begin(n); p < g.end(n); ++p) {
                            const std::uint32_t m = g.column(p);
                            if (a.communities[m] != l) mark_bit(next, m);
                        }
                        if (c.tick(since_poll, units_of(g, n))) return;
                    }
                    accumulator &acc = a.accumulators[w];
                    std::vector<std::uint32_t> &mine = lists[t];
                    std::uint64_t count = 0;
                    const std::uint64_t wb = split(t, words, parts_now), we = split(t + 1, words, parts_now);
                    for (std::uint64_t wi = wb; wi < we; ++wi) {
                        std::uint64_t bits = act[wi];
                        while (bits) {
                            const std::uint32_t n = static_cast<std::uint32_t>(wi * 64 + __builtin_ctzll(bits));
                            bits &= bits - 1;
                            if (round == 0) {
                                std::uint64_t state = c.random.srand(stream_key(c.seed, c.pass, c.level, sweep, n));
                                a.rounds[n] = static_cast<std::uint8_t>(c.random.randint(rounds_per_sweep, &state));
                            }
                            if (a.rounds[n] != round) continue;
                            ++count;
                            const proposal p = evaluate(c, g, acc, n, num_nodes, allow_empty);
                            if (p == proposal::moves)
                                mine.push_back(n);
                            else if (p == proposal::held)
                                mark_bit(next, n);
                            if (c.tick(since_poll, units_of(g, n))) return;
                        }
                    }
                    evaluated.fetch_add(count, std::memory_order_relaxed);
                }))
                return false;
            evaluations += evaluated.load();
            moved_all.clear();
            for (unsigned t = 0; t < parts; ++t) moved_all.insert(moved_all.end(), lists[t].begin(), lists[t].end());
            if (moved_all.empty()) continue;
            *moved = true;
            // Apply.
            if (!c.step(moved_all.size(), [&](unsigned t, unsigned parts_now, unsigned) {
                    for (std::uint64_t i = split(t, moved_all.size(), parts_now);
                         i < split(t + 1, moved_all.size(), parts_now); ++i) {
                        const std::uint32_t n = moved_all[i];
                        const std::uint32_t from = a.communities[n], to = a.proposals[n];
                        const std::int64_t k = a.degrees[n];
                        __atomic_fetch_sub(&a.totals[from], k, __ATOMIC_RELAXED);
                        __atomic_fetch_add(&a.totals[to], k, __ATOMIC_RELAXED);
                        __atomic_fetch_sub(&a.sizes[from], 1u, __ATOMIC_RELAXED);
                        __atomic_fetch_add(&a.sizes[to], 1u, __ATOMIC_RELAXED);
                        a.communities[n] = to;
                    }
                }))
                return false;
        }
        // The last round's marks, then the next sweep's nodes.
        if (!moved_all.empty() && !c.step(moved_all.size(), [&](unsigned t, unsigned parts_now, unsigned) {
                std::uint64_t since_poll = 0;
                for (std::uint64_t i = split(t, moved_all.size(), parts_now);
                     i < split(t + 1, moved_all.size(), parts_now); ++i) {
                    const std::uint32_t n = moved_all[i];
                    const std::uint32_t l = a.communities[n];
                    for (std::uint64_t p = g.begin(n); p < g.end(n); ++p) {
                        const std::uint32_t m = g.column(p);
                        if (a.communities[m] != l) mark_bit(next, m);
                    }
                    if (c.tick(since_poll, units_of(g, n))) return;
                }
            }))
            return false;
        moved_all.clear();
        std::swap(a.active, a.next);
        std::memset(a.next.data(), 0, words * sizeof(std::uint64_t));
        active = count_bits(a.active.data(), words);
    }
    std::memset(a.active.data(), 0, words * sizeof(std::uint64_t));
    return true;
}

}  // namespace pelma::leiden::par
