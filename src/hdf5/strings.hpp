/// Variable-length string datasets, resolved through the file's global heap.
///
/// A string dataset's element data is a table of references, one per string,
/// each naming a heap collection (by file address) and an object in it (by
/// index).  Resolution, across the phases of a call (T threads, t = thread):
///
///   phase 1 (t):  read t's slice of every large reference table and the
///                 whole tables of t's small datasets; decode every reference
///                 into (collection address, object index)
///   serial:       max object index over all strings (at most 65,535);
///                 group each dataset's strings by collection address
///   phase 2 (t):  for t's run of each dataset's collections: read the size
///                 field of the collection header
///   serial:       place the collections back to back in one buffer per
///                 dataset; zero the object tables (one row per thread)
///   phase 3 (t):  for t's run of each dataset's collections:
///                     read the collection into its place in the buffer
///                     stamp += 1
///                     for each object up to the free-space object:
///                         row[index] = (data offset, length, stamp)
///                     for each string of the collection's group:
///                         slot = row[object index of the string]
///                         if slot.stamp == stamp: length and data offset
///                         else: the string is damaged (reported after)
///   serial:       running sums of the lengths become the string offsets
///   phase 4 (t):  copy t's strings from the buffers to the output bytes
///
/// Null references (address 0) are empty strings.  Every step writes only
/// the elements of its own strings, collections or thread row: no locks.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "../frame/memory.hpp"
#include "../frame/partition.hpp"
#include "grouping.hpp"
#include "heap.hpp"
#include "plan.hpp"
#include "pread.hpp"

namespace pelma::hdf5 {

/// Datasets of at least this many strings are read by all threads together
/// (each thread a slice of the reference table); smaller ones whole, each by
/// one thread, so many small datasets need no coordination.
inline constexpr std::uint64_t large_string_dataset = 10000;

/// A string whose heap object is not in its collection.
struct damaged_string {
    bool found = false;
    std::uint64_t dataset = 0, string = 0, address = 0;
    std::uint32_t object_index = 0;

    /// Keeps the earliest (dataset, string) of all reports.
    void note(std::uint64_t v, std::uint64_t k, std::uint64_t at, std::uint32_t index) {
        if (found && (dataset < v || (dataset == v && string <= k))) return;
        *this = {true, v, k, at, index};
    }
};

/// Size of the file behind `fd`, or the largest value when it cannot be
/// known (the reads then report what is wrong with the descriptor).
inline std::uint64_t file_size_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(st.st_size);
}

/// Frees a scratch array's storage.
template <class V>
void release(V &v) {
    V().swap(v);
}

class string_reader {
public:
    struct dataset {
        std::uint64_t num_strings = 0;
        std::uint64_t file_offset = 0;
        scratch_vector<std::uint8_t> raw_references;    // phase 1, dead after decoding
        scratch_vector<std::uint64_t> addresses;        // phase 1, dead after grouping
        scratch_vector<std::uint32_t> object_indices;   // phase 1
        address_groups groups;                          // serial step after phase 1
        scratch_vector<std::uint64_t> collection_sizes;    // phase 2
        scratch_vector<std::uint64_t> collection_offsets;  // where each collection sits in `buffer`
        std::uint64_t buffer_total = 0;
        scratch_vector<std::uint8_t> buffer;            // phase 3: the collections back to back
        scratch_vector<std::uint64_t> string_offsets;   // phase 3: data offset of each string in `buffer`
        std::int64_t *output_offsets = nullptr;         // n + 1, zeroed by the host; lengths, then offsets
        std::uint8_t *output_data = nullptr;
    };

    /// Classifies the string datasets and sizes their reference containers.
    /// `plan` must have passed plan_problem.  Throws std::bad_alloc.
    explicit string_reader(const read_plan &plan)
        : plan_(plan), ref_size_(reference_size(plan.offset_size)), datasets_(plan.num_vlen()),
          threads_(plan.num_threads) {
        for (std::size_t v = 0; v < datasets_.size(); ++v) {
            dataset &d = datasets_[v];
            d.num_strings = plan.vlen_num_strings[v];
            d.file_offset = plan.vlen_file_offsets[v];
            if (d.num_strings == 0) continue;
            d.raw_references.resize(d.num_strings * ref_size_);
            d.addresses.resize(d.num_strings);
            d.object_indices.resize(d.num_strings);
            (d.num_strings < large_string_dataset ? small_ : large_).push_back(std::uint32_t(v));
        }
        if (!datasets_.empty()) file_size_ = file_size_of(plan.fd);
    }

    std::size_t num_datasets() const { return datasets_.size(); }
    const dataset &at(std::size_t v) const { return datasets_[v]; }

