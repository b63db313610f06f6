/// Variable-length string datasets, resolved through the file's global heap.
///
/// A string dataset's element data is a table of references, one per string,
/// each naming a heap collection (by file address) and an object in it (by
/// index), and recording the string's length.  Resolution, across the phases
/// of a call (T shares, t = share, w = the running thread's number; state
/// kept while a share runs, like the object table and the collection buffer,
/// belongs to w, so it grows with the threads that run, not with T):
///
///   phase 1 (t):  read t's slice of every large reference table and the
///                 whole tables of t's small datasets (or take them from
///                 memory, where the host has read and decoded the chunks
///                 of chunked tables); per string keep the
///                 object index and the running sum of the recorded lengths
///                 within the slice; note the runs of strings with one
///                 collection address
///   serial:       group each dataset's runs by collection address
///   phase 2 (t):  add the start of t's slice to its sums: the string
///                 offsets; for t's run of each dataset's collections: read
///                 the size field of the collection header
///   serial:       output bytes sized; object tables zeroed (a row per w)
///   phase 3 (t):  for t's run of each dataset's collections:
///                     read the collection into w's buffer
///                     w's stamp += 1
///                     for each object up to the free-space object:
///                         w's row[index] = (data offset, length, stamp)
///                     for each string of the collection's group:
///                         slot = row[object index of the string]
///                         slot.stamp != stamp: damaged (reported after)
///                         slot.length == recorded length: copy the bytes
///                         else: the recorded lengths cannot be used
///   if the recorded lengths add up to more than the collections hold, or
///   some was wrong (a string stored with a trailing zero byte, shared heap
///   objects, a damaged reference), the lengths come from the heap instead:
///   phase 3' (t): as phase 3, keeping every collection in one buffer per
///                 dataset and noting each string's length and place
///   serial:       lengths summed up become the offsets; output bytes sized
///   phase 4 (t):  copy t's strings from the buffers to the output bytes
///
/// A string is its heap object's bytes without one trailing zero byte; null
/// references (address 0) are empty strings.  Every step writes only the
/// elements of its own strings, collections or thread row: no locks.
/// A large table has at most one slice per string, so its per-slice sums and
/// runs stay within its size whatever T is.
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

/// Frees a container's storage.
template <class V>
void release(V &v) {
    V().swap(v);
}

class string_reader {
public:
    struct dataset {
        std::uint64_t num_strings = 0;
        std::uint64_t file_offset = 0;
        const std::uint8_t *references = nullptr;        // phase 1: the table, in memory or in raw_references
        bool in_file = true;                             // phase 1: the table is read into raw_references
        std::uint64_t first_slice = 0;                   // number of its first table slice, all datasets counted
        std::uint64_t first_collection = 0;              // number of its first collection, all datasets counted
        scratch_vector<std::uint8_t> raw_references;     // phase 1, dead after decoding
        scratch_vector<std::uint32_t> object_indices;    // phase 1
        std::vector<std::vector<string_run>> runs;       // phase 1, one list per slice
        std::vector<std::uint64_t> slice_sums;           // phase 1: recorded lengths of each slice,
                                                         // then the offset each slice starts at
        address_groups groups;                           // serial step after phase 1
        scratch_vector<std::uint64_t> collection_sizes;  // phase 2
        std::uint64_t collection_total = 0;
        std::int64_t *output_offsets = nullptr;  // n + 1, zeroed by the host
        std::uint8_t *output_data = nullptr;
        // Only when recorded lengths cannot be used:
        scratch_vector<std::uint64_t> collection_offsets;  // where each collection sits in `buffer`
        scratch_vector<std::uint8_t> buffer;               // the collections back to back
        scratch_vector<std::uint64_t> string_offsets;      // data offset of each string in `buffer`
    };

