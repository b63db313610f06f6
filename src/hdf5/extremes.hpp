/// The smallest and largest items a read writes into some of its
/// destinations (a sparse matrix's indices, whose values must lie within its
/// columns), found by the piece that wrote them right after it wrote them,
/// while they are in its thread's cache, instead of by a second pass over
/// the whole array once it is cold again:
///
///   scanned range   an address range of a destination holding items of 4 or
///                   8 bytes, signed or not, at addresses that are multiples
///                   of their size
///   piece, thread w scans the items of every scanned range it wrote, into
///                   w's own smallest and largest per range
///   after the read  per range the smallest and largest over the team
///
/// Every piece that writes into a scanned range writes whole items of it
/// (scanned_problem refuses a plan in which one does not), so every item is
/// scanned by the one piece that wrote it; the extremes do not depend on the
/// team size or on which thread took which piece.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../frame/numbers.hpp"
#include "filtered.hpp"
#include "plan.hpp"

namespace pelma::hdf5 {

struct scanned_range {
    std::uint64_t begin = 0, bytes = 0;
    std::uint64_t item = 4;  // 4 or 8 bytes
    bool is_signed = false;
};

/// The smallest and largest item found in one range, as keys that compare
/// as the items do whatever their type: an unsigned item is its own key, a
/// signed one has its sign bit flipped.
struct range_extremes {
    std::uint64_t items = 0;  // how many items were scanned
    std::uint64_t low = UINT64_MAX, high = 0;

    void merge(const range_extremes &other) {
        items += other.items;
        low = std::min(low, other.low);
        high = std::max(high, other.high);
    }
};

/// The key of item value `v` of a signed (`is_signed`) or unsigned range, and back.
inline std::uint64_t extreme_key(std::uint64_t v, bool is_signed) {
    return is_signed ? v ^ (std::uint64_t{1} << 63) : v;
}

namespace detail {
/// Smallest and largest of n items of type T, folded into `found` as keys.
/// One pass over four quarters at once, which the compiler vectorises with
/// four pairs of accumulators: one pair alone waits on each min and max
/// (about 70 GB/s from the cache on one thread, 35 on the v2 level, against
/// 90 to 100 this way).
template <class T>
void fold_extremes(const T *items, std::uint64_t n, range_extremes &found) {
    if (n == 0) return;
    // Eight named accumulators: kept in an array, they were spilled to the
    // stack on every step (0.3 GB/s).
    T low0 = std::numeric_limits<T>::max(), high0 = std::numeric_limits<T>::lowest();
    T low1 = low0, low2 = low0, low3 = low0, high1 = high0, high2 = high0, high3 = high0;
    const std::uint64_t quarter = n / 4;
    const T *q0 = items, *q1 = items + quarter, *q2 = items + 2 * quarter, *q3 = items + 3 * quarter;
    for (std::uint64_t i = 0; i < quarter; ++i) {
        low0 = std::min(low0, q0[i]), high0 = std::max(high0, q0[i]);
        low1 = std::min(low1, q1[i]), high1 = std::max(high1, q1[i]);
        low2 = std::min(low2, q2[i]), high2 = std::max(high2, q2[i]);
        low3 = std::min(low3, q3[i]), high3 = std::max(high3, q3[i]);
    }
    for (std::uint64_t i = 4 * quarter; i < n; ++i) low0 = std::min(low0, items[i]), high0 = std::max(high0, items[i]);
    const T low_all = std::min({low0, low1, low2, low3}), high_all = std::max({high0, high1, high2, high3});
    constexpr bool is_signed = std::numeric_limits<T>::is_signed;
    // Sign-extended to 64 bits: the keys of 4-byte and 8-byte items agree.
    const auto key = [](T v) {
        return extreme_key(is_signed ? std::uint64_t(std::int64_t(v)) : std::uint64_t(v), is_signed);
    };
    found.items += n;
    found.low = std::min(found.low, key(low_all));
    found.high = std::max(found.high, key(high_all));
}
}  // namespace detail

/// Scans the parts of the scanned ranges that pieces wrote, on a team.
class extremes_scanner {
public:
    /// At most `workers` threads scan at once.
    extremes_scanner(std::vector<scanned_range> ranges, unsigned workers)
        : ranges_(std::move(ranges)), found_(std::size_t(workers) * ranges_.size()) {}

    bool empty() const { return ranges_.empty(); }

    /// Whether the `bytes` bytes at `at` share a byte with a scanned range.
    bool meets(const std::uint8_t *at, std::uint64_t bytes) const {
        const auto begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(at));
        for (const scanned_range &r : ranges_)
            if (bytes && r.bytes && begin < (unsigned __int128)r.begin + r.bytes &&
                r.begin < (unsigned __int128)begin + bytes)
                return true;
        return false;
    }

