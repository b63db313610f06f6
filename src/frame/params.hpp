/// Parameter declarations of Python-callable functions, written as types.
///
/// One declaration per function drives everything else: the runtime table
/// that binding and conversion walk, the variant table generated from the
/// varying type lists, and the typed accessors kernels read their arguments
/// with.  A kernel names a parameter (`arg<"counts">(a)`) and gets the C++ type
/// the declaration and the variant give it; an unknown name does not compile
/// and the result cannot be taken as another element type.
///
///     using bin_count_fn = fn<"bin_count", varying<integer_types>,
///                             in<"arr", slot<0>>, out<"counts", unsigned>,
///                             count<"num_threads">>;
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "array.hpp"
#include "convert.hpp"
#include "memory.hpp"
#include "types.hpp"

namespace pelma {

/// A string literal usable as a template argument.
template <std::size_t N>
struct fixed_string {
    char text[N]{};
    constexpr fixed_string(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    template <std::size_t M>
    constexpr bool equals(const fixed_string<M> &other) const {
        if constexpr (M != N) {
            return false;
        } else {
            for (std::size_t i = 0; i < N; ++i)
                if (text[i] != other.text[i]) return false;
            return true;
        }
    }
};

/// The K-th varying element type of a function's variants.
template <int K>
struct slot {
    static constexpr int index = K;
};

/// Up to three type lists, one per varying element type, in the order their
/// deciding parameters appear.  Variants are every combination, the first list
/// varying slowest.
template <class... Lists>
struct varying {
    static_assert(sizeof...(Lists) <= 3, "at most three varying element types");
    static constexpr int count = int(sizeof...(Lists));
};

// ---------------------------------------------------------------------------
// The runtime form of a parameter, walked by binding and conversion

enum class pkind : std::uint8_t { input, output, scalar, list };

struct param {
    const char *name;
    pkind kind;
    std::uint8_t rank = 0;   // arrays: 1 (vector) or 2 (matrix)
    std::int8_t slot = -1;   // index of the varying type it carries, or -1
    elem type = elem::none;  // its fixed element type when `slot` is -1
    constexpr bool is_array() const { return kind == pkind::input || kind == pkind::output; }
};

/// A converted argument; which fields are set depends on the parameter.
struct argument {
    buffer_view buffer;
    void *data = nullptr;                   // the buffer's data, or `aligned` (see convert_array)
    scratch_vector<std::uint64_t> aligned;  // the array's copy when its buffer is not aligned
    std::size_t shape[2] = {0, 0};
    unsigned long long integer = 0;  // integer scalars, as their two's-complement bits
    double real = 0.0;
    bool truth = false;
    PyObject *object = nullptr;  // list arguments (borrowed); nullptr for None
};

namespace detail {
template <class E>
inline constexpr int slot_index_v = -1;
template <int K>
inline constexpr int slot_index_v<slot<K>> = K;

template <class E>
constexpr elem fixed_elem() {
    if constexpr (slot_index_v<E> >= 0)
        return elem::none;
    else
        return elem_v<E>;
}

/// The element type `E` stands for in the variant whose slot types are Ts.
template <class E, class... Ts>
struct resolve {
    using type = E;
};
template <int K, class... Ts>
struct resolve<slot<K>, Ts...> {
    static_assert(K < int(sizeof...(Ts)), "slot without a varying type list");
    using type = std::tuple_element_t<std::size_t(K), std::tuple<Ts...>>;
};

template <class T, int Rank>
using array_of = std::conditional_t<Rank == 1, vec<T>, mat<T>>;

template <class T, int Rank>
array_of<T, Rank> read_array(const argument &a) {
    if constexpr (Rank == 1)
        return {static_cast<T *>(a.data), a.shape[0]};
    else
        return {static_cast<T *>(a.data), a.shape[0], a.shape[1]};
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Declarations

/// An array parameter of element type E (a C type or slot<K>) and rank 1 or 2;
/// a kernel reads it as vec<T> or mat<T>, with const T for inputs.
template <fixed_string Name, class E, int Rank, pkind Kind>
struct array_param {
    static_assert(Rank == 1 || Rank == 2);
    static constexpr fixed_string name = Name;
    static constexpr param decl{Name.text, Kind, std::uint8_t(Rank), std::int8_t(detail::slot_index_v<E>),
                                detail::fixed_elem<E>()};
    template <class... Ts>
    static auto read(const argument &a) {
        using T = typename detail::resolve<E, Ts...>::type;
        return detail::read_array<std::conditional_t<Kind == pkind::input, const T, T>, Rank>(a);
    }
};

/// A read-only array (read-only buffers are accepted).
template <fixed_string Name, class E, int Rank = 1>
using in = array_param<Name, E, Rank, pkind::input>;

/// A writable array (the buffer must be writable).
template <fixed_string Name, class E, int Rank = 1>
using out = array_param<Name, E, Rank, pkind::output>;

/// A writable vector of 1-byte flags: any array of 1-byte elements (bool,
/// int8, uint8) receives 1 or 0.
template <fixed_string Name>
using flags = out<Name, std::uint8_t>;

/// A scalar of C type E (integers, float, double, bool) or of the type of a
/// varying slot, converted with the calling conventions' messages.
template <fixed_string Name, class E>
struct scalar {
    static constexpr fixed_string name = Name;
    static constexpr param decl{Name.text, pkind::scalar, 0, std::int8_t(detail::slot_index_v<E>),
                                detail::fixed_elem<E>()};
    template <class... Ts>
    static auto read(const argument &a) {
        using T = typename detail::resolve<E, Ts...>::type;
        if constexpr (std::is_same_v<T, bool>)
            return a.truth;
        else if constexpr (std::is_floating_point_v<T>)
            return T(a.real);
        else
            return T(a.integer);
    }
};

/// An unsigned 32-bit count (`num_threads` and the like).
template <fixed_string Name>
using count = scalar<Name, unsigned>;

/// A list argument: exactly a `list`, or None (read as nullptr).
template <fixed_string Name>
struct list {
    static constexpr fixed_string name = Name;
    static constexpr param decl{Name.text, pkind::list};
    template <class... Ts>
    static PyObject *read(const argument &a) {
        return a.object;
    }
};

inline constexpr int max_params = 15;

/// A Python-callable function: its name, its varying type lists and its
/// parameters in order.
template <fixed_string Name, class Varying, class... Params>
struct fn {
    static_assert(sizeof...(Params) <= max_params);
    static constexpr fixed_string name = Name;
    using varying_types = Varying;
    using param_types = std::tuple<Params...>;
    static constexpr std::array<param, sizeof...(Params)> params{Params::decl...};

    /// Position of the parameter called N, or -1.
    template <fixed_string N>
    static constexpr int index_of() {
        constexpr bool hits[] = {Params::name.equals(N)..., false};
        for (int i = 0; i < int(sizeof...(Params)); ++i)
            if (hits[i]) return i;
        return -1;
    }

    /// Position of the deciding parameter of slot K: the first parameter that
    /// carries it, which must be an array; -1 when there is none.
    static constexpr int deciding(int k) {
        for (int i = 0; i < int(sizeof...(Params)); ++i)
            if (params[std::size_t(i)].slot == k) return params[std::size_t(i)].is_array() ? i : -1;
        return -1;
    }

    static constexpr bool well_formed() {
        for (int k = 0; k < Varying::count; ++k)
            if (deciding(k) < 0) return false;
        for (const param &p : params)
            if (p.slot >= Varying::count) return false;
        for (std::size_t i = 0; i < params.size(); ++i)
            for (std::size_t j = 0; j < i; ++j) {
                const char *a = params[i].name, *b = params[j].name;
                while (*a && *a == *b) ++a, ++b;
                if (*a == *b) return false;
            }
        return true;
    }
    static_assert(well_formed(),
                  "every varying type needs an array parameter that carries it first, every slot a type list, "
                  "and parameter names must be unique");
};

}  // namespace pelma
