/// Splitting work among the threads of a team.
///
/// CSR rows are split into contiguous row ranges holding about the same number
/// of stored entries: the entries are cut into T blocks of `per` = nnz / T (the
/// last block takes the remainder) and a thread takes the rows that begin in
/// its block.  A row starting exactly on a cut, and empty rows at a cut, go to
/// the later thread.  Each boundary is one binary search over the row pointer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelma {

namespace detail {
/// First position in indptr[0, n) whose entry, widened with its sign and read
/// as unsigned 64-bit, is not less than `target`.
template <class Index>
std::uint32_t lower_bound_row(const Index *indptr, std::uint64_t n, std::uint64_t target) {
    std::uint64_t lo = 0, len = n;
    while (len > 0) {
        std::uint64_t half = len / 2;
        if (std::uint64_t(std::int64_t(indptr[lo + half])) < target) {
            lo += half + 1;
            len -= half + 1;
        } else {
            len = half;
        }
    }
    return std::uint32_t(lo);
}

/// Entries per block; 32-bit row pointers divide as unsigned 32-bit numbers.
/// A team of 0 threads is treated as a team of 1.
template <class Index>
std::uint64_t entries_per_thread(Index nnz, std::uint32_t num_threads) {
    if (num_threads == 0) num_threads = 1;
    if constexpr (sizeof(Index) == 4)
        return std::uint32_t(nnz) / num_threads;
    else
        return std::uint64_t(std::int64_t(nnz) / std::int64_t(num_threads));
}
}  // namespace detail

/// Row range [start, end) of thread `t` of `num_threads` for a row pointer of
/// `n` entries (n = rows + 1).  An empty row pointer gives (0, 0).
template <class Index>
std::pair<std::uint32_t, std::uint32_t> thread_rows(const Index *indptr, std::uint64_t n, std::uint32_t t,
                                                    std::uint32_t num_threads) {
    if (n == 0) return {0, 0};
    if (num_threads == 0) num_threads = 1;
    const std::uint32_t last = std::uint32_t(n - 1);
    const std::uint64_t per = detail::entries_per_thread(indptr[last], num_threads);
    auto cut = [&](std::uint64_t k) {
        return std::min<std::uint32_t>(last, detail::lower_bound_row(indptr, n, k * per));
    };
    std::uint32_t start = t == 0 ? 0 : cut(t);
    std::uint32_t end = t == num_threads - 1 ? last : cut(std::uint64_t(t) + 1);
    return {start, end};
}

/// Start row of every thread followed by the end row of the last one, into
/// `offsets[0 .. num_threads]`.  An empty row pointer gives all zeros.
template <class Index>
void thread_row_offsets(const Index *indptr, std::uint64_t n, std::uint32_t *offsets, std::uint32_t num_threads) {
    const std::uint32_t last = n ? std::uint32_t(n - 1) : 0;
    offsets[0] = 0;
    if (n == 0) {
        offsets[num_threads] = 0;
        for (std::uint32_t t = 1; t < num_threads; ++t) offsets[t] = 0;
        return;
    }
    const std::uint64_t per = detail::entries_per_thread(indptr[last], num_threads);
    for (std::uint32_t t = 1; t < num_threads; ++t)
        offsets[t] = std::min<std::uint32_t>(last, detail::lower_bound_row(indptr, n, std::uint64_t(t) * per));
    offsets[num_threads] = last;
}

/// Equal split of `total` items: thread t of T takes [equal_split(t), equal_split(t + 1)).
inline std::uint64_t equal_split(std::uint64_t t, std::uint64_t total, std::uint64_t T) {
    return std::uint64_t((unsigned __int128)t * total / T);
}

/// The T + 1 bounds of an equal split of `total` items among T threads: thread
/// t takes [bounds[t], bounds[t + 1]).
inline std::vector<std::size_t> equal_bounds(std::size_t total, unsigned T) {
    std::vector<std::size_t> bounds(std::size_t(T) + 1);
    for (unsigned t = 0; t <= T; ++t) bounds[t] = std::size_t(equal_split(t, total, T));
    return bounds;
}

/// The bounds of `n` rows split among T threads (T >= 1) by stored entries,
/// as thread_row_offsets splits them, kept within [0, n] and never
/// decreasing, so the ranges tile [0, n) whatever the row pointer holds; an
/// equal split of the rows where the row numbers do not fit 32 bits.
template <class Index>
std::vector<std::size_t> entry_bounds(const Index *indptr, std::uint64_t indptr_size, std::size_t n, unsigned T) {
    std::vector<std::size_t> bounds(std::size_t(T) + 1);
    bounds[0] = 0;
    bounds.back() = n;
    if (T > 1 && n < UINT32_MAX) {
        std::vector<std::uint32_t> offsets(T + 1);
        thread_row_offsets(indptr, indptr_size, offsets.data(), T);
        for (unsigned t = 1; t < T; ++t)
            bounds[t] = std::min<std::size_t>(std::max<std::size_t>(offsets[t], bounds[t - 1]), n);
    } else {
        for (unsigned t = 1; t < T; ++t) bounds[t] = std::size_t(equal_split(t, n, T));
    }
    return bounds;
}

}  // namespace pelma
