/// Gathers by index: elements of a vector, rows of a matrix or rows of a CSR
/// matrix, in the order of an index vector.
///
/// The gathers are bound by memory latency (each index is a random read), so
/// the source of the element or row a few indices ahead is prefetched: several
/// reads are then in flight per thread instead of one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../frame/blocks.hpp"
#include "../frame/numbers.hpp"

namespace pelma::subset {

/// Indices prefetched ahead of the one being copied.
inline constexpr std::size_t prefetch_distance = 32;

/// out[i] = source[indices[i]] for i in [begin, end).  An index outside
/// [0, source_size) is not read: it ends the share and its position is
/// returned; otherwise returns end.  Cost end - begin random reads.
template <class V, class I>
std::size_t gather(const V *source, std::size_t source_size, const I *indices, std::size_t begin, std::size_t end,
                   V *out) {
    for (std::size_t i = begin; i < end; ++i) {
        if (i + prefetch_distance < end) {
            const std::uint64_t ahead = as_position(indices[i + prefetch_distance]);
            if (ahead < source_size) __builtin_prefetch(source + ahead);
        }
        const std::uint64_t k = as_position(indices[i]);
        if (k >= source_size) return i;
        out[i] = source[k];
    }
    return end;
}

/// Row i of `out` (row stride out_cols) receives the `cols` elements of row
/// indices[i] of `source` (source_rows x cols), for i in [begin, end); columns
/// beyond `cols` of `out` are untouched.  An index outside [0, source_rows)
/// is not read: it ends the share and its position is returned; otherwise
/// returns end.  Cost (end - begin) * cols elements, one random row each.
template <class V, class I>
std::size_t gather_rows(const V *source, std::size_t source_rows, std::size_t cols, const I *indices, std::size_t begin,
                        std::size_t end, V *out, std::size_t out_cols) {
    const std::size_t row_bytes = cols * sizeof(V);
    for (std::size_t i = begin; i < end; ++i) {
        if (i + prefetch_distance < end) {
            const std::uint64_t ahead = as_position(indices[i + prefetch_distance]);
            if (ahead < source_rows) {
                const char *row = reinterpret_cast<const char *>(source + ahead * cols);
                for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(row + b);
                if (row_bytes) __builtin_prefetch(row + row_bytes - 1);
            }
        }
        const std::uint64_t k = as_position(indices[i]);
        if (k >= source_rows) return i;
        const V *__restrict from = source + k * cols;
        V *__restrict to = out + i * out_cols;
        for (std::size_t j = 0; j < cols; ++j) to[j] = from[j];
    }
    return end;
}

// ---------------------------------------------------------------------------
// Rows of a CSR matrix by index

/// The outcome of take_rows: `bad`, the first pick whose row is outside the
/// matrix or whose positions leave its arrays (SIZE_MAX when none), else
/// `total`, the stored entries of the picked rows, and whether the outputs
/// were too short for them (nothing copied then).
struct take_rows_outcome {
    std::size_t bad = SIZE_MAX;
    std::uint64_t total = 0;
    bool short_output = false;
};

/// The stored range [start, end) of row `pick` of a matrix (indptr of
/// num_rows + 1 entries, positions below extent); false when the row is
/// outside [0, num_rows) or its positions are not an ordered range within
/// [0, extent).
template <class I, class R>
bool picked_row(const I *indptr, std::size_t num_rows, std::uint64_t extent, R pick, I &start, I &end) {
    const std::uint64_t r = as_position(pick);
    if (r >= num_rows) return false;
    start = indptr[r];
    end = indptr[r + 1];
    return start >= 0 && end >= start && std::uint64_t(end) <= extent;
}

/// Blocks of picks for a team of `workers`: the work foretold is a pick
/// plus the mean row's entries per pick.
inline std::size_t picked_blocks(std::size_t num_rows, std::uint64_t extent, std::size_t num_picked,
                                 std::uint64_t per_thread, unsigned workers) {
    const double mean_row = num_rows ? double(extent) / double(num_rows) : 0.0;
    const double foretold = double(num_picked) * (1.0 + mean_row);
    return block_count(foretold >= 0x1p63 ? UINT64_MAX : std::uint64_t(foretold), num_picked, per_thread, workers);
}

/// First pass over picks [b, e): out_indptr[i + 1] = the stored entries of
/// row rows[i] of the matrix (indptr of num_rows + 1 entries, positions below
/// extent), their sum into `total`.  Returns e, or the first pick whose row
/// is outside [0, num_rows) or whose positions are not an ordered range
/// within [0, extent).  Cost e - b.
template <class I, class R>
std::size_t count_picked_rows(const I *indptr, std::size_t num_rows, std::uint64_t extent, const R *rows,
                              std::size_t b, std::size_t e, I *out_indptr, std::uint64_t &total) {
    std::uint64_t sum = 0;
    for (std::size_t i = b; i < e; ++i) {
        I start, end;
        if (!picked_row(indptr, num_rows, extent, rows[i], start, end)) return total = sum, i;
        out_indptr[i + 1] = I(end - start);
        sum += std::uint64_t(end - start);
    }
    total = sum;
    return e;
}

/// Second pass over picks [b, e), after count_picked_rows: copies each picked
/// row's values and column indices to its place, from `base` (the entries of
/// the picks before b), and turns out_indptr[b + 1 .. e] into end positions.
/// Cost: the entries of the picks.
template <class V, class I, class R>
void copy_picked_rows(const V *data, const I *indices, const I *indptr, const R *rows, std::size_t b, std::size_t e,
                      std::uint64_t base, I *out_indptr, V *out_data, I *out_indices) {
    std::uint64_t position = base;
    for (std::size_t i = b; i < e; ++i) {
        const std::size_t start = std::size_t(indptr[std::size_t(as_position(rows[i]))]);
        const std::size_t n = std::size_t(out_indptr[i + 1]);
        // Rows are short (tens of entries): plain loops the compiler
        // vectorises beat a library call per row.
        const V *__restrict from_data = data + start;
        V *__restrict to_data = out_data + position;
        for (std::size_t k = 0; k < n; ++k) to_data[k] = from_data[k];
        const I *__restrict from_indices = indices + start;
        I *__restrict to_indices = out_indices + position;
        for (std::size_t k = 0; k < n; ++k) to_indices[k] = from_indices[k];
        position += n;
        out_indptr[i + 1] = I(position);
    }
}

/// Rows rows[0 .. num_picked) of the CSR matrix (data, indices: at least
/// `extent` entries; indptr: num_rows + 1) in that order, into out_indptr
/// (num_picked + 1 entries) and out_data, out_indices (room for `capacity`
/// entries).  Two passes on a team of min(max(num_threads, 1), num_picked)
/// threads claiming the same equal blocks of picks in both (blocks.hpp;
/// `team(T, share)` runs a pass and is false when a share failed; the team
/// keeps the failure): count the picked rows' entries, then copy every row
/// straight to its place, the blocks' totals added in block order giving
/// each block's first position.  The blocks are sized for the picks' entries
/// as the matrix's mean row foretells them, of a kind worth a thread from
/// `per_thread` entries.  Nothing is copied after a bad pick or when the
/// outputs are too short.
template <class V, class I, class R, class Team>
take_rows_outcome take_rows(const V *data, const I *indices, std::uint64_t extent, const I *indptr,
                            std::size_t num_rows, const R *rows, std::size_t num_picked, unsigned num_threads,
                            std::uint64_t per_thread, I *out_indptr, V *out_data, I *out_indices,
                            std::uint64_t capacity, Team &&team) {
    take_rows_outcome outcome;
    out_indptr[0] = 0;
    if (num_picked == 0) return outcome;
    const unsigned T = unsigned(std::min<std::uint64_t>(std::max(num_threads, 1u), num_picked));
    const std::size_t blocks = picked_blocks(num_rows, extent, num_picked, per_thread, team.workers(T));
    std::vector<std::uint64_t> block_total(blocks, 0);
    std::vector<std::size_t> block_bad(blocks, SIZE_MAX);
    if (!run_blocks(team, T, blocks, [&](std::size_t k, unsigned) {
            const auto [b, e] = equal_block(k, num_picked, blocks);
            const std::size_t stop = count_picked_rows(indptr, num_rows, extent, rows, b, e, out_indptr,
                                                       block_total[k]);
            if (stop == e) return true;
            block_bad[k] = stop;
            return false;  // the picks of later blocks need no count
        }))
        return outcome;
    outcome.bad = *std::min_element(block_bad.begin(), block_bad.end());
    if (outcome.bad != SIZE_MAX) return outcome;
    std::vector<std::uint64_t> block_base(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
        block_base[k] = outcome.total;
        outcome.total += block_total[k];
    }
    if (outcome.total > capacity) {
        outcome.short_output = true;
        return outcome;
    }
    run_blocks(team, T, blocks, [&](std::size_t k, unsigned) {
        const auto [b, e] = equal_block(k, num_picked, blocks);
        copy_picked_rows(data, indices, indptr, rows, b, e, block_base[k], out_indptr, out_data, out_indices);
    });
    return outcome;
}

// ---------------------------------------------------------------------------
// Rows and columns of a CSR matrix at once

/// The column table's mark of a column that is left out.
inline constexpr std::uint32_t dropped_column = 0xFFFFFFFFu;

/// The outcome of take_entries: as take_rows_outcome, with `bad_entry`, the
/// position in the matrix of a column index outside the table (SIZE_MAX when
/// the bad pick's row itself is outside the matrix or its arrays), and
/// `no_memory` when the outputs could not be made.
struct take_entries_outcome {
    std::size_t bad = SIZE_MAX;
    std::size_t bad_entry = SIZE_MAX;
    std::uint64_t total = 0;
    bool no_memory = false;
};

/// First pass over picks [b, e): out_indptr[i + 1] = the entries of row
/// rows[i] whose column the table keeps (columns[c] != dropped_column, for
/// c below num_columns), their sum into `total`.  Returns e, or the first
/// pick whose row is outside [0, num_rows), whose positions are not an
/// ordered range within [0, extent), or which holds a column index outside
/// [0, num_columns) (its position into `bad_entry`).  Cost: the picks'
/// entries, one table read each.
template <class I, class R>
std::size_t count_kept_entries(const I *indices, const I *indptr, std::size_t num_rows, std::uint64_t extent,
                               const R *rows, const std::uint32_t *columns, std::size_t num_columns, std::size_t b,
                               std::size_t e, I *out_indptr, std::uint64_t &total, std::size_t &bad_entry) {
    std::uint64_t sum = 0;
    for (std::size_t i = b; i < e; ++i) {
        I start, end;
        if (!picked_row(indptr, num_rows, extent, rows[i], start, end)) return total = sum, i;
        std::size_t kept = 0;
        for (std::size_t k = std::size_t(start); k < std::size_t(end); ++k) {
            const std::uint64_t c = as_position(indices[k]);
            if (c >= num_columns) [[unlikely]]
                return bad_entry = k, total = sum, i;
            kept += columns[c] != dropped_column;
        }
        out_indptr[i + 1] = I(kept);
        sum += kept;
    }
    total = sum;
    return e;
}

/// Second pass over picks [b, e), after count_kept_entries: copies the kept
/// entries of each picked row, in their order, with their new columns, to
/// positions [base, end) (base: the kept entries of the picks before b), and
/// turns out_indptr[b + 1 .. e] into end positions.  Without a branch on the
/// table: every entry is written at the next free position, which only a
/// kept entry then takes, so a dropped entry's write is overwritten by the
/// next kept one; positions from `end` on (the next block's) are never
/// written.  Cost: the picks' entries.
template <class V, class I, class R>
void copy_kept_entries(const V *data, const I *indices, const I *indptr, const R *rows,
                       const std::uint32_t *columns, std::size_t b, std::size_t e, std::uint64_t base,
                       std::uint64_t end_position, I *out_indptr, V *out_data, I *out_indices) {
    std::size_t position = std::size_t(base);
    const std::size_t stop = std::size_t(end_position);
    for (std::size_t i = b; i < e; ++i) {
        const std::size_t r = std::size_t(as_position(rows[i]));
        const std::size_t start = std::size_t(indptr[r]), end = std::size_t(indptr[r + 1]);
        for (std::size_t k = start; k < end; ++k) {
            const std::uint32_t c = columns[std::size_t(as_position(indices[k]))];
            if (position < stop) [[likely]] {
                out_data[position] = data[k];
                out_indices[position] = I(c);
            }
            position += c != dropped_column;
        }
        out_indptr[i + 1] = I(position);
    }
}

/// Rows rows[0 .. num_picked) of the CSR matrix (data, indices: at least
/// `extent` entries; indptr: num_rows + 1) in that order, keeping the entries
/// whose column c has columns[c] != dropped_column (c below num_columns),
/// numbered columns[c].  Two passes like take_rows, on blocks of picks sized
/// from the matrix's mean row (`per_thread` entries worth a thread): count
/// the kept entries into out_indptr (num_picked + 1 entries), then, once
/// `allocate(total, out_data, out_indices)` has set the value and index
/// outputs of `total` entries (false when it could not), copy them.
/// Nothing is copied after a bad pick.
template <class V, class I, class R, class Allocate, class Team>
take_entries_outcome take_entries(const V *data, const I *indices, std::uint64_t extent, const I *indptr,
                                  std::size_t num_rows, const R *rows, std::size_t num_picked,
                                  const std::uint32_t *columns, std::size_t num_columns, unsigned num_threads,
                                  std::uint64_t per_thread, I *out_indptr, Allocate &&allocate, Team &&team) {
    take_entries_outcome outcome;
    out_indptr[0] = 0;
    V *out_data = nullptr;
    I *out_indices = nullptr;
    if (num_picked == 0) {
        outcome.no_memory = !allocate(0, out_data, out_indices);
        return outcome;
    }
    const unsigned T = unsigned(std::min<std::uint64_t>(std::max(num_threads, 1u), num_picked));
    const std::size_t blocks = picked_blocks(num_rows, extent, num_picked, per_thread, team.workers(T));
    std::vector<std::uint64_t> block_total(blocks, 0);
    std::vector<std::size_t> block_bad(blocks, SIZE_MAX), block_bad_entry(blocks, SIZE_MAX);
    if (!run_blocks(team, T, blocks, [&](std::size_t k, unsigned) {
            const auto [b, e] = equal_block(k, num_picked, blocks);
            const std::size_t stop = count_kept_entries(indices, indptr, num_rows, extent, rows, columns, num_columns,
                                                        b, e, out_indptr, block_total[k], block_bad_entry[k]);
            if (stop == e) return true;
            block_bad[k] = stop;
            return false;  // the picks of later blocks need no count
        }))
        return outcome;
    const auto first = std::min_element(block_bad.begin(), block_bad.end());
    if (*first != SIZE_MAX) {
        outcome.bad = *first;
        outcome.bad_entry = block_bad_entry[std::size_t(first - block_bad.begin())];
        return outcome;
    }
    std::vector<std::uint64_t> block_base(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
        block_base[k] = outcome.total;
        outcome.total += block_total[k];
    }
    if (!allocate(outcome.total, out_data, out_indices)) {
        outcome.no_memory = true;
        return outcome;
    }
    run_blocks(team, T, blocks, [&](std::size_t k, unsigned) {
        const auto [b, e] = equal_block(k, num_picked, blocks);
        copy_kept_entries(data, indices, indptr, rows, columns, b, e, block_base[k], block_base[k] + block_total[k],
                          out_indptr, out_data, out_indices);
    });
    return outcome;
}

}  // namespace pelma::subset
