/// Work claimed in blocks.  The threads of one region take numbered blocks of
/// a range of work from one shared counter, in increasing order, until none
/// is left: a thread that another process keeps off its core takes fewer
/// blocks instead of holding the call up for a fixed share, and a thread that
/// starts late finds the work done.  Whatever is kept per block (totals,
/// partial results, the first failure) is combined in block order after the
/// region, whichever thread ran the block, so results that depend on the
/// blocks depend on the work and the team asked for, never on the timing.
///
/// A block is four times the least work worth one more thread (work.hpp:
/// about 4 MiB of input, under a millisecond on one core): its claim, one
/// atomic addition, costs nothing beside it, and the last block of a late
/// thread is short beside the 8 to 50 ms a thread may wait for a core.
/// Smaller blocks were measured slower at 2 to 8 threads over 1 GB than one
/// share per thread: an eighth of the least work by 1.2 to 1.6 times (each
/// thread's reads no longer one long stream), the least work itself by 1.2
/// to 1.4 times where the output is new memory (row counts: threads taking
/// turns on its pages).  A team asked for still gets at least a block per
/// running thread, so small work is shared as evenly as before.  Free of Python: the team is the driver's
/// `team(T, share)` (kernel_team), which runs `share(t, w)` for every t below T.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelma {

/// Units of work in one claimed block of a kind whose least work worth a
/// thread is `per_thread` units.
inline constexpr std::uint64_t block_units(std::uint64_t per_thread) {
    return std::max<std::uint64_t>(1, 4 * per_thread);
}

/// How many blocks `items` items holding `amount` units of work (of a kind
/// worth a thread from `per_thread` units) are cut into for a team of T: one
/// per block_units(per_thread) units, at least one per running thread
/// (`workers`, at most T), at most one per item.  0 without items.
inline std::size_t block_count(std::uint64_t amount, std::uint64_t items, std::uint64_t per_thread,
                               unsigned workers) {
    if (items == 0) return 0;
    const std::uint64_t unit = block_units(per_thread);
    const std::uint64_t by_size = amount / unit + (amount % unit != 0);
    return std::size_t(std::min<std::uint64_t>(items, std::max<std::uint64_t>(by_size, std::max(workers, 1u))));
}

/// Block b of `blocks` equal blocks of `items` items: [first, end).
inline std::pair<std::size_t, std::size_t> equal_block(std::size_t b, std::size_t items, std::size_t blocks) {
    auto at = [&](std::size_t k) { return std::size_t((unsigned __int128)k * items / blocks); };
    return {at(b), at(b + 1)};
}

/// Runs `body(b, w)` for every block b below `blocks` on `team` with
/// min(T, blocks) shares (at least 1), w being the number of the running
/// thread (below team.workers(...) of that team, for per-thread scratch).
/// Blocks are claimed in increasing order; a body that returns false (a
/// failure) stops the claims of every thread, so blocks after the ones
/// claimed by then are not run.  Returns what `team` returns: false when a
/// share failed.
template <class Team, class Body>
bool run_blocks(Team &&team, unsigned T, std::size_t blocks, Body &&body) {
    const unsigned shares = unsigned(std::max<std::uint64_t>(1, std::min<std::uint64_t>(T, blocks)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    return team(shares, [&](unsigned, unsigned w) {
        // A thread that runs several shares (a runtime that started fewer
        // threads) finds the blocks taken in its later ones.
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) return;
            if constexpr (std::is_same_v<decltype(body(b, w)), bool>) {
                if (!body(b, w)) stop.store(true, std::memory_order_relaxed);
            } else {
                body(b, w);
            }
        }
    });
}

/// The claimed form of run_ranges: blocks [bounds(b).first, bounds(b).second)
/// for b below `blocks`, each scanned by `scan(begin, end)`, which returns
/// `end` or the position where it met a failure and stopped.  `first`
/// receives the smallest such position, or SIZE_MAX when every block was
/// scanned to its end: a failure stops further claims, and every block before
/// it was claimed earlier and is scanned whole.  Returns false when a share
/// of the team failed.
template <class Team, class Bounds, class Scan>
bool run_block_ranges(Team &&team, unsigned T, std::size_t blocks, Bounds &&bounds, std::size_t &first,
                      Scan &&scan) {
    const unsigned shares = unsigned(std::max<std::uint64_t>(1, std::min<std::uint64_t>(T, blocks)));
    std::vector<std::size_t> found(team.workers(shares), SIZE_MAX);
    const bool ran = run_blocks(team, shares, blocks, [&](std::size_t b, unsigned w) {
        const auto [begin, end] = bounds(b);
        const std::size_t stop = scan(begin, end);
        if (stop == end) return true;
        found[w] = std::min(found[w], stop);
        return false;
    });
    first = *std::min_element(found.begin(), found.end());
    return ran;
}

}  // namespace pelma
