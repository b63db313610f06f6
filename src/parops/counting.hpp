/// Label counting: counts[v] = number (or summed weight) of the elements of
/// `arr` equal to v, on a team of threads.
///
/// Each share counts a contiguous block of `arr` into a private histogram; the
/// last share counts straight into `counts` (after clearing it), and the
/// others' histograms are added to it afterwards in share order.  Floating
/// point sums are therefore: the last share's partial sums, then the partial
/// sums of shares 0, 1, ... added one at a time, each accumulated in element
/// order.  Integer sums wrap at the width of the count type and do not depend
/// on the team size; their shares add into one histogram per running thread.
///
/// Labels are checked as they are counted: a label outside [0, num_bins) stops
/// the block that holds it, so nothing is ever read or written outside the
/// arrays; the caller reports the first such position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "../frame/memory.hpp"
#include "../frame/numbers.hpp"

namespace pelma::counting {

/// Weight of every element in plain counting.
struct unit_weight {};

/// Prefetches the cache lines of `count` elements at `p`.
template <class T>
inline void prefetch_elements(const T *p, std::size_t count) {
    for (std::size_t b = 0; b < count * sizeof(T); b += 64) __builtin_prefetch(reinterpret_cast<const char *>(p) + b);
}

/// Adds elements [begin, end) of `arr` (times their weights) into the
/// histograms `hist[0 .. Copies)`, element i going to copy i mod Copies.
/// Returns `end`, or the position of the first label outside [0, num_bins).
///
/// Cost: one load, compare and add per element.  The histograms should be
/// cache-resident.  The input is read 4 KiB ahead with software prefetches: the
/// random-access adds keep too few loads in flight for the hardware to stream
/// `arr` at full bandwidth on its own (measured: 2.5x faster with them).
template <int Copies, class A, class W, class C>
std::size_t count_block(const A *arr, const W *weights, std::size_t begin, std::size_t end, C *const *hist,
                        std::uint64_t num_bins) {
    constexpr std::size_t step = 16;
    constexpr std::size_t ahead = 4096 / sizeof(A);
    static_assert(step % Copies == 0);
    auto add = [&](std::size_t i, C *h, std::uint64_t v) {
        if constexpr (std::is_same_v<W, unit_weight>)
            h[v] = wrapping_add(h[v], C(1));
        else
            h[v] = wrapping_add(h[v], C(weights[i]));
    };
    std::size_t i = begin;
    for (; i + step <= end; i += step) {
        if (i + ahead + step <= end) {
            prefetch_elements(arr + i + ahead, step);
            if constexpr (!std::is_same_v<W, unit_weight>) prefetch_elements(weights + i + ahead, step);
        }
        for (std::size_t k = 0; k < step; ++k) {
            const std::uint64_t v = as_position(arr[i + k]);
            if (v >= num_bins) [[unlikely]]
                return i + k;
            add(i + k, hist[k % Copies], v);
        }
    }
    for (; i < end; ++i) {
        const std::uint64_t v = as_position(arr[i]);
        if (v >= num_bins) [[unlikely]]
            return i;
        add(i, hist[0], v);
    }
    return end;
}

/// Counts a block into `hist`.  Floating-point sums keep element order (one
/// histogram).  Integer sums may be formed in any order, and runs of equal
/// labels (sorted input) would chain load-add-store on one counter, so there
/// every fourth element goes to its own zeroed copy of the histogram and the
/// copies are added up at the end, when the block is long enough to pay for
/// three more cache-resident histograms.
template <class A, class W, class C>
std::size_t count_into(const A *arr, const W *weights, std::size_t begin, std::size_t end, C *hist,
                       std::uint64_t num_bins) {
    constexpr std::uint64_t max_copies_bytes = 256 << 10;  // the copies stay in L2
    if (std::is_integral_v<C> && end - begin >= 16 * num_bins && 3 * num_bins * sizeof(C) <= max_copies_bytes) {
        scratch_vector<C> spare(3 * num_bins, C(0));
        C *copies[4] = {hist, spare.data(), spare.data() + num_bins, spare.data() + 2 * num_bins};
        const std::size_t stop = count_block<4>(arr, weights, begin, end, copies, num_bins);
        if (stop != end) return stop;
        for (int c = 1; c < 4; ++c)
            for (std::size_t k = 0; k < num_bins; ++k) hist[k] = wrapping_add(hist[k], copies[c][k]);
        return end;
    }
    return count_block<1>(arr, weights, begin, end, &hist, num_bins);
}

/// Counts arr[0, n) into counts[0, num_bins) on a team of min(n,
/// num_threads) shares (at least 1) that `team` runs: `team(T, share)` runs
/// `share(t, w)` for every t below T, w being the running thread's number
/// below `team.workers(T)`, and is false when a share failed (memory for its
/// histogram; the team keeps the failure for the caller).  Returns n, or the
/// position of the first invalid label; anything else after a failed team.
///
/// Private histograms: integer sums do not depend on the order of the
/// additions, so each running thread keeps one histogram for all the shares it
/// runs (at most team.workers(T) histograms, however large the team);
/// floating-point sums keep one per share but the last, merged in share order.
template <class A, class W, class C, class Team>
std::size_t count_labels(const A *arr, std::size_t n, const W *weights, C *counts, std::size_t num_bins,
                         unsigned num_threads, Team &&team) {
    const std::uint64_t T = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, num_threads));
    const unsigned workers = team.workers(unsigned(T));
    constexpr bool per_worker = std::is_integral_v<C>;
    std::vector<scratch_vector<C>> partial(per_worker ? workers : T - 1);
    std::vector<std::size_t> first_bad(workers, n);  // per running thread: the smallest bad position it saw
    const std::uint64_t chunk_size = (n + T - 1) / T;
    auto share = [&](unsigned t, unsigned w) {
        const std::size_t start = std::size_t(t * chunk_size);
        std::size_t stop, end;
        if (t == T - 1) {
            std::fill_n(counts, num_bins, C(0));
            end = n;
            stop = start < n ? count_into(arr, weights, start, n, counts, num_bins) : n;
        } else {
            scratch_vector<C> &hist = partial[per_worker ? w : t];
            if (hist.size() != num_bins) hist.resize(num_bins, C(0));
            end = std::min<std::size_t>(n, start + chunk_size);
            stop = count_into(arr, weights, start, end, hist.data(), num_bins);
        }
        if (stop != end) first_bad[w] = std::min(first_bad[w], stop);
    };
    const bool counted = team(unsigned(T), share);
    const std::size_t bad = *std::min_element(first_bad.begin(), first_bad.end());
    if (!counted || bad != n) return bad;
    for (const scratch_vector<C> &hist : partial)
        for (std::size_t k = 0; k < hist.size(); ++k) counts[k] = wrapping_add(counts[k], hist[k]);
    return n;
}

}  // namespace pelma::counting
