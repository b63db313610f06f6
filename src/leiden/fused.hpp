// The fused multiply-adds of the modularity gains, evaluated two ways with
// the same bits: by the processor's instruction, or by ordinary arithmetic
// that falls back to an exact fused value only when it cannot decide.
#pragma once

#include <cmath>
#include <cstdint>

namespace pelma::leiden {

// Which evaluation of the fused gains a run uses.  Labels are the same on
// both; only the speed differs.
enum class fused_path { hardware, software };

// The gains are std::fma: one rounding, whatever the build.  Compiled where
// the fused multiply-add instruction is enabled, it is that instruction;
// elsewhere it is a call into the C library, which uses the instruction when
// the processor has it and an exact (slow) emulation when not.
struct fused_in_hardware {};
// The gains are decided with an ordinary multiply and add and a bound on
// their error; the exact fused value is computed only when two values are
// too close for the ordinary ones to order them (fused_maximum).
struct fused_in_software {};

// Build-time spelling of "compile this with the fused multiply-add
// instruction": functions marked so run only on a processor that has it.
// Builds whose baseline has it (x86-64-v3 and above) need no mark.
#if defined(__FMA__) || !(defined(__x86_64__) || defined(__i386__))
#define PELMA_LEIDEN_FMA_TARGET
#else
#define PELMA_LEIDEN_FMA_TARGET __attribute__((target("fma")))
#endif
// The phases are inlined into their per-path entry points, so that the code
// of the hardware path is compiled with the instruction enabled.
#define PELMA_LEIDEN_INLINE __attribute__((always_inline)) inline

// ---- formulas -------------------------------------------------------------
// Modularity with resolution gamma: the gain of putting a node of degree k
// into community C is w_iC - gamma * k * Sigma_C / 2m.  With
// s = k * gamma / 2m precomputed, both forms below round exactly once (a true
// fused multiply-add), so every build level gets identical bits.

// Gain of joining a community of total degree `community_weight` that the
// node has `weight_to_community` of edge weight into: w - s * Sigma.
inline double modularity_gain(double weight_to_community, double s, double community_weight) {
    return std::fma(-s, community_weight, weight_to_community);
}

// Gain of staying: leaving the own community (total degree W, which includes
// the node's own degree k) and rejoining it: w + (k - W) * s.
inline double staying_gain(double weight_to_own, double k, double own_weight, double s) {
    return std::fma(k - own_weight, s, weight_to_own);
}

// The largest of fused values fma(x, y, z) offered one after another, the
// first of equal ones winning, as a comparison of std::fma results would
// choose it, without fused arithmetic in the common case.
//
// An offer is evaluated as v = z + x * y with two roundings.  Its distance to
// the fused value f = fma(x, y, z) is at most 3u (|v| + |x y|) plus three
// underflow steps (u = 2^-53: the product's rounding, the sum's, and f's own
// rounding of the exact value); e = 2^-48 (|v| + |x y|) + 2^-1000 bounds it
// with room for the roundings of e and of v - e, v + e themselves.  So
// f lies in [v - e, v + e], and the best so far in [lo, hi]:
//   v - e > hi   the offer is greater: it becomes the best;
//   v + e <= lo  it is not greater;
//   otherwise    both fused values are computed exactly (std::fma) and
//                compared, and the best becomes exact (lo = hi).
// A NaN or infinity anywhere fails both tests and is decided exactly too.
// Ties of equal operands always take the exact step: about 0.7% of offers on
// a random graph of unit weights; on a kNN graph with kernel weights none of
// 10 million offers needed it.
class fused_maximum {
public:
    // The best so far is the exact value `value` (for example 0.0).
    explicit fused_maximum(double value) : lo_(value), hi_(value), exact_(true) {}
    // The best so far is fma(x, y, z).
    fused_maximum(double x, double y, double z) : x_(x), y_(y), z_(z) {
        const double p = x * y, v = z + p, e = error_bound(v, p);
        lo_ = v - e;
        hi_ = v + e;
    }

    // Offers fma(x, y, z); true when it is strictly greater than the best so
    // far, which it then becomes.  `candidate` false: not offered at all.
    // Branch-free unless undecided.
    bool offer(bool candidate, double x, double y, double z) {
        const double p = x * y, v = z + p, e = error_bound(v, p);
        const double low = v - e, high = v + e;
        const bool above = candidate & (low > hi_);
        const bool undecided = candidate & !above & !(high <= lo_);
        if (undecided) [[unlikely]]
            return decide(x, y, z);
        lo_ = above ? low : lo_;
        hi_ = above ? high : hi_;
        x_ = above ? x : x_;
        y_ = above ? y : y_;
        z_ = above ? z : z_;
        exact_ = above ? false : exact_;
        return above;
    }

private:
    static double error_bound(double v, double p) { return (std::fabs(v) + std::fabs(p)) * 0x1p-48 + 0x1p-1000; }

    __attribute__((noinline)) bool decide(double x, double y, double z) {
        const double best = exact_ ? lo_ : std::fma(x_, y_, z_);
        const double offered = std::fma(x, y, z);
        const bool greater = offered > best;
        lo_ = hi_ = greater ? offered : best;
        exact_ = true;
        return greater;
    }

    double lo_, hi_;
    double x_ = 0.0, y_ = 0.0, z_ = 0.0;  // operands of the best unless exact_
    bool exact_ = false;
};

}  // namespace pelma::leiden
