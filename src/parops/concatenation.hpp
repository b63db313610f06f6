/// Concatenation kernels: dense arrays stacked as bytes, and CSR row pointers
/// joined with shifted offsets (with the driver of a team that the caller
/// supplies).
///
/// Both split the output into small fixed-size chunks (64 bytes) numbered
/// across all parts, and a thread takes an equal share of chunk numbers, so
/// one huge part is shared among all threads and many small parts are grouped:
///
///     for each part i: chunk_count[i] = ceil(size[i] / chunk), chunk_offset[i] = sum of earlier counts
///     thread t takes chunks [t * total / T, (t + 1) * total / T)
///     for each part its share touches: one contiguous copy of the part's stretch
///
/// A chunk never straddles two parts: every part starts a new chunk, so only
/// the last chunk of a part may be short and the output has no gaps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../frame/blocks.hpp"
#include "../frame/partition.hpp"

namespace pelma::concatenation {

/// A run of consecutive parts, each a contiguous stretch of the output.
/// `size` and `offset` are in bytes for dense arrays and in entries for row
/// pointers.
template <class Source>
struct part {
    const Source *source;        // first element copied
    std::uint64_t size;          // elements (or bytes) copied
    std::uint64_t offset;        // where the part starts in the output
    std::uint64_t chunk_count;   // ceil(size / chunk)
    std::uint64_t chunk_offset;  // chunks of the parts before it
};

/// Fills `chunk_count` and `chunk_offset` of every part for chunks of `chunk`
/// elements and returns the total number of chunks.
template <class Source>
std::uint64_t number_chunks(part<Source> *parts, std::size_t num_parts, std::uint64_t chunk) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < num_parts; ++i) {
        parts[i].chunk_count = (parts[i].size + chunk - 1) / chunk;
        parts[i].chunk_offset = total;
        total += parts[i].chunk_count;
    }
    return total;
}

