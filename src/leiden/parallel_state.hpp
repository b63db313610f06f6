// State of the parallel clustering core (parallel_core.hpp) and the pieces
// every one of its phases uses: integer weights, the graphs of the levels,
// teams of steps, per-thread accumulators and seeded streams.
//
// Invariants every phase keeps:
//   - edge weights, degrees and community totals are integers (fixed point,
//     weight_scale), so every sum is exact and the same in any order: totals
//     changed by several threads at once are changed by atomic integer adds;
//   - a step reads only state that no thread writes during that step (moves
//     are proposed against the partition as it was when the step began, and
//     applied in a step of their own);
//   - a step's result is the same whatever its team size and whichever thread
//     did which part: work is split into parts, and what a part writes is
//     either its own (per node, per community) or a commutative update
//     (atomic integer add, atomic bit OR); lists whose order matters are
//     sorted before use;
//   - random choices come from the bound generator, one stream per (seed,
//     pass, level, round, node or community): srand of a mix of those.
// Floating point is used only to compare gains, computed from the same
// integers by the same operations (no fused multiply-add: the build contracts
// nothing and this core never calls std::fma), so every build level and team
// decides alike.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "../frame/memory.hpp"
#include "types.hpp"

namespace pelma::leiden::par {

// ---- integer weights --------------------------------------------------------

// Input weights are held as integer multiples of 2^-k: w -> round(w * 2^k),
// to nearest, ties to even.  k is the largest exponent such that the largest
// weight times the number of entries stays below 2^61, so every total (a
// community's, the graph's: at most the number of entries times the largest
// weight, plus one half unit of rounding per entry) fits a signed 64-bit
// integer with room to spare.  Weights that are multiples of 2^-k are exact
// (a kNN graph's weights in (0, 1] with 10 million entries: every float
// weight from 2^-13 up); others are rounded the same way on every build.  A
// positive weight that rounds to zero cannot be held: fixed_point.valid is
// false and the caller reports it.
struct fixed_point {
    double scale = 1.0;  // 2^k
    bool valid = true;
};

// One conversion instruction in the default rounding mode (to nearest, ties
// to even), which the interpreter never changes.
inline std::int64_t fixed_weight(float w, double scale) { return std::llrint(static_cast<double>(w) * scale); }

inline fixed_point choose_scale(float largest, float smallest_positive, std::uint64_t entries) {
    fixed_point f;
    if (!(largest > 0.0f) || entries == 0) return f;
    int exponent = 0;
    std::frexp(static_cast<double>(largest) * static_cast<double>(entries), &exponent);
    // largest * entries < 2^exponent, so scaled totals stay below 2^(61).
    f.scale = std::ldexp(1.0, 61 - exponent);
    f.valid = fixed_weight(smallest_positive, f.scale) >= 1;
    return f;
}


// ---- graphs ---------------------------------------------------------------

// A prefetch hint the compiler keeps.  A loop whose body is only
// __builtin_prefetch has no effect the optimizer must keep, so GCC deletes
// it whole (the hints over a row were never issued); an asm statement is
// kept, with the loop around it.  Hints never change results.
inline void prefetch_line(const void *p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p))); }

// The input graph as the phases read it: integer weights rounded on read.
template <class Index>
struct input_graph {
    const float *data;
    const Index *indices;
    const Index *indptr;
    double scale;
    std::uint64_t begin(std::uint32_t n) const { return static_cast<std::uint64_t>(indptr[n]); }
    std::uint64_t end(std::uint32_t n) const { return static_cast<std::uint64_t>(indptr[n + 1]); }
    std::uint32_t column(std::uint64_t e) const { return static_cast<std::uint32_t>(indices[e]); }
    std::int64_t weight(std::uint64_t e) const { return fixed_weight(data[e], scale); }
    void prefetch_offsets(std::uint32_t n) const { __builtin_prefetch(&indptr[n]); }
    void prefetch_row(std::uint32_t n) const {
        for (std::uint64_t p = begin(n); p < end(n); p += 64 / sizeof(Index)) prefetch_line(&indices[p]);
        for (std::uint64_t p = begin(n); p < end(n); p += 16) prefetch_line(&data[p]);
    }
};

