/// Element types of array parameters: traits and the type lists that variants
/// are generated from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelma {

/// Element types, in the order used everywhere a list of them is tried.  The
/// six numeric types vary between variants; `byte` is the element of 1-byte
/// flag outputs (any 1-byte NumPy array) and `boolean` the type of truth-value
/// scalars.
enum class elem : std::uint8_t { i32, u32, i64, u64, f32, f64, byte, boolean, none };

/// Kind of a buffer element: signed integer, unsigned integer, floating point,
/// or any 1-byte element.
enum class elem_kind : char { signed_int = 'i', unsigned_int = 'u', floating = 'f', any_byte = 'b' };

struct elem_info {
    const char *name;  // the C name used in variant keys and messages
    elem_kind kind;
    std::size_t size;
    const char *numpy_name;  // the NumPy dtype name, for messages and new arrays
};

inline constexpr elem_info elem_infos[] = {
    {"int", elem_kind::signed_int, 4, "int32"},       {"unsigned int", elem_kind::unsigned_int, 4, "uint32"},
    {"long long", elem_kind::signed_int, 8, "int64"}, {"unsigned long long", elem_kind::unsigned_int, 8, "uint64"},
    {"float", elem_kind::floating, 4, "float32"},     {"double", elem_kind::floating, 8, "float64"},
    {"char", elem_kind::any_byte, 1, "uint8"},        {"bint", elem_kind::signed_int, 0, "bool"},
};

constexpr const elem_info &info(elem e) { return elem_infos[static_cast<int>(e)]; }

template <class T>
struct elem_of;
template <>
struct elem_of<std::int32_t> {
    static constexpr elem value = elem::i32;
};
template <>
struct elem_of<std::uint32_t> {
    static constexpr elem value = elem::u32;
};
template <>
struct elem_of<long long> {
    static constexpr elem value = elem::i64;
};
template <>
struct elem_of<unsigned long long> {
    static constexpr elem value = elem::u64;
};
template <>
struct elem_of<float> {
    static constexpr elem value = elem::f32;
};
template <>
struct elem_of<double> {
    static constexpr elem value = elem::f64;
};
template <>
struct elem_of<std::uint8_t> {
    static constexpr elem value = elem::byte;
};
template <>
struct elem_of<bool> {
    static constexpr elem value = elem::boolean;
};
template <class T>
inline constexpr elem elem_v = elem_of<T>::value;

/// A compile-time list of element types; variants are generated from these.
template <class... Ts>
struct type_list {
    static constexpr std::size_t size = sizeof...(Ts);
    static constexpr elem elems[sizeof...(Ts)] = {elem_v<Ts>...};
};

using integer_types = type_list<int, unsigned int, long long, unsigned long long>;
using numeric_types = type_list<int, unsigned int, long long, unsigned long long, float, double>;
using index_types = type_list<int, long long>;
using unsigned_types = type_list<unsigned int, unsigned long long>;

}  // namespace pelma
