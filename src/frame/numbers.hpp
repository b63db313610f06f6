/// Small helpers on numbers that kernels and cores of every module share:
/// arithmetic that wraps at the width of its type, integers as unsigned
/// 64-bit positions, and counts as message text.  Knows nothing of Python, so
/// the cores that must not (the HDF5 reader, the kernel headers) can use it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace pelma {

/// a + b, wrapping at the width of T for integer types (plain addition for
/// floating point).
template <class T>
inline T wrapping_add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return T(U(a) + U(b));
    } else {
        return a + b;
    }
}

/// a - b, wrapping at the width of the integer type I.
template <class I>
inline I wrapping_sub(I a, I b) {
    using U = std::make_unsigned_t<I>;
    return I(U(a) - U(b));
}

/// An integer (a label, an index) as an unsigned 64-bit position: signed
/// values are sign-extended, so a negative one becomes huge and fails the same
/// range test as one at or beyond the extent it indexes.
template <class I>
inline std::uint64_t as_position(I v) {
    if constexpr (std::is_signed_v<I>)
        return std::uint64_t(std::int64_t(v));
    else
        return std::uint64_t(v);
}

/// Formats a count with "," thousands separators, as Python's "{:,}" does.
inline std::string with_commas(unsigned long long value) {
    std::string digits = std::to_string(value);
    for (long i = long(digits.size()) - 3; i > 0; i -= 3) digits.insert(std::size_t(i), 1, ',');
    return digits;
}

}  // namespace pelma