    /// Phase 1, thread t, after its fixed-size reads: t's slice of every large
    /// reference table, then t's run of the small datasets, each decoded.
    /// Returns at once on interrupt or failure.
    template <class Watch>
    void read_reference_share(unsigned t, read_status &status, Watch &watch) {
        const unsigned T = plan_.num_threads;
        if (status.failed()) return;
        for (std::uint32_t v : large_) {
            dataset &d = datasets_[v];
            const std::uint64_t first = equal_split(t, d.num_strings, T), last = equal_split(t + 1, d.num_strings, T);
            if (first < last)
                pread_all(plan_.fd, d.raw_references.data() + first * ref_size_, (last - first) * ref_size_,
                          d.file_offset + first * ref_size_, status, watch);
            if (watch.interrupted() || status.failed()) return;
            decode_references(d.raw_references.data(), first, last, plan_.offset_size, d.addresses.data(),
                              d.object_indices.data());
        }
        const std::uint64_t first = equal_split(t, small_.size(), T), last = equal_split(t + 1, small_.size(), T);
        for (std::uint64_t i = first; i < last; ++i) {
            dataset &d = datasets_[small_[i]];
            pread_all(plan_.fd, d.raw_references.data(), d.num_strings * ref_size_, d.file_offset, status, watch);
            if (watch.interrupted() || status.failed()) return;
            decode_references(d.raw_references.data(), 0, d.num_strings, plan_.offset_size, d.addresses.data(),
                              d.object_indices.data());
        }
    }

    /// Serial step after phase 1: the largest object index any string asks
    /// for (indices above 65,535 cannot exist and are left out), then every
    /// dataset's strings grouped by collection.  Throws std::bad_alloc.
    void group() {
        max_object_index_ = 0;
        for (dataset &d : datasets_) {
            release(d.raw_references);
            for (std::uint64_t k = 0; k < d.num_strings; ++k) {
                const std::uint32_t index = d.object_indices[k];
                if (index <= max_heap_object_index && index > max_object_index_) max_object_index_ = index;
            }
        }
        for (dataset &d : datasets_) {
            if (d.num_strings == 0) continue;
            group_by_address(d.addresses.data(), std::uint32_t(d.num_strings), d.groups);
            release(d.addresses);
            d.collection_sizes.resize(d.groups.num_groups());
        }
    }

    /// Phase 2, thread t: the size field of each collection of t's run of
    /// every dataset's collections.  A null address keeps size 0.  A header
    /// or a collection that would end past the end of the file is reported as
    /// end of file, so no size can ask for more than the file holds.
    template <class Watch>
    void read_size_share(unsigned t, read_status &status, Watch &watch) {
        const unsigned T = plan_.num_threads;
        const std::uint64_t size_end = heap_size_field + plan_.length_size;
        for (dataset &d : datasets_) {
            const std::uint64_t c = d.groups.num_groups();
            for (std::uint64_t j = equal_split(t, c, T); j < equal_split(t + 1, c, T); ++j) {
                d.collection_sizes[j] = 0;
                const std::uint64_t address = d.groups.unique[j];
                if (address == 0) continue;
                if (address > file_size_ || file_size_ - address < size_end) return status.fail(error_eof);
                std::uint8_t field[8] = {};
                pread_all(plan_.fd, field, plan_.length_size, address + heap_size_field, status, watch);
                if (watch.interrupted() || status.failed()) return;
                const std::uint64_t size = load_le(field, plan_.length_size);
                if (size > file_size_ - address) return status.fail(error_eof);
                d.collection_sizes[j] = size;
            }
        }
    }

    /// Serial step after phase 2: collection offsets, one buffer per dataset
    /// holding its collections back to back, string offsets and the zeroed
    /// object tables.  The host then creates each dataset's output_offsets.
    /// Throws std::bad_alloc (also for totals no memory could hold).
    void size_buffers() {
        for (dataset &d : datasets_) {
            d.collection_offsets.resize(d.collection_sizes.size());
            std::uint64_t total = 0;
            for (std::size_t j = 0; j < d.collection_sizes.size(); ++j) {
                d.collection_offsets[j] = total;
                if (__builtin_add_overflow(total, d.collection_sizes[j], &total)) throw std::bad_alloc();
            }
            d.buffer_total = total;
            d.buffer.resize(total);
            d.string_offsets.resize(d.num_strings);
        }
        stride_ = std::uint64_t(max_object_index_) + 1;
        slots_.assign(std::size_t(plan_.num_threads) * stride_, object_slot{0, 0, 0});
    }

    /// Where phase 3 writes dataset v's string lengths (entries 1 to n) and
    /// step 7 its offsets: n + 1 zeroed entries owned by the host.
    void set_output_offsets(std::size_t v, std::int64_t *output_offsets) { datasets_[v].output_offsets = output_offsets; }

