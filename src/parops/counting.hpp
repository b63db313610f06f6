/// Label counting: counts[v] = number (or summed weight) of the elements of
/// `arr` equal to v, on a team of threads.
///
/// Floating-point sums are those of a team of T shares, each a contiguous
/// block of `arr` counted into a private histogram: the last share's partial
/// sums (counted straight into `counts`), then the partial sums of shares 0,
/// 1, ... added one at a time, each accumulated in element order.  Integer
/// sums wrap at the width of the count type and do not depend on the team, so
/// the running threads share the labels out as they go, each into one
/// histogram of its own.  Scratch is bounded by the labels and bins, never by
/// the team asked for (see count_labels).
///
/// Labels are checked as they are counted: a label outside [0, num_bins) stops
/// the block that holds it, so nothing is ever read or written outside the
/// arrays; the caller reports the first such position.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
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

/// The smallest and largest of arr[begin, end) (both 0 for an empty range
/// and for unsigned types the smallest is 0): the bins a count needs, and
/// whether some label is negative.  Vectorised min and max, one read.
template <class A>
std::pair<A, A> label_range(const A *arr, std::size_t begin, std::size_t end) {
    A lo = 0, hi = 0;
    for (std::size_t i = begin; i < end; ++i) {
        lo = std::min(lo, arr[i]);
        hi = std::max(hi, arr[i]);
    }
    return {lo, hi};
}

/// How many histograms of `num_bins` a count of `n` labels keeps at once:
/// at most `workers`, and no more than the labels would fill (n / num_bins,
/// at least 1), so the scratch never exceeds the larger of n and num_bins
/// elements whatever team is asked for.
inline std::uint64_t histograms_for(std::uint64_t n, std::uint64_t num_bins, unsigned workers) {
    const std::uint64_t filled = num_bins ? n / num_bins : n;
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(workers, filled));
}

/// Floating-point shares of fewer labels than this run on the calling thread.
inline constexpr std::uint64_t min_share_labels = std::uint64_t{1} << 14;

/// Labels a running thread takes at a time in integer counting.
inline constexpr std::size_t integer_block = std::size_t{1} << 16;