    /// On thread w: the items of every scanned range among the `bytes` bytes
    /// at `at` that a piece just wrote.
    void scan(unsigned w, const std::uint8_t *at, std::uint64_t bytes) {
        const auto begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(at));
        const unsigned __int128 end = (unsigned __int128)begin + bytes;
        for (std::size_t k = 0; k < ranges_.size(); ++k) {
            const scanned_range &r = ranges_[k];
            const std::uint64_t lo = std::max(begin, r.begin);
            const unsigned __int128 hi = std::min(end, (unsigned __int128)r.begin + r.bytes);
            if (hi <= lo) continue;
            const std::uint64_t n = std::uint64_t(hi - lo) / r.item;
            const void *items = reinterpret_cast<const void *>(std::uintptr_t(lo));
            range_extremes &found = found_[std::size_t(w) * ranges_.size() + k].value;
            if (r.item == 4 && r.is_signed) detail::fold_extremes(static_cast<const std::int32_t *>(items), n, found);
            if (r.item == 4 && !r.is_signed) detail::fold_extremes(static_cast<const std::uint32_t *>(items), n, found);
            if (r.item == 8 && r.is_signed) detail::fold_extremes(static_cast<const std::int64_t *>(items), n, found);
            if (r.item == 8 && !r.is_signed) detail::fold_extremes(static_cast<const std::uint64_t *>(items), n, found);
        }
    }

    /// Range k's extremes over the team.
    range_extremes total(std::size_t k) const {
        range_extremes all;
        for (std::size_t i = k; i < found_.size(); i += ranges_.size()) all.merge(found_[i].value);
        return all;
    }

    const scanned_range &range(std::size_t k) const { return ranges_[k]; }
    std::size_t size() const { return ranges_.size(); }

private:
    struct alignas(64) slot {  // one cache line per thread and range: no false sharing
        range_extremes value;
    };
    std::vector<scanned_range> ranges_;
    std::vector<slot> found_;  // thread w, range k at w * ranges + k
};

/// Why the scanned ranges cannot be scanned by the pieces of a read, or an
/// empty text.  `ranges` are the read's byte ranges in plan order (the
/// large datasets, then the uncompressed chunks: `fixed` of them first) and
/// `filtered` its checked compressed datasets.  A scanned range must hold
/// whole aligned items of 4 or 8 bytes; a byte range that shares bytes with
/// it must begin at an address on its item boundaries and end on one or
/// past the range; a
/// compressed dataset that shares bytes with it must be one-dimensional,
/// of its items, at an address on its item boundaries.  Cost: scanned
/// ranges x (byte ranges + compressed datasets).
inline std::string scanned_problem(const std::vector<scanned_range> &scanned, const std::vector<fixed_target> &ranges,
                                   std::size_t fixed, const filtered_plan &filtered) {
    for (std::size_t k = 0; k < scanned.size(); ++k) {
        const scanned_range &s = scanned[k];
        const std::string where = "scanned row " + with_commas(k) + ": ";
        if (s.item != 4 && s.item != 8) return where + "the item size must be 4 or 8, got " + with_commas(s.item);
        if (s.begin % s.item != 0 || s.bytes % s.item != 0)
            return where + with_commas(s.bytes) + " bytes at address " + detail::hex_address(s.begin) +
                   " are not whole items of " + with_commas(s.item) + " bytes on their boundaries";
        const unsigned __int128 end = (unsigned __int128)s.begin + s.bytes;
        if (s.bytes == 0) continue;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(ranges[i].destination));
            const unsigned __int128 stop = (unsigned __int128)begin + ranges[i].byte_count;
            if (stop <= s.begin || begin >= end || ranges[i].byte_count == 0) continue;
            // Aligned at its start even when it starts before the range: a
            // piece may scan what it wrote in blocks cut from its start.
            const bool cut = begin % s.item != 0 || (stop < end && std::uint64_t(stop) % s.item != 0);
            if (cut)
                return where + (i < fixed ? "large_fixed_arrays entry " + with_commas(i)
                                          : "chunk " + with_commas(i - fixed)) +
                       " writes part of one of its items";
        }
        for (std::size_t d = 0; d < filtered.datasets.size(); ++d) {
            const filtered_dataset &ds = filtered.datasets[d];
            const auto begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(ds.destination));
            if (ds.destination_bytes == 0 || (unsigned __int128)begin + ds.destination_bytes <= s.begin ||
                begin >= end)
                continue;
            if (ds.rank != 1 || ds.itemsize != s.item || begin % s.item != 0)
                return where + "filtered_destinations[" + std::to_string(d) +
                       "] shares bytes with it but is not a one-dimensional dataset of its items";
        }
    }
    return {};
}

}  // namespace pelma::hdf5
