/// Exact k nearest neighbours of every row of a point matrix among the other
/// rows, Euclidean or cosine.  Nothing here touches Python objects.
///
/// Outline of one search:
///
/// 1. A search copy of the points: Euclidean rows centred on their mean
///    (distances do not change, the norms the products expand around shrink),
///    cosine rows scaled to unit norm; beside it the squared norms the blocks
///    start from (all 1 for cosine, so a zero row, whose cosine distance to
///    every row is 1, gets the key of a point at cosine distance 1).
/// 2. Per block of `query_block` queries, the points in blocks of
///    `point_block`: `dense::partial_distances` (one sgemm per block) gives each
///    query's keys |p|^2 - 2 <q, p>, which order the points of one query as its
///    distances do, and each query keeps a bounded max-heap of its `c` smallest
///    keys (k plus a margin).  A key enters only when it is strictly below the
///    heap's largest, so a heap holds every point whose key is below the final
///    largest key `tau`.
/// 3. The keys carry the rounding of single precision and of the norm
///    expansion, at most `delta` (a bound from the dimension and the norms).
///    A point left out has a key of at least tau, so a true distance no
///    smaller than that of any candidate whose key is below tau - 2 delta.  When
///    at least k candidates are that far below, the k nearest are among the
///    candidates: their metric is recomputed in double precision from the
///    input rows and the k smallest (metric, index) pairs kept, ties to the
///    smaller index.  Otherwise (many near-ties at the boundary, duplicate
///    points) the query's metric to every point is computed directly.
///
/// The result is the exact k nearest in double precision whatever the team
/// size: blocks do not depend on the team, and a query's outcome on nothing
/// but its own block.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "dense.hpp"
#include "heaps.hpp"

namespace pelma::knn {

/// Queries and points per block: the keys of one block (512 KiB) and the
/// block's points stay in a core's L2 cache between the product and the scan.
inline constexpr unsigned query_block = 256;
inline constexpr unsigned point_block = 512;
/// Rows summed together for the mean, whatever the team.
inline constexpr std::size_t mean_chunk = 1024;
/// Keys compared at once by the scan of a block row.
inline constexpr unsigned scan_group = 16;
/// Point blocks between two polls of the interrupt watch (about a millisecond).
inline constexpr unsigned poll_every = 8;

/// Candidates kept per query: k plus a margin for the rounding of the keys,
/// at most every other point.
inline unsigned candidates(unsigned k, std::size_t n) {
    const std::size_t wanted = std::size_t(k) + std::max(8u, k / 2);
    return unsigned(std::min<std::size_t>(wanted, n - 1));
}

/// The first row in [r0, r1) holding a value that is not finite, or r1.
inline std::size_t first_not_finite(const float *x, std::size_t d, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t i = 0; i < d; ++i)
            if (!std::isfinite(x[r * d + i])) return r;
    return r1;
}

/// sums[0 .. d) = column sums of rows [r0, r1), in double, rows in order.
inline void column_sums(const float *x, std::size_t d, std::size_t r0, std::size_t r1, double *sums) {
    std::fill(sums, sums + d, 0.0);
    for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t i = 0; i < d; ++i) sums[i] += double(x[r * d + i]);
}

/// Rows [r0, r1) of the Euclidean search copy: x - mean rounded to single,
/// and their squared norms; returns the largest squared norm.
inline double center_rows(const float *x, std::size_t d, const double *mean, std::size_t r0, std::size_t r1,
                          float *search, float *sq_norms) {
    double largest = 0.0;
    for (std::size_t r = r0; r < r1; ++r) {
        double s = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            const float v = float(double(x[r * d + i]) - mean[i]);
            search[r * d + i] = v;
            s += double(v) * double(v);
        }
        sq_norms[r] = float(s);
        largest = std::max(largest, s);
    }
    return largest;
}