    /// Classifies the string datasets and sizes their reference containers;
    /// the shares of each phase run on at most `workers` threads at once,
    /// numbered below `workers`.  `plan` must have passed plan_problem.
    /// Throws std::bad_alloc.
    string_reader(const read_plan &plan, unsigned workers)
        : plan_(plan),
          ref_size_(reference_size(plan.offset_size)),
          datasets_(plan.num_vlen()),
          threads_(std::max(1u, workers)) {
        std::uint64_t slices_so_far = 0;
        for (std::size_t v = 0; v < datasets_.size(); ++v) {
            dataset &d = datasets_[v];
            d.num_strings = plan.vlen_num_strings[v];
            d.file_offset = plan.vlen_file_offsets[v];
            if (d.num_strings == 0) continue;
            d.in_file = plan.vlen_tables.empty() || !plan.vlen_tables[v];
            if (d.in_file) {
                d.raw_references.resize(d.num_strings * ref_size_);
                d.references = d.raw_references.data();
            } else {
                d.references = plan.vlen_tables[v];
            }
            d.object_indices.resize(d.num_strings);
            // A large table is cut into a slice per share, at most a string
            // each; a small one is read whole by one share, as one slice.
            const bool large = d.num_strings >= large_string_dataset;
            const std::size_t slices = large ? std::min<std::uint64_t>(plan.num_threads, d.num_strings) : 1;
            d.runs.resize(slices);
            d.slice_sums.assign(slices, 0);
            d.first_slice = slices_so_far;
            slices_so_far += slices;
            (large ? large_ : small_).push_back(std::uint32_t(v));
        }
        if (!datasets_.empty()) file_size_ = file_size_of(plan.fd);
    }

    std::size_t num_datasets() const { return datasets_.size(); }
    const dataset &at(std::size_t v) const { return datasets_[v]; }

    /// Where the offsets of dataset v go: n + 1 zeroed entries owned by the
    /// host; set for every dataset before phase 1.
    void set_output_offsets(std::size_t v, std::int64_t *output_offsets) {
        datasets_[v].output_offsets = output_offsets;
    }

    /// Phase 1, share t on thread w, after its fixed-size reads: slice t of
    /// every large reference table, then t's run of the small datasets, each
    /// read (unless the tables are in memory) and decoded.  Returns at once on
    /// interrupt or failure.  Throws std::bad_alloc.
    template <class Watch>
    void read_reference_share(unsigned t, unsigned w, read_status &status, Watch &watch) {
        const unsigned T = plan_.num_threads;
        if (!ordered_ && status.failed()) return;
        for (std::uint32_t v : large_) {
            dataset &d = datasets_[v];
            const std::uint64_t S = d.slice_sums.size();
            if (t >= S) continue;
            const std::uint64_t first = equal_split(t, d.num_strings, S), last = equal_split(t + 1, d.num_strings, S);
            const piece_outcome r = piece(status, watch, d.first_slice + t, [&](read_status &s) {
                if (first < last && d.in_file)
                    pread_all(plan_.fd, d.raw_references.data() + first * ref_size_, (last - first) * ref_size_,
                              d.file_offset + first * ref_size_, s, watch);
            });
            if (r == piece_outcome::stop) return;
            if (r == piece_outcome::done) decode(d, first, last, t, w);
        }
        const std::uint64_t first = equal_split(t, small_.size(), T), last = equal_split(t + 1, small_.size(), T);
        for (std::uint64_t i = first; i < last; ++i) {
            dataset &d = datasets_[small_[i]];
            const piece_outcome r = piece(status, watch, d.first_slice, [&](read_status &s) {
                if (d.in_file)
                    pread_all(plan_.fd, d.raw_references.data(), d.num_strings * ref_size_, d.file_offset, s, watch);
            });
            if (r == piece_outcome::stop) return;
            if (r == piece_outcome::done) decode(d, 0, d.num_strings, 0, w);
        }
    }

