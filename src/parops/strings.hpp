/// Whether the strings of an (offsets, bytes) pair are all distinct: the
/// uniqueness of names read from a file, answered from their bytes without
/// one object per string.
///
/// Three passes, the first two over blocks of strings, the third over
/// partitions, each claimed by the team: the first checks each string's
/// offsets, hashes its bytes (64 bits) and counts the strings of each block
/// falling into each partition (the hash's top bits); the second hashes
/// them again and places every (hash, position) pair in its partition; the
/// third inserts each partition's pairs into one small open-addressing
/// table (linear probing, at least twice as many slots as pairs, in the
/// cache of the thread that owns the partition) and compares the bytes of
/// two strings only when their hashes are equal.  One table shared by every
/// thread was measured no faster on 2 threads than on 1: its cache lines
/// moved between the cores at nearly every insertion (benchmarks/RESULTS.md).
/// The first duplicate met stops the claims.  Free of Python: the team is
/// the driver's `team(T, share)` (kernel_team).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../frame/blocks.hpp"
#include "../frame/memory.hpp"
#include "../frame/work.hpp"

namespace pelma::strings {

namespace detail {
inline std::uint64_t load(const unsigned char *p, std::size_t bytes) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, bytes);  // a constant count: one load
    return w;
}
inline std::uint64_t step(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * 0x9FB21C651E98DF25ull;
    return h ^ (h >> 29);
}
}  // namespace detail

/// A 64-bit hash of n bytes at p, every byte read once by a load of 8 (the
/// last 8 overlapping the ones before), of 4 or of 1 byte: no call per
/// string.  The length is mixed in first, so strings that differ only by
/// trailing zero bytes differ.
inline std::uint64_t hash_bytes(const unsigned char *p, std::size_t n) {
    using detail::load;
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    if (n >= 8) {
        const unsigned char *last = p + n - 8;
        for (; p < last; p += 8) h = detail::step(h, load(p, 8));
        h = detail::step(h, load(last, 8));
    } else if (n >= 4) {
        h = detail::step(h, load(p, 4) | load(p + n - 4, 4) << 32);
    } else if (n > 0) {
        h = detail::step(h, std::uint64_t(p[0]) | std::uint64_t(p[n / 2]) << 8 | std::uint64_t(p[n - 1]) << 16);
    }
    // One more multiply spreads every bit over both ends: the top bits pick
    // the partition, the low ones the slot.
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

/// A string of one partition: the low 32 bits of its hash over its position.
inline std::uint64_t pair_of(std::uint64_t hash, std::size_t position) { return hash << 32 | position; }

/// Whether the `count` strings of one partition at `pairs` (pair_of) are
/// distinct: each inserted into `table` (`mask` + 1 slots of the pair's
/// index + 1, 0 free, cleared here), the bytes compared when two hashes'
/// low halves are equal.
template <class O>
bool distinct_pairs(const O *offsets, const unsigned char *data, const std::uint64_t *pairs, std::size_t count,
                    std::uint32_t *table, std::uint64_t mask) {
    std::memset(table, 0, (mask + 1) * sizeof(std::uint32_t));
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t h = pairs[k] >> 32;
        for (std::uint64_t s = h & mask;; s = (s + 1) & mask) {
            const std::uint32_t seen = table[s];
            if (seen == 0) {
                table[s] = std::uint32_t(k + 1);
                break;
            }
            if (pairs[seen - 1] >> 32 != h) continue;
            const std::size_t i = std::uint32_t(pairs[k]), j = std::uint32_t(pairs[seen - 1]);
            const std::size_t length = std::size_t(offsets[i + 1] - offsets[i]);
            if (std::size_t(offsets[j + 1] - offsets[j]) == length &&
                std::memcmp(data + offsets[j], data + offsets[i], length) == 0)
                return false;
        }
    }
    return true;
}

struct distinct_outcome {
    bool distinct = true;
    std::size_t bad = SIZE_MAX;  // the first string whose offsets are out of place, or SIZE_MAX
};

/// The strings per partition aimed at: a partition's table (twice as many
/// 4-byte slots, rounded up to a power of two) stays within 128 KiB.
inline constexpr std::size_t partition_strings = 8192;

/// The most strings one call checks (positions within a pair are 32-bit).
inline constexpr std::uint64_t max_strings = 0xFFFFFFFFull;