/// Rows [r0, r1) of the cosine search copy: x / |x| (a zero row stays zero),
/// squared norms 1.
inline void normalize_rows(const float *x, std::size_t d, std::size_t r0, std::size_t r1, float *search,
                           float *sq_norms) {
    for (std::size_t r = r0; r < r1; ++r) {
        double s = 0.0;
        for (std::size_t i = 0; i < d; ++i) s += double(x[r * d + i]) * double(x[r * d + i]);
        const double scale = s > 0.0 ? 1.0 / std::sqrt(s) : 0.0;
        for (std::size_t i = 0; i < d; ++i) search[r * d + i] = float(double(x[r * d + i]) * scale);
        sq_norms[r] = 1.0f;
    }
}

/// Squared Euclidean distance in double, coordinates in order.
inline double squared_distance(const float *a, const float *b, std::size_t d) {
    double s = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
        const double t = double(a[i]) - double(b[i]);
        s += t * t;
    }
    return s;
}

/// Cosine distance 1 - <a, b> / (|a| |b|) in double, within [0, 2]; 1 when a
/// row is zero.
inline double cosine_distance(const float *a, const float *b, std::size_t d) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
        dot += double(a[i]) * double(b[i]);
        na += double(a[i]) * double(a[i]);
        nb += double(b[i]) * double(b[i]);
    }
    if (na == 0.0 || nb == 0.0) return 1.0;
    return std::clamp(1.0 - dot / (std::sqrt(na) * std::sqrt(nb)), 0.0, 2.0);
}

/// One search: the inputs, the search copy and the outputs (n x k each).
struct problem {
    const float *points;  // n x d, row-major
    std::size_t n, d;
    const float *search;    // the search copy, n x d
    const float *sq_norms;  // its squared norms (the blocks' starting values)
    bool cosine;
    unsigned k, c;     // neighbours and candidates per query
    double max_norm;   // largest norm of a search row
    std::int32_t *indices;
    float *distances;
};

/// The metric the result is ranked by: squared distance or cosine distance.
inline double metric(const problem &p, std::size_t a, std::size_t b) {
    const float *x = p.points + a * p.d, *y = p.points + b * p.d;
    return p.cosine ? cosine_distance(x, y, p.d) : squared_distance(x, y, p.d);
}

using ranked = std::pair<double, std::uint32_t>;  // (metric, index): ties go to the smaller index

/// Bound on the error of a key of query q: single-precision rounding of the
/// search copy, the norms and the product of dimension d (each at most d + 4
/// units of 2^-24 of |p|^2 + 2 |q| |p|), with a factor 2 to spare.
inline double key_error(const problem &p, std::size_t q) {
    const double qn = p.cosine ? 1.0 : std::sqrt(double(p.sq_norms[q]));
    const double M = p.max_norm;
    return 2.0 * double(p.d + 8) * 0x1p-24 * (M * M + 2.0 * qn * M);
}

/// Writes the k smallest (metric, index) pairs of query q over every other
/// point into best[0 .. k), in order.
inline void select_directly(const problem &p, std::size_t q, ranked *best) {
    unsigned size = 0;
    for (std::size_t j = 0; j < p.n; ++j) {
        if (j == q) continue;
        const ranked e{metric(p, q, j), std::uint32_t(j)};
        if (size == p.k && !(e < best[p.k - 1])) continue;
        unsigned pos = size < p.k ? size++ : p.k - 1;
        while (pos > 0 && e < best[pos - 1]) {
            best[pos] = best[pos - 1];
            --pos;
        }
        best[pos] = e;
    }
}

/// The k nearest of query q from its heap of c candidates (keys, ids), or
/// directly when the candidates may miss one; writes row q of the outputs.
/// Returns true when the query needed the direct pass.
inline bool finish_query(const problem &p, std::size_t q, const float *keys, const std::uint32_t *ids,
                         ranked *best) {
    // A heap whose largest key is not finite was not filled (keys that
    // overflowed single precision): the direct pass then.
    bool sure = p.d > 0 && std::isfinite(keys[0]);
    if (sure && p.c < p.n - 1) {  // otherwise every other point is a candidate
        const double below = double(keys[0]) - 2.0 * key_error(p, q);
        unsigned clear = 0;
        for (unsigned i = 0; i < p.c; ++i) clear += double(keys[i]) < below;
        sure = clear >= p.k;
    }
    if (sure) {
        for (unsigned i = 0; i < p.c; ++i) best[i] = {metric(p, q, ids[i]), ids[i]};
        std::partial_sort(best, best + p.k, best + p.c);
    } else {
        select_directly(p, q, best);
    }
    std::int32_t *row_indices = p.indices + q * p.k;
    float *row_distances = p.distances + q * p.k;
    for (unsigned i = 0; i < p.k; ++i) {
        row_indices[i] = std::int32_t(best[i].second);
        row_distances[i] = p.cosine ? float(best[i].first) : float(std::sqrt(best[i].first));
    }
    return !sure;
}