// An aggregate graph, written by aggregation.  Row c holds its self-loop (the
// weight inside the refined community, each entry of the level below counted
// once, so a row's sum is its node's degree) first when there is one.
struct coarse_storage {
    scratch_vector<std::uint64_t> indptr;
    scratch_vector<std::uint32_t> indices;
    scratch_vector<std::int64_t> weights;
};

struct coarse_graph {
    const std::uint64_t *indptr;
    const std::uint32_t *indices;
    const std::int64_t *weights;
    std::uint64_t begin(std::uint32_t n) const { return indptr[n]; }
    std::uint64_t end(std::uint32_t n) const { return indptr[n + 1]; }
    std::uint32_t column(std::uint64_t e) const { return indices[e]; }
    std::int64_t weight(std::uint64_t e) const { return weights[e]; }
    void prefetch_offsets(std::uint32_t n) const { __builtin_prefetch(&indptr[n]); }
    void prefetch_row(std::uint32_t n) const {
        for (std::uint64_t p = begin(n); p < end(n); p += 16) prefetch_line(&indices[p]);
        for (std::uint64_t p = begin(n); p < end(n); p += 8) prefetch_line(&weights[p]);
    }
};

// ---- seeded streams -------------------------------------------------------

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The key of one stream: seed, pass, level, round and the node or community
// it draws for, mixed so that neighbouring keys give unrelated streams.
inline std::uint64_t stream_key(std::uint64_t seed, std::uint64_t pass, std::uint64_t level, std::uint64_t round,
                                std::uint64_t item) {
    std::uint64_t h = mix64(seed ^ 0x6A09E667F3BCC909ull);
    h = mix64(h ^ (pass << 40) ^ (level << 20) ^ round);
    return mix64(h ^ item);
}

// ---- teams ----------------------------------------------------------------

// Units of work a part of a step is worth (an element of an array, or a
// quarter of a node's evaluation): steps with less work run as one part on
// the calling thread.  Parts are cheap on a standing team (a claim from an
// atomic ticket), so even the short rounds of a level's last sweeps are
// shared out.
inline constexpr std::uint64_t units_per_part = 256;

// Parts per thread of a team: the threads claim parts as they come free, so
// a step whose parts are uneven (a part of high-degree nodes, a thread the
// system delayed) still ends with every thread busy until near its end.
inline constexpr std::uint64_t parts_per_thread = 8;

// Parts a step over `units` of work is split into: at least one, at most
// parts_per_thread per thread (one for a team of one).  Results never depend
// on it.
inline unsigned parts_for(std::uint64_t units, unsigned threads) {
    const std::uint64_t most = threads <= 1 ? 1 : parts_per_thread * threads;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(units / units_per_part, 1, most));
}

inline std::uint64_t split(std::uint64_t t, std::uint64_t total, std::uint64_t parts) {
    if (total >> 32 == 0 && t >> 32 == 0) return total * t / parts;
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(total) * t) / parts);
}

// ---- per-thread accumulators ----------------------------------------------

