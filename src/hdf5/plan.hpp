/// The read plan: what the calling layer has worked out from the file's
/// metadata (file offsets, byte counts, destinations, per-thread chunk runs),
/// and the checks that keep a bad plan from reading into memory it does not
/// name or from indexing past its own arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "../frame/numbers.hpp"

namespace pelma::hdf5 {

/// A large contiguous dataset: `byte_count` bytes from `file_offset` into `destination`.
struct fixed_target {
    std::uint8_t *destination;
    std::uint64_t byte_count;
    std::uint64_t file_offset;
};

/// Datasets of more strings than this cannot be read: string indices are
/// 32-bit throughout the string pipeline.
inline constexpr std::uint64_t max_strings_per_dataset = 0xFFFFFFFFu;

struct read_plan {
    int fd = -1;
    std::vector<fixed_target> large_fixed;
    std::span<const std::uint64_t> chunk_file_offsets, chunk_byte_sizes, chunk_destinations;
    std::span<const std::uint64_t> chunk_thread_boundaries;  // num_threads + 1 entries when there are chunks
    std::span<const std::uint64_t> vlen_file_offsets, vlen_num_strings;
    // When not empty: the reference table of string dataset v is already in
    // memory at vlen_tables[v] (vlen_num_strings[v] references back to back)
    // and entry v of vlen_file_offsets is not read; a null entry is a table
    // read from the file.
    std::vector<const std::uint8_t *> vlen_tables;
    unsigned length_size = 8, offset_size = 8;
    unsigned num_threads = 1;  // at least 1

