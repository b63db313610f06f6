/// A small seeded generator with caller-owned state: 32-bit outputs from a
/// 64-bit linear congruential state (xorshift-high then random rotation), one
/// fixed stream.  Seeded clustering draws its node orders from it, so every
/// function here must give the same bits on every build.
#pragma once

#include <cmath>
#include <cstdint>

namespace pelma::random {

inline constexpr std::uint64_t multiplier = 6364136223846793005ull;
inline constexpr std::uint64_t increment = 1442695040888963407ull;
/// increment * multiplier + increment: the state after one step from 0, as a
/// constant, so seeding is one multiply-add.
inline constexpr std::uint64_t seeding_addend = increment * multiplier + increment;
static_assert(seeding_addend == 1876011003808476466ull);

/// The initial state for `seed`: start at 0, step, add the seed, step again.
inline std::uint64_t srand(const std::uint64_t seed) { return seed * multiplier + seeding_addend; }

/// One step: advances the state and returns the output of the old state.
inline std::uint32_t rand(std::uint64_t *state) {
    const std::uint64_t old = *state;
    *state = old * multiplier + increment;
    const std::uint32_t x = std::uint32_t(((old >> 18) ^ old) >> 27);
    const unsigned r = unsigned(old >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
}

/// Uniform in [0, bound) by multiply-and-reject; a division only happens when
/// the first low product falls below `bound`.  bound 0 and 1 give 0 in one step.
inline std::uint32_t randint(const std::uint32_t bound, std::uint64_t *state) {
    std::uint64_t m = std::uint64_t(rand(state)) * bound;
    std::uint32_t low = std::uint32_t(m);
    if (low < bound) {
        const std::uint32_t threshold = std::uint32_t(-bound) % bound;
        while (low < threshold) {
            m = std::uint64_t(rand(state)) * bound;
            low = std::uint32_t(m);
        }
    }
    return std::uint32_t(m >> 32);
}

/// Multiple of 2^-32 in [0, 1]: the output rounded to single precision, so the
/// 128 largest outputs give exactly 1.0.
inline float random_uniform(std::uint64_t *state) { return float(rand(state)) * 0x1p-32f; }

/// Standard normal by the cosine branch of Box-Muller; redraws a zero first
/// uniform so the logarithm stays finite.
inline float random_normal(std::uint64_t *state) {
    float u1;
    do u1 = random_uniform(state);
    while (u1 == 0.0f);
    const float u2 = random_uniform(state);
    const float radius = float(std::sqrt(double(logf(u1)) * -2.0));
    const float angle = float(double(u2) * 6.283185307179586);
    return cosf(angle) * radius;
}

}  // namespace pelma::random