// Weights summed per key (a community, a refined community, an aggregate
// node) over one row or a few, in the order keys are first met: an
// open-addressing table with generation stamps, so starting over costs
// nothing.  One per running thread, grown to the largest set of keys met;
// aligned to a cache line of its own, since threads update their tables'
// fields all the time.
class alignas(64) accumulator {
public:
    void start(std::uint64_t expected) {
        std::uint64_t want = 64;
        while (want < 2 * expected) want *= 2;
        if (want > slots_.size()) {
            slots_.assign(want, slot{});
            order_.assign(want / 2 + 1, 0);
            stamp_ = 0;
            bits_ = 0;
            while ((std::uint64_t{1} << bits_) < want) ++bits_;
        }
        mask_ = slots_.size() - 1;
        if (++stamp_ == 0) {
            for (slot &s : slots_) s.stamp = 0;
            stamp_ = 1;
        }
        size_ = 0;
    }
    void add(std::uint32_t key, std::int64_t value, std::int64_t extra = 1) {
        std::uint64_t i = home(key);
        for (;;) {
            slot &s = slots_[i];
            if (s.stamp != stamp_) {
                s = {key, stamp_, value, extra};
                order_[size_++] = static_cast<std::uint32_t>(i);
                return;
            }
            if (s.key == key) {
                s.value += value;
                s.extra += extra;
                return;
            }
            i = (i + 1) & mask_;
        }
    }
    // Every entry of node n's row added into its neighbour's label (a
    // self-loop adds nothing), as add() over the row.
    template <class G>
    void add_row(const G &g, std::uint32_t n, const std::uint32_t *labels) {
        for (std::uint64_t p = g.begin(n), e = g.end(n); p < e; ++p) {
            const std::uint32_t m = g.column(p);
            add(labels[m], m == n ? 0 : g.weight(p));
        }
    }
    // The value of `key` (zero when it was not added), which is cleared.
    std::int64_t take(std::uint32_t key) {
        std::uint64_t i = home(key);
        for (;;) {
            if (slots_[i].stamp != stamp_) return 0;
            if (slots_[i].key == key) return std::exchange(slots_[i].value, 0);
            i = (i + 1) & mask_;
        }
    }
    // offer(key, value) for every key in order of first appearance; the
    // row's labels when the keys were added by add_row (dense_weights'
    // offers without its zeros).
    template <class G, class Offer>
    void offer_all(const G &, std::uint32_t, const std::uint32_t *, Offer &&offer) const {
        for (std::size_t i = 0; i < size_; ++i) offer(slots_[order_[i]].key, slots_[order_[i]].value);
    }
    // The value of a key that was added (for updates in place).
    std::int64_t &find(std::uint32_t key) {
        std::uint64_t i = home(key);
        while (slots_[i].key != key || slots_[i].stamp != stamp_) i = (i + 1) & mask_;
        return slots_[i].value;
    }
    std::int64_t get(std::uint32_t key) const {
        std::uint64_t i = home(key);
        for (;;) {
            if (slots_[i].stamp != stamp_) return 0;
            if (slots_[i].key == key) return slots_[i].value;
            i = (i + 1) & mask_;
        }
    }
    std::size_t size() const { return size_; }
    std::uint32_t key(std::size_t i) const { return slots_[order_[i]].key; }
    std::int64_t value(std::size_t i) const { return slots_[order_[i]].value; }
    std::int64_t extra(std::size_t i) const { return slots_[order_[i]].extra; }
    void set_value(std::size_t i, std::int64_t v) { slots_[order_[i]].value = v; }

private:
    struct slot {
        std::uint32_t key = 0, stamp = 0;
        std::int64_t value = 0;
        std::int64_t extra = 0;  // summed extras (by default, how often the key was added)
    };
    std::uint64_t home(std::uint32_t key) const { return (std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> (64 - bits_); }

    std::vector<slot> slots_;
    std::vector<std::uint32_t> order_;  // slots in the order their keys were first added
    std::size_t size_ = 0;
    std::uint32_t stamp_ = 0;
    std::uint64_t mask_ = 0;
    unsigned bits_ = 0;
};

// The weights from one node into each label, as local moving sums them: the
// accumulator's table, or where memory allows (dense_budget_bytes over all
// running threads) one entry per label, which is faster (no probing, no
// stamps: an entry is zero unless the row being evaluated met its label, and
// the scan of candidates clears it again).  Both offer the same candidates in
// the same order (first appearance in the row), so results never depend on
// which is used.
inline constexpr std::uint64_t dense_budget_bytes = std::uint64_t{64} << 20;

class alignas(64) dense_weights {
public:
    static constexpr std::uint64_t bytes_per_label = sizeof(std::int64_t);
    void size_for(std::uint64_t labels) {
        if (values_.size() < labels) values_.assign(labels, 0);
    }
    void start(std::uint64_t) {}  // every entry is zero between rows
    // Every entry of node n's row added into its neighbour's label (a
    // self-loop adds nothing).
    template <class G>
    void add_row(const G &g, std::uint32_t n, const std::uint32_t *labels) {
        std::int64_t *values = values_.data();
        for (std::uint64_t p = g.begin(n), e = g.end(n); p < e; ++p) {
            const std::uint32_t m = g.column(p);
            values[labels[m]] += m == n ? 0 : g.weight(p);
        }
    }
    // The weight into `label`, which is cleared (no candidate afterwards).
    std::int64_t take(std::uint32_t label) { return std::exchange(values_[label], 0); }
    // offer(label, weight) at every position of the row in order: a label's
    // summed weight at its first position, zero at later ones (offers of zero
    // weight are no candidates).  Leaves every entry zero.
    template <class G, class Offer>
    void offer_all(const G &g, std::uint32_t n, const std::uint32_t *labels, Offer &&offer) {
        std::int64_t *values = values_.data();
        for (std::uint64_t p = g.begin(n), e = g.end(n); p < e; ++p) {
            const std::uint32_t l = labels[g.column(p)];
            offer(l, std::exchange(values[l], 0));
        }
    }

private:
    std::vector<std::int64_t> values_;
};

// ---- bitmaps --------------------------------------------------------------

// Sets a flag several threads may set at once (read first: no write, and no
// cache line taken from the others, when it is set already).
inline void set_flag(std::uint32_t *flag) {
    if (!__atomic_load_n(flag, __ATOMIC_RELAXED)) __atomic_store_n(flag, 1u, __ATOMIC_RELAXED);
}

inline bool test_bit(const std::uint64_t *bits, std::uint32_t n) { return (bits[n >> 6] >> (n & 63)) & 1; }
inline void mark_bit(std::uint64_t *bits, std::uint32_t n) {
    const std::uint64_t bit = std::uint64_t{1} << (n & 63);
    if (!(__atomic_load_n(&bits[n >> 6], __ATOMIC_RELAXED) & bit))
        __atomic_fetch_or(&bits[n >> 6], bit, __ATOMIC_RELAXED);
}

// ---- the run's state --------------------------------------------------------

// What a part of a step collects, on cache lines of its own (parts append to
// their lists all the time).
struct alignas(64) part_lists {
    std::vector<std::uint32_t> nodes;  // local moving: nodes of a round, or that move in it
    std::vector<std::uint32_t> keys;   // collect_by_key: keys met, chunk by chunk
    std::vector<std::int64_t> sums;    // ... their summed values (grouping: then their offsets)
    std::vector<std::int64_t> extras;  // ... their summed extras
};

// Everything one run keeps.  Node-indexed arrays have num_nodes entries used
// at the current level (sized for level 0); label-indexed ones 2 * num_nodes
// (labels below num_nodes, and num_nodes + n for node n alone in a community
// of its own that it left a shared one for).
struct run_arrays {
    scratch_vector<std::uint32_t> communities;  // label of each node
    scratch_vector<std::int64_t> degrees;       // weighted degree of each node
    scratch_vector<std::int64_t> cell_degrees;  // each cell's weighted degree (level 0)
    scratch_vector<std::int64_t> totals;        // label-indexed: summed degree of the label's nodes
    scratch_vector<std::uint32_t> sizes;        // label-indexed: nodes carrying the label
    scratch_vector<std::uint32_t> proposals;    // local moving: the label a node moves to
    scratch_vector<std::uint8_t> rounds;        // local moving: the round of its sweep a node is evaluated in
    scratch_vector<std::uint64_t> active, next;  // local moving: nodes of this sweep, of the next
    scratch_vector<std::uint32_t> refined;      // refinement: root, then number, of each node's refined community
    scratch_vector<std::uint32_t> group_start;  // grouping: offsets (keys + 1)
    scratch_vector<std::uint32_t> group_nodes;  // grouping: nodes by key, each group in increasing order
    scratch_vector<std::uint32_t> cell_nodes;   // each cell's node at the current level
    scratch_vector<std::uint32_t> labels;       // label-indexed scratch (numbering, smallest members)
    coarse_storage coarse[2];                   // aggregate graphs of odd / even levels
    std::vector<part_lists> parts;          // per part of a step
    std::vector<accumulator> accumulators;  // per running thread
    std::vector<dense_weights> dense;       // per running thread, when the budget allows (else empty)
};

// The graph of level `level` >= 1, written by the aggregation of the level
// below.
inline coarse_graph coarse_of(const run_arrays &a, std::uint64_t level) {
    const coarse_storage &s = a.coarse[(level - 1) & 1];
    return {s.indptr.data(), s.indices.data(), s.weights.data()};
}

}  // namespace pelma::leiden::par
