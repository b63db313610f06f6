/// On-disk structures of variable-length strings: the stored references of a
/// dataset's element data and the global heap collections that hold the
/// string bytes.  The parser is bounded by the collection's own buffer, so no
/// byte sequence in a damaged file can make it read outside that buffer.
///
/// Stored reference (one per element, back to back):
///   4 bytes sequence length (not used) | offset_size bytes collection address
///   (0: null reference) | 4 bytes heap object index
/// Collection: 4 bytes signature, 1 version, 3 reserved, length_size bytes
///   collection size (header included), padded to a multiple of 8; then the
///   objects back to back.
/// Object: 2 bytes index (0: the free-space object), 2 reference count,
///   4 reserved, length_size bytes object size, padded to a multiple of 8;
///   then the data, padded to a multiple of 8.
/// Signatures, versions and reference counts are not checked.
#pragma once

#include <cstdint>
#include <cstring>

namespace pelma::hdf5 {

/// Heap object indices have 16 bits: a reference naming a larger index can
/// never match an object, and lookup tables never need more columns.
inline constexpr std::uint32_t max_heap_object_index = 0xFFFF;

/// Byte offset of the size field in a collection header and in an object header.
inline constexpr unsigned heap_size_field = 8;

/// Bytes of a stored reference.
inline constexpr unsigned reference_size(unsigned offset_size) { return 4 + offset_size + 4; }

/// Bytes of a collection header and of an object header: the 8 bytes before
/// the size field plus the size field, aligned to 8 bytes as the format
/// aligns them (16 for every size of lengths from 1 to 8).
inline constexpr unsigned heap_header_size(unsigned length_size) { return (heap_size_field + length_size + 7) & ~7u; }

/// Unsigned little-endian value of `size` (1 to 8) bytes at `p`.  The usual
/// sizes are fixed-size loads; a copy of variable size would be a call.
inline std::uint64_t load_le(const std::uint8_t *p, unsigned size) {
    std::uint64_t value = 0;  // the host is little-endian: bytes go to the low end
    switch (size) {
        case 8: std::memcpy(&value, p, 8); break;
        case 4: std::memcpy(&value, p, 4); break;
        case 2: std::memcpy(&value, p, 2); break;
        default:
            for (unsigned i = 0; i < size; ++i) value |= std::uint64_t(p[i]) << (8 * i);
    }
    return value;
}

/// The fields of one stored reference.
struct string_reference {
    std::uint32_t length;   // the string's byte count, as the writer recorded it
    std::uint64_t address;  // file address of the collection; 0 for a null reference
    std::uint32_t index;    // heap object index inside the collection
};

inline string_reference decode_reference(const std::uint8_t *ref, unsigned offset_size) {
    return {std::uint32_t(load_le(ref, 4)), load_le(ref + 4, offset_size),
            std::uint32_t(load_le(ref + 4 + offset_size, 4))};
}

/// One column of a thread's object table: where an object's data starts in
/// the collection buffer, the string's length, and the stamp of the
/// collection that set it (a stale entry of an earlier collection has an
/// older stamp and is not taken for an object of this one).
struct object_slot {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t stamp;
};

/// The string an object holds: its bytes without one trailing zero byte.
inline std::uint64_t string_length(const std::uint8_t *data, std::uint64_t object_size) {
    if (object_size == 0) return 0;
    return data[object_size - 1] == 0 ? object_size - 1 : object_size;
}

/// Parses the collection held in buffer[base, base + size) and records every
/// object whose index is at most `max_index` in `slots` (indexed by object
/// index) with `stamp`.  Stops at the free-space object, at an object whose
/// data would run past the collection, and when no further header fits.
/// Reads only inside the collection; all arithmetic is free of overflow for
/// any field values.  Cost: one step per object.
inline void parse_collection(const std::uint8_t *buffer, std::uint64_t base, std::uint64_t size, unsigned length_size,
                             std::uint32_t max_index, object_slot *slots, std::uint64_t stamp) {
    const std::uint64_t header = heap_header_size(length_size);
    if (size < header) return;
    const std::uint64_t end = base + size;
    std::uint64_t position = base + header;
    while (end - position >= header) {
        const std::uint8_t *object = buffer + position;
        const std::uint32_t index = std::uint32_t(load_le(object, 2));
        const std::uint64_t object_size = load_le(object + heap_size_field, length_size);
        if (index == 0) return;
        const std::uint64_t room = end - position - header;
        if (object_size > room) return;
        if (index <= max_index) slots[index] = {position + header, string_length(object + header, object_size), stamp};
        const std::uint64_t padded = (object_size + 7) & ~std::uint64_t{7};  // object_size <= room: no overflow
        if (padded >= room) return;
        position += header + padded;
    }
}

/// Copies `n` bytes; short strings (the usual case) with a few overlapping
/// loads and stores instead of a call.  Touches only [0, n) of both ranges.
inline void copy_string(std::uint8_t *dst, const std::uint8_t *src, std::uint64_t n) {
    if (n >= 64) {
        std::memcpy(dst, src, n);
    } else if (n >= 16) {
        std::uint8_t a[16], b[16];
        for (std::uint64_t i = 0; i + 16 < n; i += 16) {
            std::memcpy(a, src + i, 16);
            std::memcpy(dst + i, a, 16);
        }
        std::memcpy(b, src + n - 16, 16);
        std::memcpy(dst + n - 16, b, 16);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

}  // namespace pelma::hdf5