    /// Failures in plan order (read_plan's strings): every read of a phase
    /// is a numbered piece (a slice of a reference table, a collection), a
    /// share goes on past other shares' failures and skips only the pieces
    /// after the first failed one, so the failure reported is that of the
    /// first failing piece whatever the team size.  Otherwise (read_all_datasets
    /// and resolve_string_references) a share leaves its phase at the first
    /// failure of any share.  Set before phase 1.
    void order_failures() { ordered_ = true; }

    /// Serial step after phase 1: every dataset's strings grouped by
    /// collection, and where each slice of the offsets starts (the
    /// running sums within a slice were made while decoding; phase 2 adds
    /// the start).  Throws std::bad_alloc.
    void group() {
        std::uint64_t collections_so_far = 0;
        max_object_index_ = 0;
        for (const thread_state &ts : threads_) max_object_index_ = std::max(max_object_index_, ts.max_object_index);
        for (dataset &d : datasets_) {
            if (d.num_strings == 0) continue;
            release(d.raw_references);
            d.references = nullptr;
            std::vector<string_run> runs = std::move(d.runs[0]);
            for (std::size_t t = 1; t < d.runs.size(); ++t) runs.insert(runs.end(), d.runs[t].begin(), d.runs[t].end());
            release(d.runs);
            group_runs(std::move(runs), d.groups);
            d.collection_sizes.resize(d.groups.num_groups());
            d.first_collection = collections_so_far;
            collections_so_far += d.groups.num_groups();
            std::uint64_t start = 0;
            for (std::uint64_t &sum : d.slice_sums) {
                const std::uint64_t slice = sum;
                sum = start;
                if (__builtin_add_overflow(start, slice, &start)) recorded_lengths_usable_ = false;
            }
            if (start > std::uint64_t(std::numeric_limits<std::int64_t>::max())) recorded_lengths_usable_ = false;
        }
    }

    /// Phase 2, share t: the size field of each collection of t's run of
    /// every dataset's collections.  A null address keeps size 0.  A header
    /// or a collection that would end past the end of the file is reported as
    /// end of file, so no size can ask for more than the file holds.
    template <class Watch>
    void read_size_share(unsigned t, read_status &status, Watch &watch) {
        const unsigned T = plan_.num_threads;
        const std::uint64_t size_end = heap_size_field + plan_.length_size;
        if (recorded_lengths_usable_)
            for (std::uint32_t v : large_) {
                dataset &d = datasets_[v];
                const std::uint64_t S = d.slice_sums.size();
                if (t >= S) continue;
                const std::int64_t start = std::int64_t(d.slice_sums[t]);
                const std::uint64_t first = equal_split(t, d.num_strings, S);
                const std::uint64_t last = equal_split(t + 1, d.num_strings, S);
                if (start != 0)
                    for (std::uint64_t k = first + 1; k <= last; ++k) d.output_offsets[k] += start;
            }
        for (dataset &d : datasets_) {
            const std::uint64_t c = d.groups.num_groups();
            for (std::uint64_t j = equal_split(t, c, T); j < equal_split(t + 1, c, T); ++j) {
                d.collection_sizes[j] = 0;
                const std::uint64_t address = d.groups.unique[j];
                if (address == 0) continue;
                std::uint64_t size = 0;
                const piece_outcome r = piece(status, watch, d.first_collection + j, [&](read_status &s) {
                    if (address > file_size_ || file_size_ - address < size_end) return s.fail(error_eof);
                    std::uint8_t field[8] = {};
                    pread_all(plan_.fd, field, plan_.length_size, address + heap_size_field, s, watch);
                    if (watch.interrupted() || s.failed()) return;
                    size = load_le(field, plan_.length_size);
                    if (size > file_size_ - address) return s.fail(error_eof);
                });
                if (r == piece_outcome::stop) return;
                if (r == piece_outcome::done) d.collection_sizes[j] = size;
            }
        }
    }