/// The first part whose chunks reach beyond chunk number `c` (binary search;
/// chunk_offset + chunk_count never decreases along the parts).
template <class Source>
std::size_t part_of_chunk(const part<Source> *parts, std::size_t num_parts, std::uint64_t c) {
    std::size_t lo = 0, hi = num_parts;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (parts[mid].chunk_offset + parts[mid].chunk_count > c)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/// Walks chunks [begin, end) part by part: calls `visit(p, i, first, stop)`
/// for each part i (`p`) that holds some of them, with the chunk numbers
/// [first, stop) it holds, in part order.  A false result from `visit` ends
/// the walk and is returned.
template <class Source, class Visit>
bool for_each_stretch(const part<Source> *parts, std::size_t num_parts, std::uint64_t begin, std::uint64_t end,
                      Visit &&visit) {
    std::size_t i = part_of_chunk(parts, num_parts, begin);
    std::uint64_t current = begin;
    while (current < end && i < num_parts) {
        const part<Source> &p = parts[i];
        const std::uint64_t stop = std::min(end, p.chunk_offset + p.chunk_count);
        if (current < stop) {
            if (!visit(p, i, current, stop)) return false;
            current = stop;
        }
        ++i;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Dense arrays as bytes

/// Bytes per chunk of the dense copy.
inline constexpr std::uint64_t dense_chunk = 64;

/// Interrupt polls happen where the chunk position crosses a multiple of this
/// many chunks: 524,288 chunks of 64 bytes, every 32 MiB of output, so a poll
/// (one system call) costs nothing beside the copy.
inline constexpr std::uint64_t dense_poll_chunks = 524288;

/// Sequential pieces are 32 MiB: the interpreter's signal check runs after
/// each, bounding the latency of Ctrl-C by one piece.
inline constexpr std::uint64_t dense_piece_bytes = 33554432;

/// Copies chunks [begin, end) of the dense output `out` from `parts`
/// (`size`/`offset` in bytes).  The copy of each part's stretch is cut only
/// where the chunk position crosses a multiple of dense_poll_chunks; there
/// `interrupted()` is called, and a true result ends the share at once.
/// Returns false when it was interrupted.  Cost: the bytes of the share.
template <class Interrupted>
bool copy_dense_chunks(const part<char> *parts, std::size_t num_parts, char *out, std::uint64_t begin,
                       std::uint64_t end, Interrupted &&interrupted) {
    auto copy = [&](const part<char> &p, std::size_t, std::uint64_t current, std::uint64_t stop) {
        while (current < stop) {
            const std::uint64_t boundary = (current / dense_poll_chunks + 1) * dense_poll_chunks;
            const std::uint64_t piece_end = std::min(stop, boundary);
            const std::uint64_t from = (current - p.chunk_offset) * dense_chunk;
            const std::uint64_t to = std::min(p.size, (piece_end - p.chunk_offset) * dense_chunk);
            std::memcpy(out + p.offset + from, p.source + from, to - from);
            current = piece_end;
            if (current == boundary && interrupted()) return false;
        }
        return true;
    };
    return for_each_stretch(parts, num_parts, begin, end, copy);
}

/// Copies every part in order into `out` in pieces of at most
/// dense_piece_bytes, calling `check()` after each piece; a false result
/// stops the copy and is returned.  Cost: all bytes, one thread.
template <class Check>
bool copy_dense_pieces(const part<char> *parts, std::size_t num_parts, char *out, Check &&check) {
    for (std::size_t i = 0; i < num_parts; ++i) {
        const part<char> &p = parts[i];
        for (std::uint64_t from = 0; from < p.size; from += dense_piece_bytes) {
            const std::uint64_t n = std::min(dense_piece_bytes, p.size - from);
            std::memcpy(out + p.offset + from, p.source + from, n);
            if (!check()) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Row pointers

/// Entries per chunk of a row-pointer concatenation: 64 bytes of output.
template <class I>
inline constexpr std::uint64_t indptr_chunk = 64 / sizeof(I);

/// out[k] = source[k] + shift for k < n, wrapping at the width of I.  A shift
/// of 0 (the first part) is a block copy.
template <class I>
inline void shifted_copy(I *out, const I *source, std::size_t n, I shift) {
    if (shift == 0) {
        std::memcpy(out, source, n * sizeof(I));
        return;
    }
    using U = std::make_unsigned_t<I>;
    const U s = U(shift);
    for (std::size_t k = 0; k < n; ++k) out[k] = I(U(source[k]) + s);
}

/// Writes chunks [begin, end) of a row-pointer concatenation into `out`
/// (the output after its leading 0).  Part i's `source` is its row pointer
/// after the leading entry, its `offset` is where its entries start in `out`
/// and shifts[i] the stored entries of the parts before it.  Cost: the
/// entries of the share.
template <class I>
void concatenate_indptr_chunks(const part<I> *parts, const I *shifts, std::size_t num_parts, I *out,
                               std::uint64_t begin, std::uint64_t end) {
    constexpr std::uint64_t chunk = indptr_chunk<I>;
    auto copy = [&](const part<I> &p, std::size_t i, std::uint64_t first, std::uint64_t stop) {
        const std::uint64_t from = (first - p.chunk_offset) * chunk;
        const std::uint64_t to = std::min(p.size, (stop - p.chunk_offset) * chunk);
        shifted_copy(out + p.offset + from, p.source + from, std::size_t(to - from), shifts[i]);
        return true;
    };
    for_each_stretch(parts, num_parts, begin, end, copy);
}

/// Joins row pointers into `out`: out[0] = 0, then every part's entries (its
/// row pointer after the leading entry) shifted by shifts[i], on a team of
/// min(num_threads, chunks) threads (1 for at most one thread) that `team(T,
/// share)` runs, claiming blocks of chunks (blocks.hpp) sized for a copy
/// worth a thread from `per_thread_bytes` bytes of output; false from the
/// team means a share failed and the team keeps the failure for the caller.
/// Fills the parts' chunk numbers.  Cost: the entries.
template <class I, class Team>
void concatenate_indptrs(part<I> *parts, const I *shifts, std::size_t num_parts, I *out, unsigned num_threads,
                         std::uint64_t per_thread_bytes, Team &&team) {
    out[0] = 0;
    const std::uint64_t total_chunks = number_chunks(parts, num_parts, indptr_chunk<I>);
    const unsigned T = num_threads <= 1 ? 1u : unsigned(std::min<std::uint64_t>(num_threads, total_chunks));
    if (total_chunks == 0) return;
    const std::size_t blocks = block_count(total_chunks * 64, total_chunks, per_thread_bytes, team.workers(T));
    run_blocks(team, T, blocks, [&](std::size_t b, unsigned) {
        const auto [c0, c1] = equal_block(b, total_chunks, blocks);
        concatenate_indptr_chunks(parts, shifts, num_parts, out + 1, c0, c1);
    });
}

}  // namespace pelma::concatenation
