/// CSR kernels: horizontal stacking of CSR matrices and per-row counts.
///
/// A CSR matrix is (data, indices, indptr): row r owns positions indptr[r] to
/// indptr[r + 1] - 1 of data and indices.  Every kernel here works on a range
/// of rows [r0, r1) so that a team can split rows among threads; `hstack`
/// drives the two passes of a stack on a team the caller supplies.  Arithmetic
/// on stored values and counts wraps at the width of its type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "../frame/blocks.hpp"
#include "../frame/numbers.hpp"
#include "../frame/partition.hpp"

namespace pelma::csr {

// ---------------------------------------------------------------------------
// Horizontal stacking

/// One matrix of a horizontal stack: its arrays and the shift added to its
/// column indices (0 for the first part, whose indices are copied unchanged).
template <class I, class V>
struct hstack_part {
    const V *data;
    const I *indices;
    const I *indptr;
    I shift;
};

/// A row where a part's row pointer decreases, the first one a pass met.
struct decreasing_row {
    std::size_t row = SIZE_MAX;
    std::size_t part = 0;
    bool found() const { return row != SIZE_MAX; }
    /// Keeps the earlier of two findings (by row, then part).
    void merge(const decreasing_row &other) {
        if (other.row < row || (other.row == row && other.part < part)) *this = other;
    }
};

/// First pass over rows [r0, r1): out_indptr[r + 1] = the stored entries of
/// row r over all parts.  Returns the sum over the range (wrapping in I); a
/// row where a part's row pointer decreases is reported in `bad` and ends the
/// pass.  Reads indptr[r0 .. r1] of every part; cost (r1 - r0) * num_parts.
template <class I, class V>
I count_rows(const hstack_part<I, V> *parts, std::size_t num_parts, std::size_t r0, std::size_t r1, I *out_indptr,
             decreasing_row &bad) {
    I total = 0;
    for (std::size_t r = r0; r < r1; ++r) {
        I row = 0;
        for (std::size_t j = 0; j < num_parts; ++j) {
            const I start = parts[j].indptr[r], end = parts[j].indptr[r + 1];
            if (end < start) {
                bad = {r, j};
                return total;
            }
            row = wrapping_add(row, wrapping_sub(end, start));
        }
        out_indptr[r + 1] = row;
        total = wrapping_add(total, row);
    }
    return total;
}

/// Second pass over rows [r0, r1), after count_rows: turns the counts in
/// out_indptr[r0 + 1 .. r1] into end positions starting from `base` (the
/// entries of all rows before r0) and copies each row's entries of every
/// part, in part order, to its place: values unchanged, column indices plus
/// the part's shift (0 for the first part).  Writes positions base to out_indptr[r1] - 1 of
/// out_data and out_indices; cost the entries of the range.
template <class I, class V>
void copy_rows(const hstack_part<I, V> *parts, std::size_t num_parts, std::size_t r0, std::size_t r1, I base,
               I *out_indptr, V *out_data, I *out_indices) {
    using U = std::make_unsigned_t<I>;
    std::size_t position = std::size_t(U(base));
    for (std::size_t r = r0; r < r1; ++r) {
        for (std::size_t j = 0; j < num_parts; ++j) {
            const hstack_part<I, V> &p = parts[j];
            const std::size_t start = std::size_t(U(p.indptr[r])), n = std::size_t(U(p.indptr[r + 1])) - start;
            if (n == 0) continue;
            // Rows are short (tens of entries): plain loops the compiler
            // vectorises beat a library call per row.
            const V *__restrict in_data = p.data + start;
            V *__restrict to_data = out_data + position;
            for (std::size_t k = 0; k < n; ++k) to_data[k] = in_data[k];
            const U shift = U(p.shift);
            const I *__restrict in_indices = p.indices + start;
            I *__restrict to_indices = out_indices + position;
            for (std::size_t k = 0; k < n; ++k) to_indices[k] = I(U(in_indices[k]) + shift);
            position += n;
        }
        out_indptr[r + 1] = I(U(position));
    }
}

/// Places `parts` (matrices of num_major rows each) side by side: writes
/// out_indptr[0 .. num_major] and the stored entries to out_data and
/// out_indices, which must hold the parts' total.  Without parts every entry
/// of out_indptr is 0.
///
/// Two passes over the rows: count each row's entries (count_rows), then copy
/// every row straight to its final place (copy_rows).  The rows are cut into
/// `blocks` equal blocks (at least 1, at most a row each), claimed in both
/// passes by a team of min(max(num_threads, 1), num_major) threads
/// (blocks.hpp); the blocks' totals, added in block order, give each block's
/// first position.  `team(T, share)` runs the shares of a pass and is false
/// when one failed, which ends the stack (the team keeps the failure for the
/// caller).
/// A row where a part's row pointer decreases ends the first pass: the first
/// such row over all blocks is put into `bad` and nothing is copied.  Cost:
/// num_major * num_parts row pointer reads, then the entries.
template <class I, class V, class Team>
void hstack(const hstack_part<I, V> *parts, std::size_t num_parts, std::size_t num_major, unsigned num_threads,
            std::size_t blocks, I *out_indptr, V *out_data, I *out_indices, decreasing_row &bad, Team &&team) {
    out_indptr[0] = 0;
    if (num_parts == 0) {
        std::fill(out_indptr, out_indptr + num_major + 1, I(0));
        return;
    }
    if (num_major == 0) return;
    // Threads beyond the rows would have nothing to do.
    const unsigned T = unsigned(std::min<std::uint64_t>(std::max(num_threads, 1u), num_major));
    blocks = std::clamp<std::size_t>(blocks, 1, num_major);
    std::vector<I> block_total(blocks, I(0));
    std::vector<decreasing_row> block_bad(blocks);
    if (!run_blocks(team, T, blocks, [&](std::size_t b, unsigned) {
            auto [r0, r1] = equal_block(b, num_major, blocks);
            block_total[b] = count_rows(parts, num_parts, r0, r1, out_indptr, block_bad[b]);
        }))
        return;
    for (const decreasing_row &b : block_bad) bad.merge(b);
    if (bad.found()) return;
    std::vector<I> block_base(blocks);
    I running = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        block_base[b] = running;
        running = wrapping_add(running, block_total[b]);
    }
    run_blocks(team, T, blocks, [&](std::size_t b, unsigned) {
        auto [r0, r1] = equal_block(b, num_major, blocks);
        copy_rows(parts, num_parts, r0, r1, block_base[b], out_indptr, out_data, out_indices);
    });
}