    /// Phase 3, thread t: reads t's run of every dataset's collections, each
    /// into its place in the dataset's buffer, parses it into t's row of the
    /// object table and resolves the strings of its group.
    template <class Watch>
    void read_collection_share(unsigned t, read_status &status, Watch &watch) {
        const unsigned T = plan_.num_threads;
        object_slot *row = slots_.data() + std::size_t(t) * stride_;
        std::uint64_t &stamp = threads_[t].stamp;
        for (std::size_t v = 0; v < datasets_.size(); ++v) {
            dataset &d = datasets_[v];
            const std::uint64_t c = d.groups.num_groups();
            for (std::uint64_t j = equal_split(t, c, T); j < equal_split(t + 1, c, T); ++j) {
                const std::uint64_t address = d.groups.unique[j];
                if (address == 0) continue;  // null references: empty strings
                const std::uint64_t size = d.collection_sizes[j], base = d.collection_offsets[j];
                ++stamp;
                if (size != 0) {
                    pread_all(plan_.fd, d.buffer.data() + base, size, address, status, watch);
                    if (watch.interrupted() || status.failed()) return;
                    parse_collection(d.buffer.data(), base, size, plan_.length_size, max_object_index_, row, stamp);
                }
                resolve_group(v, j, row, stamp, threads_[t].damage);
            }
            if (watch.interrupted() || status.failed()) return;
        }
    }

    /// The earliest damaged string of phase 3, or nullptr when there is none.
    const damaged_string *first_damage() const {
        const damaged_string *first = nullptr;
        for (const thread_state &ts : threads_) {
            const damaged_string &d = ts.damage;
            if (!d.found) continue;
            if (!first || d.dataset < first->dataset || (d.dataset == first->dataset && d.string < first->string))
                first = &d;
        }
        return first;
    }

    /// Serial step after phase 3 for dataset v: turns the lengths into
    /// offsets and returns the size output_data must have: the collection
    /// total, or the sum of the lengths when strings share heap objects and
    /// the sum is larger.  Throws std::bad_alloc for a sum beyond any memory.
    std::uint64_t finish_offsets(std::size_t v) {
        dataset &d = datasets_[v];
        std::int64_t *offsets = d.output_offsets;
        std::uint64_t sum = 0;
        for (std::uint64_t k = 1; k <= d.num_strings; ++k) {
            if (__builtin_add_overflow(sum, std::uint64_t(offsets[k]), &sum) ||
                sum > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                throw std::bad_alloc();
            offsets[k] = std::int64_t(sum);
        }
        return std::max(sum, d.buffer_total);
    }

    void set_output_data(std::size_t v, std::uint8_t *output_data) { datasets_[v].output_data = output_data; }

    /// Phase 4, thread t: copies strings [t n / T, (t + 1) n / T) of every
    /// dataset to their offsets in output_data.  No reads, no polls.
    void copy_share(unsigned t) {
        const unsigned T = plan_.num_threads;
        for (dataset &d : datasets_) {
            const std::int64_t *offsets = d.output_offsets;
            const std::uint64_t first = equal_split(t, d.num_strings, T), last = equal_split(t + 1, d.num_strings, T);
            for (std::uint64_t k = first; k < last; ++k) {
                const std::uint64_t length = std::uint64_t(offsets[k + 1] - offsets[k]);
                if (length) std::memcpy(d.output_data + offsets[k], d.buffer.data() + d.string_offsets[k], length);
            }
        }
    }

private:
    /// Records the length and data offset of every string of group j of
    /// dataset v from `row`, whose entries of this collection carry `stamp`.
    void resolve_group(std::size_t v, std::uint64_t j, const object_slot *row, std::uint64_t stamp,
                       damaged_string &damage) {
        dataset &d = datasets_[v];
        for (std::uint64_t p = d.groups.boundaries[j]; p < d.groups.boundaries[j + 1]; ++p) {
            const std::uint32_t k = d.groups.string_at(p);
            const std::uint32_t index = d.object_indices[k];
            if (index <= max_object_index_ && row[index].stamp == stamp) {
                d.output_offsets[k + 1] = std::int64_t(row[index].length);
                d.string_offsets[k] = row[index].offset;
            } else {
                damage.note(v, k, d.groups.unique[j], index);
            }
        }
    }

    const read_plan &plan_;
    /// Per-thread state of phase 3, one cache line each.
    struct alignas(64) thread_state {
        std::uint64_t stamp = 0;  // number of collections this thread has parsed
        damaged_string damage;    // its earliest damaged string
    };

    const unsigned ref_size_;
    std::vector<dataset> datasets_;
    std::vector<std::uint32_t> small_, large_;
    std::uint64_t file_size_ = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t max_object_index_ = 0;
    std::uint64_t stride_ = 1;
    std::vector<object_slot> slots_;  // num_threads rows of stride_ columns
    std::vector<thread_state> threads_;
};

}  // namespace pelma::hdf5