    /// Serial step after phase 2: the collection totals and the zeroed object
    /// tables (a row per running thread, a column per object index asked for).  The
    /// recorded lengths are not used when a dataset's add up to more than its
    /// collections hold (strings sharing heap objects, damaged references).
    /// Throws std::bad_alloc (also for totals no memory could hold).
    void size_tables() {
        for (dataset &d : datasets_) {
            std::uint64_t total = 0;
            for (std::uint64_t size : d.collection_sizes)
                if (__builtin_add_overflow(total, size, &total)) throw std::bad_alloc();
            d.collection_total = total;
            if (d.num_strings && std::uint64_t(d.output_offsets[d.num_strings]) > total)
                recorded_lengths_usable_ = false;
        }
        stride_ = std::uint64_t(max_object_index_) + 1;
        slots_.assign(threads_.size() * stride_, object_slot{0, 0, 0});
    }

    /// How many bytes output_data of dataset v must have: its collections'
    /// total, or the sum of its string lengths when that is larger (strings
    /// sharing a heap object).
    std::uint64_t output_size(std::size_t v) const {
        const dataset &d = datasets_[v];
        return std::max(d.collection_total, std::uint64_t(d.output_offsets[d.num_strings]));
    }

    void set_output_data(std::size_t v, std::uint8_t *output_data) { datasets_[v].output_data = output_data; }

    /// Phase 3, share t on thread w: reads t's run of every dataset's
    /// collections into w's buffer, parses each into w's row of the object
    /// table and copies the strings of its group to their offsets, checking
    /// each string's length against the recorded one.  Throws std::bad_alloc.
    template <class Watch>
    void read_collection_share(unsigned t, unsigned w, read_status &status, Watch &watch) {
        thread_state &ts = threads_[w];
        for_each_collection(
            t, w, status, watch,
            [&](dataset &d, std::uint64_t j, std::uint64_t address, std::uint64_t size,
                read_status &s) -> const std::uint8_t * {
                if (size > ts.buffer.size()) ts.buffer.resize(size);
                if (size != 0) pread_all(plan_.fd, ts.buffer.data(), size, address, s, watch);
                (void)d, (void)j;
                return ts.buffer.data();
            },
            [&](dataset &d, std::uint32_t k, const std::uint8_t *buffer, const object_slot &slot) {
                const std::int64_t at = d.output_offsets[k];
                if (std::uint64_t(d.output_offsets[k + 1] - at) != slot.length) return void(ts.lengths_wrong = true);
                copy_string(d.output_data + at, buffer + slot.offset, slot.length);
            });
    }

    /// Whether the strings can be resolved with their recorded lengths
    /// (phase 3); false before phase 3 when the lengths do not add up, and
    /// after it when some recorded length differed from the heap's.  Then
    /// phases 3' and 4 resolve them with the heap's lengths.
    bool recorded_lengths_usable() const {
        return recorded_lengths_usable_ &&
               std::none_of(threads_.begin(), threads_.end(), [](const thread_state &ts) { return ts.lengths_wrong; });
    }

    /// Before phase 3': offsets zeroed, one buffer per dataset for all its
    /// collections, the place of every string.  Throws std::bad_alloc.
    void size_buffers() {
        for (dataset &d : datasets_) {
            std::fill(d.output_offsets, d.output_offsets + d.num_strings + 1, 0);
            d.collection_offsets.resize(d.collection_sizes.size());
            std::uint64_t total = 0;
            for (std::size_t j = 0; j < d.collection_sizes.size(); ++j) {
                d.collection_offsets[j] = total;
                total += d.collection_sizes[j];  // the sum was checked by size_tables
            }
            d.buffer.resize(total);
            // Null references have no place in a collection: they keep offset 0.
            d.string_offsets.assign(d.num_strings, 0);
        }
    }