/// Whether the n strings [offsets[i], offsets[i + 1]) of data (`size`
/// bytes; n at most max_strings) are all distinct, on up to num_threads
/// threads of `team` (one per per_thread(work::distinct_strings) strings).
/// An outcome with `bad` set says nothing of the strings; a share of the
/// team that failed leaves the outcome unspecified (the caller raises its
/// error).  Each string is hashed twice (counted, then placed) rather than
/// its hash kept: the scratch is 8 bytes per string, new pages the call
/// touches once.  Throws std::bad_alloc when the scratch cannot be had.
template <class O, class Team>
distinct_outcome distinct_strings(const O *offsets, std::size_t n, const unsigned char *data, std::uint64_t size,
                                  unsigned num_threads, Team &&team) {
    distinct_outcome outcome;
    if (n < 2) {
        if (n == 1 && (offsets[0] < 0 || offsets[1] < offsets[0] || std::uint64_t(offsets[1]) > size)) outcome.bad = 0;
        return outcome;
    }
    const unsigned T = team_for_work(work::distinct_strings, n, num_threads);
    const std::size_t blocks = block_count(n, n, per_thread(work::distinct_strings), team.workers(T));
    unsigned bits = 0;
    while (bits < 16 && (std::size_t(1) << bits) * partition_strings < n) ++bits;
    const std::size_t P = std::size_t(1) << bits;
    auto partition = [bits](std::uint64_t h) { return bits ? std::size_t(h >> (64 - bits)) : 0; };
    auto hash_of = [&](std::size_t i) { return hash_bytes(data + offsets[i], std::size_t(offsets[i + 1] - offsets[i])); };

    // Pass 1: offsets checked, the count of each block's strings per
    // partition (counts[b * P + p]).  A block that meets bad offsets stops the
    // claims; every block before it was claimed earlier and runs whole.
    std::vector<std::size_t> counts(blocks * P, 0);
    std::vector<std::size_t> found(team.workers(T), SIZE_MAX);
    if (!run_blocks(team, T, blocks, [&](std::size_t b, unsigned w) {
            const auto [i0, i1] = equal_block(b, n, blocks);
            std::size_t *count = counts.data() + b * P;
            for (std::size_t i = i0; i < i1; ++i) {
                const O a = offsets[i], e = offsets[i + 1];
                if (a < 0 || e < a || std::uint64_t(e) > size) {
                    found[w] = std::min(found[w], i);
                    return false;
                }
                ++count[partition(hash_bytes(data + a, std::size_t(e - a)))];
            }
            return true;
        }))
        return outcome;
    outcome.bad = *std::min_element(found.begin(), found.end());
    if (outcome.bad != SIZE_MAX) return outcome;

    // Each partition's pairs in one run, the blocks' parts in block order:
    // counts become each block's first place in each partition.
    std::vector<std::size_t> bounds(P + 1, 0);
    std::size_t place = 0;
    for (std::size_t p = 0; p < P; ++p) {
        bounds[p] = place;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t c = counts[b * P + p];
            counts[b * P + p] = place;
            place += c;
        }
    }
    bounds[P] = place;

    // Pass 2: the pairs placed.
    scratch_vector<std::uint64_t> pairs(n);
    if (!run_blocks(team, T, blocks, [&](std::size_t b, unsigned) {
            const auto [i0, i1] = equal_block(b, n, blocks);
            std::size_t *next = counts.data() + b * P;
            for (std::size_t i = i0; i < i1; ++i) {
                const std::uint64_t h = hash_of(i);
                pairs[next[partition(h)]++] = pair_of(h, i);
            }
        }))
        return outcome;

    // Pass 3: each partition's pairs into its table, on the thread that claims it.
    const unsigned shares = unsigned(std::min<std::size_t>(T, P));
    std::vector<scratch_vector<std::uint32_t>> tables(team.workers(shares));
    std::atomic<bool> duplicate{false};
    run_blocks(team, shares, P, [&](std::size_t p, unsigned w) {
        scratch_vector<std::uint32_t> &table = tables[w];
        const std::size_t count = bounds[p + 1] - bounds[p];
        std::size_t slots = 16;
        while (slots < 2 * count) slots *= 2;
        if (table.size() < slots) table.resize(slots);
        if (distinct_pairs(offsets, data, pairs.data() + bounds[p], count, table.data(), slots - 1)) return true;
        duplicate.store(true, std::memory_order_relaxed);
        return false;
    });
    outcome.distinct = !duplicate.load();
    return outcome;
}

}  // namespace pelma::strings
