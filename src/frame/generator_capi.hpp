/// The seeded generator's entries in parops' C-level table, as its publisher
/// (parops) lists them and its binder (leiden, which draws node orders from
/// it) asks for them: one text each, so the two cannot drift apart.
#pragma once

namespace pelma::generator_capi {

/// unsigned long long srand(unsigned long long seed): the initial state.
inline constexpr char srand_signature[] = "unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )";

/// unsigned randint(unsigned bound, unsigned long long *state): a value in [0, bound).
inline constexpr char randint_signature[] = "unsigned int (unsigned int const , unsigned PY_LONG_LONG *)";

}  // namespace pelma::generator_capi