    std::size_t num_vlen() const { return vlen_file_offsets.size(); }
    std::size_t num_chunks() const {
        return std::min({chunk_file_offsets.size(), chunk_byte_sizes.size(), chunk_destinations.size()});
    }
};

namespace detail {
/// A count with "," thousands separators.
inline constexpr auto &commas = with_commas;

/// An address in hexadecimal ("0x7f3a00001000"); 2^64 itself is the end of
/// a range that runs to the top of the address space.
inline std::string hex_address(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[unsigned(value & 15)]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

/// The bytes [begin, end) one destination of a plan writes: chunk `index`,
/// or entry `index` of large_fixed_arrays.  The end is computed in 128 bits,
/// so a range near the top of the address space cannot wrap past 0.
struct written_range {
    std::uint64_t begin;
    unsigned __int128 end;
    bool chunk;
    std::uint64_t index;

    std::string describe() const {
        return (chunk ? "chunk " : "large_fixed_arrays entry ") + commas(index) + " [" + hex_address(begin) + ", " +
               hex_address(end) + ")";
    }
};
}  // namespace detail

/// Why `plan` cannot be executed, or an empty text when it can.  Checks the
/// field sizes, the chunk runs (num_threads + 1 non-decreasing entries that
/// stay within all three chunk arrays; may be empty only without chunks) and
/// the string counts (one per string dataset, each below 2^32).  Cost: linear
/// in num_threads and the number of string datasets.
inline std::string plan_problem(const read_plan &plan) {
    using detail::commas;
    if (plan.offset_size < 1 || plan.offset_size > 8)
        return "offset_size must be between 1 and 8, got " + std::to_string(plan.offset_size);
    if (plan.length_size < 1 || plan.length_size > 8)
        return "length_size must be between 1 and 8, got " + std::to_string(plan.length_size);

    const auto &bounds = plan.chunk_thread_boundaries;
    const bool any_chunks =
        !plan.chunk_file_offsets.empty() || !plan.chunk_byte_sizes.empty() || !plan.chunk_destinations.empty();
    if (!bounds.empty() || any_chunks) {
        const std::uint64_t want = std::uint64_t(plan.num_threads) + 1;
        if (bounds.size() != want)
            return "chunk_thread_boundaries must have num_threads + 1 = " + commas(want) + " entries, got " +
                   commas(bounds.size());
        for (std::size_t t = 0; t + 1 < bounds.size(); ++t)
            if (bounds[t] > bounds[t + 1])
                return "chunk_thread_boundaries must not decrease, but entry " + commas(t) + " is " +
                       commas(bounds[t]) + " and entry " + commas(t + 1) + " is " + commas(bounds[t + 1]);
        if (bounds.back() > plan.num_chunks())
            return "chunk_thread_boundaries names chunks up to " + commas(bounds.back()) +
                   ", but chunk_file_offsets, chunk_byte_sizes and chunk_destinations have " +
                   commas(plan.chunk_file_offsets.size()) + ", " + commas(plan.chunk_byte_sizes.size()) + " and " +
                   commas(plan.chunk_destinations.size()) + " entries";
    }

    if (plan.vlen_num_strings.size() < plan.num_vlen())
        return "vlen_num_strings has " + commas(plan.vlen_num_strings.size()) +
               " entries, but vlen_file_offsets names " + commas(plan.num_vlen()) + " string datasets";
    if (!plan.vlen_tables.empty() && plan.vlen_tables.size() != plan.num_vlen())
        return "there are " + commas(plan.vlen_tables.size()) + " reference tables for " + commas(plan.num_vlen()) +
               " string datasets";
    for (std::size_t v = 0; v < plan.num_vlen(); ++v)
        if (plan.vlen_num_strings[v] > max_strings_per_dataset)
            return "string dataset " + commas(v) + " has " + commas(plan.vlen_num_strings[v]) +
                   " strings, more than the " + commas(max_strings_per_dataset) + " that can be read";
    return {};
}

/// Why the destinations of `plan` cannot all be written, or an empty text
/// when no two of them share a byte.  The destinations are the chunks some
/// thread reads (indices chunk_thread_boundaries[0] up to its last entry,
/// with their byte sizes) and the large datasets (their arrays' bytes); a
/// range of 0 bytes shares nothing.  The reader writes every destination
/// without a lock, so two that share a byte would race and leave whichever
/// read came last.  `plan` must have passed plan_problem.  Sorts the ranges
/// by address: O(n log n) for n destinations, n ranges of scratch (throws
/// std::bad_alloc).
inline std::string destination_problem(const read_plan &plan) {
    using detail::written_range;
    std::vector<written_range> ranges;
    const auto &bounds = plan.chunk_thread_boundaries;
    const std::uint64_t first = bounds.empty() ? 0 : bounds.front(), last = bounds.empty() ? 0 : bounds.back();
    ranges.reserve(plan.large_fixed.size() + (last - first));
    for (std::size_t i = 0; i < plan.large_fixed.size(); ++i) {
        const fixed_target &d = plan.large_fixed[i];
        const auto begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(d.destination));
        if (d.byte_count > 0) ranges.push_back({begin, (unsigned __int128)begin + d.byte_count, false, i});
    }
    for (std::uint64_t j = first; j < last; ++j) {
        const std::uint64_t begin = plan.chunk_destinations[j], size = plan.chunk_byte_sizes[j];
        if (size > 0) ranges.push_back({begin, (unsigned __int128)begin + size, true, j});
    }
    std::sort(ranges.begin(), ranges.end(), [](const written_range &a, const written_range &b) {
        return std::tie(a.begin, a.chunk, a.index) < std::tie(b.begin, b.chunk, b.index);
    });
    // Sorted by start, a range shares a byte with an earlier one exactly when
    // it starts before the furthest end seen so far.
    std::size_t furthest = 0;
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        if (ranges[k].begin < ranges[furthest].end)
            return "the destinations of " + ranges[furthest].describe() + " and " + ranges[k].describe() +
                   " overlap: a read plan may write each byte of memory once only";
        if (ranges[k].end > ranges[furthest].end) furthest = k;
    }
    return {};
}

/// The number of shares of every phase of a checked plan: num_threads, but
/// when the chunk runs name no chunk never more than the largest partitioned
/// piece of work has items (bytes of a large fixed-size dataset, strings of a
/// string dataset, string datasets), so a huge num_threads asks for no shares
/// that could only be empty.  When they name chunks it stays num_threads: the
/// plan deals the chunks to that many threads.  Results do not depend on it.
inline unsigned phase_team_size(const read_plan &plan) {
    const auto &bounds = plan.chunk_thread_boundaries;
    if (!bounds.empty() && bounds.front() != bounds.back()) return plan.num_threads;
    std::uint64_t most = std::max<std::uint64_t>(1, plan.num_vlen());
    for (const fixed_target &d : plan.large_fixed) most = std::max(most, d.byte_count);
    for (std::size_t v = 0; v < plan.num_vlen(); ++v) most = std::max(most, plan.vlen_num_strings[v]);
    return unsigned(std::min<std::uint64_t>(plan.num_threads, most));
}

}  // namespace pelma::hdf5