/// Counts arr[0, n) into counts[0, num_bins) with a requested team of
/// num_threads (T = min(n, num_threads), at least 1) that `team` runs:
/// `team(T, share)` runs `share(t, w)` for every t below T, w being the
/// running thread's number below `team.workers(T)`, and is false when a share
/// failed (memory for a histogram; the team keeps the failure for the
/// caller).  Returns n, or the position of the first invalid label; anything
/// else after a failed team.
///
/// Integer sums do not depend on the order of the additions: the running
/// threads (as many as histograms_for(n, num_bins, threads) allows, threads
/// being the smaller of team.workers(T) and the cores) take blocks of
/// integer_block labels from a shared counter, so a thread slowed by another
/// process on its core takes fewer; each counts into its own histogram
/// (thread 0's is `counts`), and the histograms are added up at the end.
///
/// Floating-point sums are those of T shares of chunk_size = ceil(n / T)
/// labels: `counts` holds the last share's sums, then the sums of shares 0,
/// 1, ..., T - 2 are added one share at a time, each accumulated in element
/// order.  At most histograms_for(n, num_bins, threads) threads claim the
/// shares in the order T - 1 (straight into `counts`), 0, 1, ..., each
/// counting into one of as many histograms, and a completed histogram is
/// added as soon as the shares before it are: its slot is then free for a
/// later share.  A huge team costs time, not memory, and a thread slowed by
/// another process holds up only its own share, not a wave of them; shares
/// shorter than min_share_labels run on the calling thread.  A share's
/// histogram is added bin by bin, or, when it holds fewer labels than bins,
/// label by label (each bin once, then cleared): adding a bin the share
/// never touched adds +0.0, which changes no sum (a sum that starts at +0.0
/// never becomes -0.0), so both give the same bits.
template <class A, class W, class C, class Team>
std::size_t count_labels(const A *arr, std::size_t n, const W *weights, C *counts, std::size_t num_bins,
                         unsigned num_threads, Team &&team) {
    const std::uint64_t T = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, num_threads));
    // Threads beyond the cores would only wait for one: histograms in use
    // at once are bounded by both.
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());  // reads sysfs: once
    const std::uint64_t held = histograms_for(n, num_bins, std::min(team.workers(unsigned(T)), cores));
    if constexpr (std::is_integral_v<C>) {
        const unsigned R = unsigned(std::min<std::uint64_t>(T, held));
        const unsigned workers = team.workers(R);
        // Sorted labels chain additions on one counter: when a thread has many
        // labels per bin, every fourth label goes to its own copy of the
        // histogram (the copies kept in L2), added up at the end.
        constexpr std::uint64_t max_copies_bytes = 256 << 10;
        const unsigned copies =
            n / R >= 16 * std::uint64_t(num_bins) && 3 * num_bins * sizeof(C) <= max_copies_bytes ? 4 : 1;
        // Thread w's histograms: `counts` (thread 0) or the first of
        // partial[w], then copies - 1 more in partial[w].
        std::vector<scratch_vector<C>> partial(workers);
        std::vector<std::size_t> first_bad(workers, n);  // per running thread: the smallest bad position it saw
        std::vector<char> begun(workers, 0);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        auto share = [&](unsigned, unsigned w) {
            // A thread may run several shares (a runtime that starts fewer
            // threads): its histograms are set up by the first.
            if (!begun[w]) {
                if (w == 0) std::fill_n(counts, num_bins, C(0));
                partial[w].resize((w == 0 ? copies - 1 : copies) * num_bins, C(0));
                begun[w] = 1;
            }
            C *hist[4] = {w == 0 ? counts : partial[w].data()};
            for (unsigned c = 1; c < copies; ++c) hist[c] = partial[w].data() + (w == 0 ? c - 1 : c) * num_bins;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t begin = next.fetch_add(integer_block, std::memory_order_relaxed);
                if (begin >= n) break;
                const std::size_t end = std::min(n, begin + integer_block);
                const std::size_t got = copies == 4 ? count_block<4>(arr, weights, begin, end, hist, num_bins)
                                                    : count_block<1>(arr, weights, begin, end, hist, num_bins);
                if (got != end) {
                    first_bad[w] = std::min(first_bad[w], got);
                    stop.store(true, std::memory_order_relaxed);
                }
            }
        };
        const bool counted = team(R, share);
        const std::size_t bad = *std::min_element(first_bad.begin(), first_bad.end());
        if (!counted || bad != n) return bad;
        for (const scratch_vector<C> &hist : partial)
            for (std::size_t off = 0; off < hist.size(); off += num_bins)
                for (std::size_t k = 0; k < num_bins; ++k) counts[k] = wrapping_add(counts[k], hist[off + k]);
        return n;
    } else {
        const std::uint64_t chunk_size = (n + T - 1) / T;
        auto first_of = [&](std::uint64_t t) { return std::size_t(std::min<std::uint64_t>(n, t * chunk_size)); };
        auto end_of = [&](std::uint64_t t) { return t == T - 1 ? n : first_of(t + 1); };
        std::fill_n(counts, num_bins, C(0));
        if (T == 1) return count_block<1>(arr, weights, 0, n, &counts, num_bins);
        // Ordinal 0 is the last share, counted straight into `counts`;
        // ordinal o >= 1 is share o - 1, counted into histogram slot
        // (o - 1) mod H once the slot's previous share (ordinal o - H) has
        // been added.  The running threads claim ordinals in turn; whoever
        // completes one adds every completed histogram that is next in
        // order, so the sums are added in share order whichever thread
        // counted them.
        const unsigned H = unsigned(held);
        std::vector<scratch_vector<C>> hist(H);
        std::vector<std::size_t> counted(H);  // the end of the labels counted into each slot
        std::unique_ptr<std::atomic<std::uint64_t>[]> filled(new std::atomic<std::uint64_t>[H]);  // ordinal + 1
        for (unsigned h = 0; h < H; ++h) filled[h].store(0, std::memory_order_relaxed);
        std::atomic<std::uint64_t> next{0};   // the next ordinal to claim
        std::atomic<std::uint64_t> added{0};  // ordinals whose sums are in counts, in order
        std::atomic<bool> last_done{false};
        std::mutex adding;
        // A bad label outside the last share: shares after it need no count.
        std::atomic<std::uint64_t> stop_at{UINT64_MAX};
        std::atomic<std::size_t> first_bad{n};
        std::size_t last_bad = n;  // a bad label in the last share, which may not be the first one
        auto add_ready = [&] {
            std::lock_guard<std::mutex> lock(adding);
            for (std::uint64_t o = added.load(std::memory_order_relaxed); o < T; ++o) {
                if (o == 0) {
                    if (!last_done.load(std::memory_order_acquire)) return;
                } else {
                    const unsigned slot = unsigned((o - 1) % H);
                    if (filled[slot].load(std::memory_order_acquire) != o + 1) return;
                    C *h = hist[slot].data();
                    const std::size_t begin = first_of(o - 1), end = counted[slot];
                    if (end - begin < num_bins) {
                        for (std::size_t i = begin; i < end; ++i) {
                            const std::size_t k = std::size_t(as_position(arr[i]));
                            counts[k] = counts[k] + h[k];
                            h[k] = C(0);
                        }
                    } else {
                        for (std::size_t k = 0; k < num_bins; ++k) {
                            counts[k] = counts[k] + h[k];
                            h[k] = C(0);
                        }
                    }
                }
                added.store(o + 1, std::memory_order_release);
            }
        };
        auto share = [&](unsigned, unsigned) {
            for (;;) {
                const std::uint64_t o = next.fetch_add(1, std::memory_order_relaxed);
                if (o >= T || o > stop_at.load(std::memory_order_relaxed)) return;
                const std::uint64_t t = o == 0 ? T - 1 : o - 1;
                const unsigned slot = o == 0 ? 0u : unsigned((o - 1) % H);
                // The slot's previous share must be added first (shares
                // before this one are all claimed and never wait for it).
                while (o > H && added.load(std::memory_order_acquire) < o - H + 1) {
                    if (o > stop_at.load(std::memory_order_relaxed)) return;
                    std::this_thread::yield();
                }
                C *into = counts;
                if (o != 0) {
                    try {
                        if (hist[slot].size() != num_bins) hist[slot].resize(num_bins, C(0));
                    } catch (...) {  // no memory: every thread stops claiming and waiting
                        stop_at.store(0, std::memory_order_relaxed);
                        throw;
                    }
                    into = hist[slot].data();
                }
                const std::size_t begin = first_of(t), end = end_of(t);
                const std::size_t got = begin < end ? count_block<1>(arr, weights, begin, end, &into, num_bins) : end;
                if (o == 0) {
                    last_bad = got == end ? n : got;
                    last_done.store(true, std::memory_order_release);
                } else {
                    if (got != end) {
                        std::size_t seen = first_bad.load(std::memory_order_relaxed);
                        while (got < seen && !first_bad.compare_exchange_weak(seen, got, std::memory_order_relaxed)) {
                        }
                        std::uint64_t at = stop_at.load(std::memory_order_relaxed);
                        while (o < at && !stop_at.compare_exchange_weak(at, o, std::memory_order_relaxed)) {
                        }
                    }
                    counted[slot] = got;
                    filled[slot].store(o + 1, std::memory_order_release);
                }
                add_ready();
            }
        };
        // Shares too short to pay for waking a thread run one after another
        // on the calling thread (a huge team over few labels).
        const unsigned R = chunk_size >= min_share_labels ? unsigned(std::min<std::uint64_t>(T, H)) : 1u;
        if (!team(R, share)) return n;
        const std::size_t bad = first_bad.load(std::memory_order_relaxed);
        return bad != n ? bad : last_bad;
    }
}

}  // namespace pelma::counting
