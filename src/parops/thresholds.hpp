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

/// Whether the row-major matrix X (rows x cols) has a column whose elements
/// all compare equal to zero (-0.0 counts as zero, NaN does not).  No columns:
/// false; no rows: true (every column is vacuously zero).
///
/// Columns are taken in order, in blocks of one cache line's width, and each
/// block is scanned down its rows only until every column of the block has met
/// a non-zero element; a block that reaches the last row with a column still
/// all zero answers true.  The answer is the same as scanning one column at a
/// time, but each row step reads one cache line instead of one line per
/// column.  Cost: for a matrix without zero columns usually a few rows per
/// block; at most every element once.
template <class T>
bool has_all_zero_columns(const T *X, std::size_t rows, std::size_t cols) {
    if (cols == 0) return false;
    if (rows == 0) return true;
    constexpr std::size_t block = 64 / sizeof(T) < 1 ? 1 : 64 / sizeof(T);
    for (std::size_t c0 = 0; c0 < cols; c0 += block) {
        const std::size_t width = std::min(block, cols - c0);
        bool nonzero[block] = {};
        std::size_t open = width;  // columns of the block still all zero
        for (std::size_t r = 0; r < rows && open != 0; ++r) {
            const T *row = X + r * cols + c0;
            for (std::size_t j = 0; j < width; ++j)
                if (!nonzero[j] && !(row[j] == T(0))) {
                    nonzero[j] = true;
                    --open;
                }
        }
        if (open != 0) return true;
    }
    return false;
}

}  // namespace pelma::thresholds