    /// Phase 3', share t on thread w: reads t's run of every dataset's
    /// collections, each into its place in the dataset's buffer, parses it and
    /// notes each string's length (at entry k + 1 of the offsets) and data offset.
    template <class Watch>
    void read_collection_share_into_buffers(unsigned t, unsigned w, read_status &status, Watch &watch) {
        for_each_collection(
            t, w, status, watch,
            [&](dataset &d, std::uint64_t j, std::uint64_t address, std::uint64_t size,
                read_status &s) -> const std::uint8_t * {
                const std::uint64_t base = d.collection_offsets[j];
                if (size != 0) pread_all(plan_.fd, d.buffer.data() + base, size, address, s, watch);
                return d.buffer.data() + base;
            },
            [&](dataset &d, std::uint32_t k, const std::uint8_t *buffer, const object_slot &slot) {
                d.output_offsets[k + 1] = std::int64_t(slot.length);
                d.string_offsets[k] = std::uint64_t(buffer - d.buffer.data()) + slot.offset;
            });
    }

    /// After phase 3': the lengths summed up into the offsets.  Throws std::bad_alloc.
    void finish_offsets() {
        for (dataset &d : datasets_) running_sums(d);
    }

    /// Phase 4, share t (after phase 3' only): copies strings [t n / T,
    /// (t + 1) n / T) of every dataset to their offsets.  No reads, no polls.
    void copy_share(unsigned t) {
        const unsigned T = plan_.num_threads;
        for (dataset &d : datasets_) {
            const std::int64_t *offsets = d.output_offsets;
            const std::uint64_t first = equal_split(t, d.num_strings, T), last = equal_split(t + 1, d.num_strings, T);
            for (std::uint64_t k = first; k < last; ++k)
                copy_string(d.output_data + offsets[k], d.buffer.data() + d.string_offsets[k],
                            std::uint64_t(offsets[k + 1] - offsets[k]));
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

private:
    /// State of a running thread (not of a share), one cache line apart.
    struct alignas(64) thread_state {
        std::uint32_t max_object_index = 0;   // phase 1: the largest index (at most 65,535) decoded
        std::uint64_t stamp = 0;              // phase 3: collections parsed so far
        bool lengths_wrong = false;           // phase 3: some recorded length differs from the heap's
        damaged_string damage;                // phase 3: the earliest damaged string
        scratch_vector<std::uint8_t> buffer;  // phase 3: the collection being resolved
    };

    /// Decodes references [first, last) of dataset d, its slice `slice`, on
    /// thread w: object indices, runs, and the running sums of the recorded
    /// lengths from the slice's start (at entries first + 1 to last of the offsets).
    void decode(dataset &d, std::uint64_t first, std::uint64_t last, unsigned slice, unsigned w) {
        std::uint32_t max_index = threads_[w].max_object_index;
        std::vector<string_run> &runs = d.runs[slice];
        const std::uint8_t *raw = d.references;
        std::uint32_t *indices = d.object_indices.data();
        std::int64_t *offsets = d.output_offsets;
        std::uint64_t sum = 0;  // at most 2^32 lengths below 2^32: no overflow
        for (std::uint64_t k = first; k < last; ++k) {
            const string_reference ref = decode_reference(raw + k * ref_size_, plan_.offset_size);
            indices[k] = ref.index;
            sum += ref.length;
            offsets[k + 1] = std::int64_t(sum);
            if (ref.index <= max_heap_object_index && ref.index > max_index) max_index = ref.index;
            add_to_runs(runs, ref.address, std::uint32_t(k));
        }
        threads_[w].max_object_index = max_index;
        d.slice_sums[slice] = sum;
    }

    /// Turns entries 1 to n of d's offsets (lengths) into running sums.
    static void running_sums(dataset &d) {
        std::int64_t *offsets = d.output_offsets;
        std::uint64_t sum = 0;
        for (std::uint64_t k = 1; k <= d.num_strings; ++k) {
            if (__builtin_add_overflow(sum, std::uint64_t(offsets[k]), &sum) ||
                sum > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                throw std::bad_alloc();
            offsets[k] = std::int64_t(sum);
        }
    }

    /// The loop of phases 3 and 3' for share t on thread w: for each dataset,
    /// for each collection of t's run, `read(d, j, address, size)` fetches it
    /// and returns its bytes; it is parsed into w's row and `resolve(d, k, bytes,
    /// slot)` is called for every string k of its group whose object it
    /// holds; other strings are noted as damaged.  Null references are empty
    /// strings: `resolve` is not called for them, and a recorded length other
    /// than 0 means the recorded lengths cannot be used.
    template <class Watch, class Read, class Resolve>
    void for_each_collection(unsigned t, unsigned w, read_status &status, Watch &watch, Read &&read,
                             Resolve &&resolve) {
        const unsigned T = plan_.num_threads;
        thread_state &ts = threads_[w];
        object_slot *row = slots_.data() + std::size_t(w) * stride_;
        for (std::size_t v = 0; v < datasets_.size(); ++v) {
            dataset &d = datasets_[v];
            const std::uint64_t c = d.groups.num_groups();
            for (std::uint64_t j = equal_split(t, c, T); j < equal_split(t + 1, c, T); ++j) {
                const std::uint64_t address = d.groups.unique[j];
                if (address == 0) {
                    d.groups.for_each_string(j, [&](std::uint32_t k) {
                        if (d.output_offsets[k + 1] != d.output_offsets[k]) ts.lengths_wrong = true;
                    });
                    continue;
                }
                const std::uint64_t size = d.collection_sizes[j];
                const std::uint8_t *bytes = nullptr;
                const piece_outcome r = piece(status, watch, d.first_collection + j,
                                              [&](read_status &s) { bytes = read(d, j, address, size, s); });
                if (r == piece_outcome::stop) return;
                if (r == piece_outcome::skipped) continue;
                const std::uint64_t stamp = ++ts.stamp;
                parse_collection(bytes, 0, size, plan_.length_size, max_object_index_, row, stamp);
                d.groups.for_each_string(j, [&](std::uint32_t k) {
                    const std::uint32_t index = d.object_indices[k];
                    if (index <= max_object_index_ && row[index].stamp == stamp)
                        resolve(d, k, bytes, row[index]);
                    else
                        ts.damage.note(v, k, address, index);
                });
            }
            if (watch.interrupted() || (!ordered_ && status.failed())) return;
        }
    }

    enum class piece_outcome { done, skipped, stop };

    /// One read of a phase, piece number `number`: `read(s)` reads into `s`.
    /// In plan order (order_failures), into a status of its own, its failure
    /// recorded by number and the piece skipped when a piece before it
    /// failed; otherwise into the phase's status, every failure stopping the
    /// share.
    template <class Watch, class Read>
    piece_outcome piece(read_status &status, Watch &watch, std::uint64_t number, Read &&read) {
        if (!ordered_) {
            read(status);
            return watch.interrupted() || status.failed() ? piece_outcome::stop : piece_outcome::done;
        }
        if (watch.interrupted()) return piece_outcome::stop;
        if (!status.before_failures(number)) return piece_outcome::skipped;
        read_status own;
        read(own);
        if (watch.interrupted()) return piece_outcome::stop;
        if (!own.failed()) return piece_outcome::done;
        status.fail_at(number, own.code());
        return piece_outcome::skipped;
    }

    const read_plan &plan_;
    const unsigned ref_size_;
    bool ordered_ = false;
    std::vector<dataset> datasets_;
    std::vector<std::uint32_t> small_, large_;
    std::uint64_t file_size_ = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t max_object_index_ = 0;
    bool recorded_lengths_usable_ = true;
    std::uint64_t stride_ = 1;
    std::vector<object_slot> slots_;     // a row of stride_ columns per running thread
    std::vector<thread_state> threads_;  // per running thread
};

}  // namespace pelma::hdf5
