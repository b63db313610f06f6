/// Element thresholds and the zero-column test of dense matrices.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace pelma::thresholds {

/// out[i] = 1 when values[i] >= threshold (compared in T: signed or unsigned
/// as T is), else 0, for i in [begin, end).  Cost end - begin.
template <class T>
void greater_than_or_equal(const T *values, std::size_t begin, std::size_t end, T threshold, std::uint8_t *out) {
    for (std::size_t i = begin; i < end; ++i) out[i] = values[i] >= threshold;
}

namespace detail {
/// seen[j] |= (row[j] != 0) for j < width, over rows [r0, r1) of a block of
/// columns; branch-free so the compiler vectorises it.
template <class T, std::size_t Width>
inline void mark_nonzero(const T *X, std::size_t cols, std::size_t r0, std::size_t r1, std::size_t width,
                         std::uint8_t *seen) {
    for (std::size_t r = r0; r < r1; ++r) {
        const T *row = X + r * cols;
        if constexpr (Width != 0) {
            for (std::size_t j = 0; j < Width; ++j) seen[j] |= std::uint8_t(!(row[j] == T(0)));
        } else {
            for (std::size_t j = 0; j < width; ++j) seen[j] |= std::uint8_t(!(row[j] == T(0)));
        }
    }
}
}  // namespace detail

/// Whether the row-major matrix X (rows x cols) has a column whose elements
/// all compare equal to zero (-0.0 counts as zero, NaN does not).  No columns:
/// false; no rows: true (every column is vacuously zero).
///
/// Columns are taken in order, in blocks four cache lines wide.  A block is
/// scanned down its rows in steps of 64 rows, marking the columns that met a
/// non-zero element, and is left as soon as every column of it has one; a
/// block that reaches the last row with a column still unmarked answers true.
/// The answer is the one of scanning one column at a time, but each row step
/// reads adjacent cache lines for the whole block, without branches, so even
/// a matrix read to the end is read about once, mostly in order.  Cost: for a
/// matrix without zero columns usually one step per block; at most every
/// element once.
template <class T>
bool has_all_zero_columns(const T *X, std::size_t rows, std::size_t cols) {
    if (cols == 0) return false;
    if (rows == 0) return true;
    constexpr std::size_t block = 256 / sizeof(T);
    constexpr std::size_t step = 64;
    for (std::size_t c0 = 0; c0 < cols; c0 += block) {
        const std::size_t width = std::min(block, cols - c0);
        std::uint8_t seen[block] = {};
        bool all_seen = false;
        for (std::size_t r = 0; r < rows && !all_seen; r += step) {
            const std::size_t r1 = std::min(rows, r + step);
            if (width == block)
                detail::mark_nonzero<T, block>(X + c0, cols, r, r1, width, seen);
            else
                detail::mark_nonzero<T, 0>(X + c0, cols, r, r1, width, seen);
            std::uint8_t every = 1;
            for (std::size_t j = 0; j < width; ++j) every &= seen[j];
            all_seen = every != 0;
        }
        if (!all_seen) return true;
    }
    return false;
}

}  // namespace pelma::thresholds
