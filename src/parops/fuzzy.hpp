/// The per-point part of the connectivities of a neighbour table: UMAP's
/// fuzzy simplicial set (namespace fuzzy) and scanpy's Gaussian kernel
/// (namespace gauss).
///
/// UMAP's fuzzy simplicial set over a k-nearest-
/// neighbour table whose column 0 is the point itself: the distance to the
/// nearest other point (rho), the bandwidth (sigma) found by bisection so that
/// the memberships of the k - 1 others sum to log2(k), and the memberships
/// exp(-(d - rho) / sigma).  The arithmetic is umap-learn's (sums in double,
/// 64 halvings at most, tolerance 1e-5, bandwidths at least 1e-3 of the
/// mean distance, local connectivity 1).  Nothing here touches Python objects.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace pelma::fuzzy {

inline constexpr int bisection_steps = 64;
inline constexpr double tolerance = 1e-5;
inline constexpr double min_scale = 1e-3;  // smallest bandwidth, relative to the mean distance

/// rho and sigma of one point from its k sorted distances (column 0: itself).
/// `target` is log2(k); `mean_all` the mean of every finite distance of the
/// table, the scale of a point whose distances are all zero.
inline void bandwidth(const float *dist, unsigned k, double target, double mean_all, float &sigma, float &rho) {
    rho = 0.0f;
    double sum = 0.0;
    unsigned finite = 0;
    bool found = false;
    for (unsigned j = 0; j < k; ++j) {
        if (!std::isfinite(dist[j])) continue;
        sum += double(dist[j]);
        ++finite;
        if (!found && dist[j] > 0.0f) {
            rho = dist[j];
            found = true;
        }
    }
    // umap-learn declares these single precision, but its compiled loop
    // over points runs them in double (d alone is a single-precision
    // difference); so does this bisection, to give its bandwidths.
    const double flt_max = double(FLT_MAX);
    double lo = 0.0, hi = flt_max, mid = 1.0;
    for (int step = 0; step < bisection_steps; ++step) {
        double psum = 0.0;
        for (unsigned j = 1; j < k; ++j) {
            const float d = dist[j] - rho;
            psum += d > 0.0f ? std::exp(-(double(d) / mid)) : 1.0;
        }
        if (std::fabs(psum - target) < tolerance) break;
        if (psum > target) {
            hi = mid;
            mid = (lo + hi) / 2.0;
        } else {
            lo = mid;
            if (hi >= flt_max)
                mid *= 2.0;
            else
                mid = (lo + hi) / 2.0;
        }
    }
    sigma = float(mid);
    const double mean = rho > 0.0f ? (finite ? sum / finite : 0.0) : mean_all;
    if (double(sigma) < min_scale * mean) sigma = float(min_scale * mean);
}

/// Memberships of point `self` to its k neighbours: 0 for itself, 1 up to
/// rho (or with a zero bandwidth), exp(-(d - rho) / sigma) beyond.
inline void memberships(const std::int32_t *ids, const float *dist, unsigned k, std::size_t self, float sigma,
                        float rho, float *out) {
    for (unsigned j = 0; j < k; ++j) {
        const float d = dist[j] - rho;
        if (std::size_t(std::int64_t(ids[j])) == self && ids[j] >= 0)
            out[j] = 0.0f;
        else if (d <= 0.0f || sigma == 0.0f)
            out[j] = 1.0f;
        else
            out[j] = std::exp(-(d / sigma));
    }
}

}  // namespace pelma::fuzzy

namespace pelma::gauss {

/// The median of the m squared distances of one row (the mean of the middle
/// two, in single precision, for even m), as numpy's median gives it.
inline float median_square(const float *dist, unsigned m, float *scratch) {
    for (unsigned j = 0; j < m; ++j) scratch[j] = dist[j] * dist[j];
    const unsigned half = m / 2;
    std::nth_element(scratch, scratch + half, scratch + m);
    if (m % 2) return scratch[half];
    const float upper = scratch[half];
    const float lower = *std::max_element(scratch, scratch + half);
    return (lower + upper) / 2.0f;
}

/// scanpy's Gaussian kernel of one row: sqrt(2 s_i s_j / (s_i^2 + s_j^2))
/// exp(-d^2 / (s_i^2 + s_j^2)) in single precision, s^2 the rows' median
/// squared distances.
inline void weights(const std::int32_t *ids, const float *dist, unsigned m, std::size_t self,
                    const float *sigmas_sq, float *out) {
    const float si = std::sqrt(sigmas_sq[self]);
    for (unsigned j = 0; j < m; ++j) {
        const std::size_t other = std::size_t(ids[j]);
        const float num = 2.0f * si * std::sqrt(sigmas_sq[other]);
        const float den = sigmas_sq[self] + sigmas_sq[other];
        out[j] = std::sqrt(num / den) * std::exp(-(dist[j] * dist[j]) / den);
    }
}

}  // namespace pelma::gauss