// ---------------------------------------------------------------------------
// Row counts

/// out[i] = indptr[i + 1] - indptr[i] for rows [r0, r1), computed in I and
/// stored as the low bits that O holds (32-bit counts) or widened with its
/// sign (64-bit).  Cost r1 - r0.
template <class I, class O>
void row_lengths(const I *indptr, std::size_t r0, std::size_t r1, O *out) {
    for (std::size_t i = r0; i < r1; ++i) out[i] = O(wrapping_sub(indptr[i + 1], indptr[i]));
}

/// out[i] = 1 when row i holds at least `threshold` stored entries (signed
/// comparison in I), else 0, for rows [r0, r1).  Cost r1 - r0.
template <class I>
void rows_at_least(const I *indptr, std::size_t r0, std::size_t r1, I threshold, std::uint8_t *out) {
    for (std::size_t i = r0; i < r1; ++i) out[i] = wrapping_sub(indptr[i + 1], indptr[i]) >= threshold;
}

namespace detail {
/// Whether row i's positions lie within data[0 .. data_size).
template <class I>
inline bool row_within(const I *indptr, std::size_t i, std::size_t data_size) {
    const I start = indptr[i], end = indptr[i + 1];
    return start >= 0 && end >= start && std::uint64_t(end) <= data_size;
}

/// Sum of data[start .. end) in index order, in D (integers wrap).
template <class D>
inline D row_sum(const D *data, std::size_t start, std::size_t end) {
    D s = 0;
    for (std::size_t k = start; k < end; ++k) s = wrapping_add(s, data[k]);
    return s;
}
}  // namespace detail

/// out[i] = 1 when the sum of row i's stored values reaches `threshold`
/// (compared in D), else 0, for rows [r0, r1).  Sums start at 0 and add the
/// values in position order (integers wrap), so floating-point results do not
/// depend on the split.  Rows whose positions do not lie within data[0 ..
/// data_size) are not read: the first one ends the pass and is returned;
/// otherwise returns r1.  Cost: the entries of the range.
///
/// A floating-point sum is a chain of dependent additions, so four rows are
/// summed side by side (each still in its own order) to keep four chains in
/// flight; integer sums, whose order does not matter, vectorise instead.
template <class D, class I>
std::size_t rows_sum_at_least(const D *data, std::size_t data_size, const I *indptr, std::size_t r0, std::size_t r1,
                              D threshold, std::uint8_t *out) {
    std::size_t i = r0;
    if constexpr (std::is_floating_point_v<D>) {
        constexpr std::size_t lanes = 4;
        for (; i + lanes <= r1; i += lanes) {
            bool within = true;
            for (std::size_t q = 0; q < lanes; ++q) within = within && detail::row_within(indptr, i + q, data_size);
            if (!within) break;  // the rows one by one below find the first bad one
            std::size_t start[lanes], length[lanes];
            for (std::size_t q = 0; q < lanes; ++q) {
                start[q] = std::size_t(indptr[i + q]);
                length[q] = std::size_t(indptr[i + q + 1]) - start[q];
            }
            const std::size_t common = std::min(std::min(length[0], length[1]), std::min(length[2], length[3]));
            D s[lanes] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < common; ++k)
                for (std::size_t q = 0; q < lanes; ++q) s[q] = s[q] + data[start[q] + k];
            for (std::size_t q = 0; q < lanes; ++q) {
                for (std::size_t k = common; k < length[q]; ++k) s[q] = s[q] + data[start[q] + k];
                out[i + q] = s[q] >= threshold;
            }
        }
    }
    for (; i < r1; ++i) {
        if (!detail::row_within(indptr, i, data_size)) return i;
        out[i] = detail::row_sum(data, std::size_t(indptr[i]), std::size_t(indptr[i + 1])) >= threshold;
    }
    return r1;
}

}  // namespace pelma::csr
