/// Gathers by index: elements of a vector or rows of a matrix, in the order
/// of an index vector.
///
/// The gathers are bound by memory latency (each index is a random read), so
/// the source of the element or row a few indices ahead is prefetched: several
/// reads are then in flight per thread instead of one.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace pelma::subset
