/// Bounded binary heaps of (key, index) pairs kept in two caller-owned
/// parallel arrays: `keys` (float) and `indices` (unsigned 32-bit).
///
/// Positions are numbered from 1 (the root) to `size`; position p lives in
/// element p - 1 of both arrays, and the children of p are 2p and 2p + 1.  In
/// a max-heap no key is smaller than its children's, in a min-heap none is
/// larger.  Only keys are compared; an index always travels with its key.
///
/// Every operation is one sift-down:
///
///     pos = 1
///     while 2 * pos <= bound:
///         child = the larger (max) / smaller (min) child; equal keys pick the right one
///         if moving key is strictly beyond child's key: stop
///         copy child up to pos; pos = child
///     store the moving pair at pos
///
/// Pairs move by copying each child up once and storing the moving pair once,
/// never by swapping.  Nothing is allocated and nothing can fail.
#pragma once

#include <cstdint>

namespace pelma::heaps {

/// Ordering of a max-heap: the root holds the largest key.
struct max_order {
    /// Whether the right sibling is taken over the left one.
    static bool take_right(float left, float right) { return !(left > right); }
    /// Whether a moving key stops above a child with key `child`.
    static bool stops_above(float moving, float child) { return moving > child; }
};

/// Ordering of a min-heap: the root holds the smallest key.
struct min_order {
    static bool take_right(float left, float right) { return left >= right; }
    static bool stops_above(float moving, float child) { return moving < child; }
};

/// Sifts the pair (key, index) down from the root over positions 1 to
/// `bound`; position `bound` may still hold a copy of the moving pair.
/// Positions are 64-bit so that `2 * pos` cannot wrap for any 32-bit bound.
template <class Order>
inline void sift_down(std::uint32_t *indices, float *keys, float key, std::uint32_t index, std::uint32_t bound) {
    std::uint64_t pos = 1, child = 2;
    while (child <= bound) {
        if (child < bound && Order::take_right(keys[child - 1], keys[child])) ++child;
        if (Order::stops_above(key, keys[child - 1])) break;
        keys[pos - 1] = keys[child - 1];
        indices[pos - 1] = indices[child - 1];
        pos = child;
        child = 2 * pos;
    }
    keys[pos - 1] = key;
    indices[pos - 1] = index;
}

/// Removes the root of a heap of `size` pairs: positions 1 to size - 1 then
/// hold the others in heap order, and position `size` keeps its old pair.  The
/// removed pair is not returned (read element 0 before the call).  A size of
/// 0 leaves the arrays untouched.  Cost O(log size).
template <class Order>
inline void pop(std::uint32_t *indices, float *keys, std::uint32_t size) {
    if (size == 0) return;
    sift_down<Order>(indices, keys, keys[size - 1], indices[size - 1], size);
}

/// Sorts the `size` pairs of a heap in place by moving the root to the end of
/// the shrinking heap `size` times: a max-heap ends in ascending key order, a
/// min-heap in descending order.  Cost O(size log size).
template <class Order>
inline void sort(std::uint32_t *indices, float *keys, std::uint32_t size) {
    for (std::uint32_t m = size; m >= 1; --m) {
        const float root_key = keys[0];
        const std::uint32_t root_index = indices[0];
        sift_down<Order>(indices, keys, keys[m - 1], indices[m - 1], m);
        keys[m - 1] = root_key;
        indices[m - 1] = root_index;
    }
}

/// Replaces the root by (new_key, new_index) and restores heap order over
/// positions 1 to `size`; the old root is overwritten without comparison.  With
/// a size of 0 or 1 the pair is stored at position 1.  Cost O(log size).
template <class Order>
inline void replace_top(std::uint32_t *indices, float *keys, std::uint32_t new_index, float new_key,
                        std::uint32_t size) {
    sift_down<Order>(indices, keys, new_key, new_index, size);
}

}  // namespace pelma::heaps