/// Whether one of the scan_group keys at `keys` is below `bound`: two
/// eight-lane compares (GCC's vector types: two instructions on every level;
/// the compiler does not vectorise the scalar loop itself).
inline bool any_below(const float *keys, float bound) {
    static_assert(scan_group == 16);
    using lanes = float __attribute__((vector_size(32)));
    using masks = int __attribute__((vector_size(32)));
    lanes low, high;
    std::memcpy(&low, keys, sizeof low);
    std::memcpy(&high, keys + 8, sizeof high);
    const lanes limit = lanes{} + bound;
    const masks below = (low < limit) | (high < limit);
    std::uint64_t words[4];
    std::memcpy(words, &below, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) != 0;
}

/// Per-thread scratch of search_block: the keys of a block (query_block x
/// point_block), the heaps (query_block x c) and c ranked pairs.
struct scratch {
    float *block;
    float *keys;
    std::uint32_t *ids;
    ranked *best;
};

/// Searches queries [q0, q1) (at most query_block) and writes their rows;
/// adds the queries that needed the direct pass to `direct`.  `stop()` is
/// asked every poll_every point blocks; returns false when it said stop.
template <class Stop>
bool search_block(const problem &p, std::size_t q0, std::size_t q1, const scratch &s, std::size_t &direct,
                  Stop &&stop) {
    const unsigned nq = unsigned(q1 - q0), c = p.c;
    std::fill(s.keys, s.keys + std::size_t(nq) * c, std::numeric_limits<float>::infinity());
    std::fill(s.ids, s.ids + std::size_t(nq) * c, std::uint32_t(0));
    unsigned since_poll = 0;
    for (std::size_t p0 = 0; p.d > 0 && p0 < p.n; p0 += point_block) {
        const unsigned np = unsigned(std::min<std::size_t>(point_block, p.n - p0));
        dense::partial_distances(p.search + q0 * p.d, p.search + p0 * p.d, p.sq_norms + p0, s.block, nq, np,
                                 point_block, unsigned(p.d));
        for (unsigned qi = 0; qi < nq; ++qi) {
            const float *row = s.block + std::size_t(qi) * point_block;
            float *keys = s.keys + std::size_t(qi) * c;
            std::uint32_t *ids = s.ids + std::size_t(qi) * c;
            const std::size_t self = q0 + qi;
            float top = keys[0];
            const auto offer = [&](unsigned j) {
                const float key = row[j];
                if (key < top && p0 + j != self) {
                    heaps::replace_top<heaps::max_order>(ids, keys, std::uint32_t(p0 + j), key, c);
                    top = keys[0];
                }
            };
            // Most keys are not below the heap's largest once it has filled:
            // a group of scan_group keys is compared at once (vector
            // instructions) and offered one by one only when one is below.
            unsigned j = 0;
            for (; j + scan_group <= np; j += scan_group) {
                if (any_below(row + j, top)) [[unlikely]]
                    for (unsigned g = 0; g < scan_group; ++g) offer(j + g);
            }
            for (; j < np; ++j) offer(j);
        }
        if (++since_poll == poll_every) {
            since_poll = 0;
            if (stop()) return false;
        }
    }
    for (unsigned qi = 0; qi < nq; ++qi)
        direct += finish_query(p, q0 + qi, s.keys + std::size_t(qi) * c, s.ids + std::size_t(qi) * c, s.best);
    return true;
}

}  // namespace pelma::knn
