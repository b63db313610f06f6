/// Orders the strings of one dataset by collection address and cuts the order
/// into one group per distinct collection, so each collection is read once and
/// its strings are resolved right after it is parsed.
///
/// Strings are handled as runs: consecutive strings (in element order) with
/// the same collection address.  Files hold long runs (a collection holds
/// hundreds to thousands of short strings, written one after another), so a
/// dataset of millions of strings has a few thousand runs.  The runs are
/// found while the references are decoded; grouping sorts the runs, not the
/// strings: O(n) for the scan and O(r log r) for r runs, and a dataset whose
/// addresses never decrease (the common case) needs no sort at all.  A group
/// is then a list of runs, each a contiguous range of string indices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelma::hdf5 {

/// Strings first to end - 1 all refer to the collection at `address`.
struct string_run {
    std::uint64_t address;
    std::uint32_t first, end;
};

/// Extends `runs` by string k with collection address `address`.
inline void add_to_runs(std::vector<string_run> &runs, std::uint64_t address, std::uint32_t k) {
    if (!runs.empty() && runs.back().address == address && runs.back().end == k)
        ++runs.back().end;
    else
        runs.push_back({address, k, k + 1});
}

/// The strings of one dataset grouped by collection address.
struct address_groups {
    /// The runs sorted by address (runs of one address keep their order).
    std::vector<string_run> runs;
    /// The distinct addresses, strictly increasing: group j holds the strings
    /// of collection unique[j].
    std::vector<std::uint64_t> unique;
    /// Group j is runs[boundaries[j]] up to, not including, runs[boundaries[j + 1]].
    std::vector<std::uint64_t> boundaries;

    std::uint64_t num_groups() const { return unique.size(); }

    /// Calls f(k) for every string k of group j, in increasing k within each run.
    template <class F>
    void for_each_string(std::uint64_t j, F &&f) const {
        for (std::uint64_t r = boundaries[j]; r < boundaries[j + 1]; ++r)
            for (std::uint32_t k = runs[r].first; k < runs[r].end; ++k) f(k);
    }
};

/// Groups the runs of one dataset (in element order, as decoded) by address,
/// compared as unsigned 64-bit values.  Address 0 (null references) is an
/// ordinary value: the first group when present.  Throws std::bad_alloc.
inline void group_runs(std::vector<string_run> runs, address_groups &groups) {
    auto by_address = [](const string_run &a, const string_run &b) { return a.address < b.address; };
    if (!std::is_sorted(runs.begin(), runs.end(), by_address)) std::stable_sort(runs.begin(), runs.end(), by_address);
    groups.unique.clear();
    groups.boundaries.clear();
    for (std::size_t r = 0; r < runs.size(); ++r)
        if (r == 0 || runs[r].address != runs[r - 1].address) {
            groups.unique.push_back(runs[r].address);
            groups.boundaries.push_back(r);
        }
    groups.boundaries.push_back(runs.size());
    groups.runs = std::move(runs);
}

}  // namespace pelma::hdf5
