/// The chunk index of a one-dimensional dataset in the default format (a
/// version 1 B-tree of chunk records), read whole from the file a level at a
/// time, with the proof that the library's search by coordinate leads every
/// chunk to its own record.  The read plan builder takes the records from
/// here instead of asking the library for them one chunk at a time.
///
/// The library searches a node by bisection for the entry whose key interval
/// holds the coordinate (the left key inclusive, the right one exclusive, but
/// inclusive when it has an element offset, as the right-most key of a tree
/// has).  So when the keys of every node increase strictly, bound the keys of
/// the child between them, and only a node's last key has an element offset,
/// the intervals are nested and each chunk has one path: to the leaf entry
/// that holds its record.  Anything else (another node size or layout, a key
/// out of place, a node past the end of the file) is not proven here.
///
/// Given the node capacity the library reads nodes with (2K entries, K from
/// the superblock) and the end of the space it reads from (the superblock's
/// end of file address), the proof also shows that the library loads every
/// node: each holds at most 2K entries and all the bytes of a node of 2K
/// entries lie before that end, as the library reads them whole.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pelma::hdf5 {

static_assert(std::endian::native == std::endian::little, "stored words are read as native ones");

/// Keys and bounds at or past this are not searched by the proof.
inline constexpr std::uint64_t tree_key_limit = std::uint64_t{1} << 62;
/// Trees of more nodes, or of more levels, are not proven.
inline constexpr std::uint64_t tree_max_nodes = std::uint64_t{1} << 20;
inline constexpr unsigned tree_max_level = 64;
/// 2K of the widest nodes a superblock can describe (K is a 16-bit field).
inline constexpr std::uint64_t tree_max_capacity = std::uint64_t{1} << 17;

/// The records of a proven tree, in the leaves' order.
struct chunk_tree {
    /// Four words per record: stored size | filter mask << 32, the chunk's
    /// element offset, the element-size key word (0), the chunk's address.
    std::vector<std::uint64_t> records;
    /// The record index at which each leaf starts, then the record count.
    std::vector<std::uint64_t> leaf_starts;
};

/// Reads the tree at `root` (addresses relative to `base`) of a dataset whose
/// chunks hold `extent` elements (extent > 0) into `out`.  When `capacity` is
/// not 0, a node must hold at most `capacity` entries and a node of that many
/// must lie before file offset `end` and be readable whole.  True when proven;
/// false when not (or a read failed), `out` then unspecified.  `read(offset,
/// count, dest)` copies up to `count` bytes at file offset `offset` and
/// returns how many it copied (fewer at the end of the file; a negative value
/// for a failed read).  Keys are stored for a rank-1 dataset with 8-byte
/// addresses: per entry a key (size, filter mask, element offset, and the
/// element-size word) and a child address; a node of n entries holds n + 1
/// keys after a 24-byte header.
template <class Read>
bool read_chunk_tree(Read &&read, std::uint64_t base, std::uint64_t root, std::uint64_t extent, chunk_tree &out,
                     std::uint64_t capacity = 0, std::uint64_t end = UINT64_MAX) {
    struct node_bounds {
        std::uint64_t address, low, high;  // low and high in chunks: the parent's interval
    };
    constexpr std::uint64_t header = 24, slot = 32, usual_entries = 64;
    auto word = [](const std::uint8_t *at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    out.records.clear();
    out.leaf_starts.clear();
    if (capacity > tree_max_capacity) return false;
    // The bytes the library reads of every node; the first read covers them.
    const std::uint64_t whole = capacity ? header + slot * capacity + 24 : 0;
    std::vector<node_bounds> nodes{{root, 0, tree_key_limit}}, next;
    std::vector<std::uint8_t> bytes(std::max(header + slot * (usual_entries + 1), whole));
    std::uint64_t seen = 0;
    int level = -1;  // of the nodes being read; unknown before the root
    while (true) {
        seen += nodes.size();
        if (seen > tree_max_nodes) return false;
        next.clear();
        for (const node_bounds &node : nodes) {
            if (node.address > UINT64_MAX - base) return false;
            const std::uint64_t at = node.address + base;
            if (capacity && (at > end || whole > end - at)) return false;
            const std::int64_t got = read(at, bytes.size(), bytes.data());
            if (got < std::int64_t(std::max(header, whole)) || std::memcmp(bytes.data(), "TREE\x01", 5) != 0)
                return false;
            const int node_level = bytes[5];
            const std::uint64_t count = std::uint64_t(bytes[6]) | std::uint64_t(bytes[7]) << 8;
            if (count == 0 || (capacity && count > capacity) || (level >= 0 && node_level != level)) return false;
            if (level < 0) {
                if (unsigned(node_level) > tree_max_level) return false;
                level = node_level;
            }
            const std::uint64_t size = header + slot * count + 24;  // the last key has no child
            if (size > bytes.size()) {                              // a node of a larger capacity: read whole
                bytes.resize(size + 8);
                if (read(at, size, bytes.data()) < std::int64_t(size)) return false;
            } else if (got < std::int64_t(size)) {
                return false;
            }
            const std::uint8_t *keys = bytes.data() + header;
            auto offset = [&](std::uint64_t j) { return word(keys + slot * j + 8); };
            // Every key a multiple of the extent, below the limit; only the
            // last one with an element offset.
            for (std::uint64_t j = 0; j <= count; ++j)
                if (offset(j) >= tree_key_limit || offset(j) % extent != 0) return false;
            for (std::uint64_t j = 0; j < count; ++j)
                if (word(keys + slot * j + 16) != 0) return false;
            const std::uint64_t end = offset(count) / extent + (word(keys + slot * count + 16) != 0);
            // Each entry's interval [its key, the next key or the node's end)
            // is not empty, and the node's intervals lie inside its parent's.
            if (offset(0) / extent < node.low || end > node.high) return false;
            if (level == 0) out.leaf_starts.push_back(out.records.size() / 4);
            for (std::uint64_t j = 0; j < count; ++j) {
                const std::uint64_t low = offset(j) / extent;
                const std::uint64_t high = j + 1 < count ? offset(j + 1) / extent : end;
                if (low >= high) return false;
                const std::uint64_t child = word(keys + slot * j + 24);
                if (level == 0)
                    out.records.insert(out.records.end(), {word(keys + slot * j), offset(j), 0, child});
                else
                    next.push_back({child, low, high});
            }
        }
        if (level == 0) {
            out.leaf_starts.push_back(out.records.size() / 4);
            return true;
        }
        nodes.swap(next);
        --level;
    }
}

}  // namespace pelma::hdf5
