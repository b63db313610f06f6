/// Orders the strings of one dataset by collection address and cuts the order
/// into one group per distinct collection, so each collection is read once and
/// its strings are resolved right after it is parsed.
///
/// Files written in order hold their strings in collections of increasing
/// address, so the common case is an address array that never decreases: one
/// pass finds that, the order is the identity and the groups are the runs.
/// Otherwise a counting sort by collection: every string gets the number of
/// its collection (a small hash table, consulted only where the address
/// changes), the few distinct addresses are sorted, and the strings are
/// scattered into their groups.  Cost O(n + m log m) for n strings in m
/// collections, against O(n log n) for a comparison sort of the strings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "../frame/memory.hpp"

namespace pelma::hdf5 {

/// The grouping of one dataset's strings by collection address.
struct address_groups {
    /// String indices, group after group; empty when the order is the identity.
    scratch_vector<std::uint32_t> order;
    /// The distinct addresses, strictly increasing: group j holds the strings of unique[j].
    std::vector<std::uint64_t> unique;
    /// Group j is positions boundaries[j] up to, not including, boundaries[j + 1]
    /// of the order; starts at 0, ends at n, strictly increasing.
    std::vector<std::uint64_t> boundaries;

    std::uint32_t string_at(std::uint64_t position) const {
        return order.empty() ? std::uint32_t(position) : order[position];
    }
    std::uint64_t num_groups() const { return unique.size(); }
};

namespace detail {
/// Open-addressing map from an address to its collection number, numbers
/// given in order of first appearance.
class address_numbers {
public:
    std::uint32_t number_of(std::uint64_t address) {
        if (2 * (addresses_.size() + 1) > slots_.size()) grow();
        std::size_t i = slot_of(address);
        while (slots_[i] != 0) {
            if (addresses_[slots_[i] - 1] == address) return slots_[i] - 1;
            i = (i + 1) & (slots_.size() - 1);
        }
        addresses_.push_back(address);
        slots_[i] = std::uint32_t(addresses_.size());
        return slots_[i] - 1;
    }
    const std::vector<std::uint64_t> &addresses() const { return addresses_; }

private:
    std::size_t slot_of(std::uint64_t address) const {
        return std::size_t((address * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
        shift_ = 64 - unsigned(__builtin_ctzll(capacity));
        slots_.assign(capacity, 0);  // 0: empty; otherwise number + 1
        for (std::uint32_t k = 0; k < addresses_.size(); ++k) {
            std::size_t i = slot_of(addresses_[k]);
            while (slots_[i] != 0) i = (i + 1) & (capacity - 1);
            slots_[i] = k + 1;
        }
    }

    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> addresses_;
    unsigned shift_ = 64;
};
}  // namespace detail

/// Groups `n` (at least 1) strings by `addresses[k]`, compared as unsigned
/// 64-bit values.  Within a group the strings keep increasing index order.
/// Address 0 (null references) is an ordinary value: the first group when
/// present.  Throws std::bad_alloc when memory runs out.
inline void group_by_address(const std::uint64_t *addresses, std::uint32_t n, address_groups &groups) {
    groups.order.clear();
    groups.unique.clear();
    groups.boundaries.clear();

    std::uint32_t first_descent = 1;
    while (first_descent < n && addresses[first_descent] >= addresses[first_descent - 1]) ++first_descent;
    if (first_descent >= n) {
        groups.unique.push_back(addresses[0]);
        groups.boundaries.push_back(0);
        for (std::uint32_t k = 1; k < n; ++k)
            if (addresses[k] != addresses[k - 1]) {
                groups.unique.push_back(addresses[k]);
                groups.boundaries.push_back(k);
            }
        groups.boundaries.push_back(n);
        return;
    }

    // Collection number of every string, in order of first appearance.
    detail::address_numbers numbers;
    scratch_vector<std::uint32_t> number_of_string(n);
    std::uint64_t last = addresses[0];
    std::uint32_t last_number = numbers.number_of(last);
    for (std::uint32_t k = 0; k < n; ++k) {
        if (addresses[k] != last) {
            last = addresses[k];
            last_number = numbers.number_of(last);
        }
        number_of_string[k] = last_number;
    }

    // Rank of every collection number by address.
    const std::vector<std::uint64_t> &first_seen = numbers.addresses();
    const std::uint32_t m = std::uint32_t(first_seen.size());
    std::vector<std::uint32_t> by_address(m);
    std::iota(by_address.begin(), by_address.end(), 0u);
    std::sort(by_address.begin(), by_address.end(),
              [&](std::uint32_t a, std::uint32_t b) { return first_seen[a] < first_seen[b]; });
    std::vector<std::uint32_t> rank(m);
    groups.unique.resize(m);
    for (std::uint32_t r = 0; r < m; ++r) {
        rank[by_address[r]] = r;
        groups.unique[r] = first_seen[by_address[r]];
    }

    // Group sizes, their starts, and the scatter (stable within a group).
    std::vector<std::uint64_t> cursor(m + 1, 0);
    for (std::uint32_t k = 0; k < n; ++k) {
        number_of_string[k] = rank[number_of_string[k]];
        ++cursor[number_of_string[k] + 1];
    }
    for (std::uint32_t r = 0; r < m; ++r) cursor[r + 1] += cursor[r];
    groups.boundaries.assign(cursor.begin(), cursor.end());
    groups.order.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) groups.order[cursor[number_of_string[k]]++] = k;
}

}  // namespace pelma::hdf5
