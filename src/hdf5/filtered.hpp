/// Compressed (filtered) chunks: each read whole with the positioned-read
/// loop, its filter pipeline undone into a per-thread buffer of one chunk,
/// then its part inside the result copied into place.  Pure C++: the host
/// runs the shares on a team, turns the shared outcome and the first damaged
/// chunk into its own errors, and supplies the destinations.
///
///   per dataset   the pipeline (filters in the order they were applied, with
///                 their client values), chunk and result shapes, the first
///                 result row's coordinate, the destination
///   per chunk     its dataset, coordinates, file offset, stored size, filter mask
///   share t       the next chunk not yet taken by any share, until none is
///                 left (chunks cost different times to decode: stored sizes
///                 and filters differ, so fixed runs would leave a thread idle):
///                   read the stored bytes
///                   undo the filters last-applied first, skipping those whose
///                   mask bit is set; the result must be one chunk exactly
///                   copy the part inside the result (edge chunks clipped);
///                   a chunk that lands whole as one run of the result (most
///                   chunks of rows) has its last filter decode into place
///
/// Decoding never writes or allocates past a chunk's declared size (plus 4
/// bytes per checksum stage), however the stored bytes claim to expand.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../frame/memory.hpp"
#include "../frame/numbers.hpp"
#include "filters.hpp"
#include "pread.hpp"

namespace pelma::hdf5 {

/// Chunks declared larger than this are left to h5py: every thread keeps a
/// few buffers of one chunk.
inline constexpr std::uint64_t max_filtered_chunk_bytes = std::uint64_t{64} << 20;
/// A chunk stored in more bytes than twice its declared size plus this is
/// damaged: no filter grows data that much.
inline constexpr std::uint64_t stored_slack_bytes = std::uint64_t{64} << 10;
inline constexpr unsigned max_filtered_rank = 32;
/// The filter mask has one bit per filter.
inline constexpr unsigned max_pipeline_filters = 32;

struct filter_step {
    std::uint64_t id;
    const std::uint64_t *values;  // client values, `count` of them
    std::uint64_t count;
};

struct filtered_dataset {
    std::uint8_t *destination = nullptr;
    std::uint64_t destination_bytes = 0;
    std::uint64_t itemsize = 0;
    std::uint64_t row_start = 0;  // dataset row of the result's first row
    unsigned rank = 0;
    const std::uint64_t *chunk_dims = nullptr, *result_dims = nullptr;
    std::vector<filter_step> pipeline;  // in the order of application
    std::uint64_t chunk_bytes = 0;      // itemsize x chunk elements
    std::uint64_t capacity = 0;         // chunk_bytes + 4 per Fletcher-32 stage: the most any stage may hold
    std::vector<std::uint64_t> chunk_strides, result_strides;  // bytes per step along each axis
};

struct filtered_plan {
    int fd = -1;
    std::vector<filtered_dataset> datasets;
    std::span<const std::uint64_t> chunk_datasets, chunk_coordinates, chunk_file_offsets, chunk_stored_sizes,
        chunk_filter_masks;
    std::vector<std::uint64_t> coordinate_starts;  // where chunk j's coordinates begin
    std::uint64_t max_stored = 0, max_capacity = 0;
    unsigned num_threads = 1;

    std::size_t num_chunks() const { return chunk_datasets.size(); }
};

/// Reads dataset records from `words` ([bounds[d], bounds[d + 1]) for dataset
/// d): rank R, item size, first result row, R chunk extents, R result
/// extents, the filter count P, then per filter its id, its count n of client
/// values and the n values.  Why they cannot be used, or an empty text.
/// Destinations are set by the caller afterwards.
inline std::string parse_filtered_datasets(std::span<const std::uint64_t> bounds, std::span<const std::uint64_t> words,
                                           filtered_plan &plan) {
    if (bounds.empty()) return "dataset_bounds must have at least one entry";
    for (std::size_t d = 0; d + 1 < bounds.size(); ++d) {
        const std::string where = "dataset " + with_commas(d) + ": ";
        std::uint64_t at = bounds[d];
        const std::uint64_t end = bounds[d + 1];
        if (at > end || end > words.size())
            return where + "its record [" + with_commas(at) + ", " + with_commas(end) +
                   ") does not lie within dataset_words (" + with_commas(words.size()) + " entries)";
        auto take = [&](std::uint64_t n) -> const std::uint64_t * {
            if (end - at < n) return nullptr;
            const std::uint64_t *p = words.data() + at;
            at += n;
            return p;
        };
        filtered_dataset ds;
        const std::uint64_t *head = take(3);
        if (!head) return where + "its record is too short";
        if (head[0] < 1 || head[0] > max_filtered_rank)
            return where + "rank " + with_commas(head[0]) + " is not between 1 and 32";
        if (head[1] < 1 || head[1] > max_filtered_chunk_bytes)
            return where + "item size " + with_commas(head[1]) + " is not usable";
        ds.rank = unsigned(head[0]);
        ds.itemsize = head[1];
        ds.row_start = head[2];
        ds.chunk_dims = take(ds.rank);
        ds.result_dims = ds.chunk_dims ? take(ds.rank) : nullptr;
        const std::uint64_t *count = ds.result_dims ? take(1) : nullptr;
        if (!count) return where + "its record is too short";
        if (*count > max_pipeline_filters) return where + "more than 32 filters";
        ds.chunk_bytes = ds.itemsize;
        unsigned __int128 result_bytes = ds.itemsize;
        ds.chunk_strides.assign(ds.rank, 0);
        ds.result_strides.assign(ds.rank, 0);
        for (unsigned i = ds.rank; i-- > 0;) {
            if (ds.chunk_dims[i] == 0) return where + "a chunk extent is 0";
            ds.chunk_strides[i] = ds.chunk_bytes;
            ds.result_strides[i] = std::uint64_t(result_bytes);
            if (ds.chunk_dims[i] > max_filtered_chunk_bytes ||
                (unsigned __int128)ds.chunk_bytes * ds.chunk_dims[i] > max_filtered_chunk_bytes)
                return where + "its chunks are larger than " + with_commas(max_filtered_chunk_bytes) + " bytes";
            ds.chunk_bytes *= ds.chunk_dims[i];
            result_bytes *= ds.result_dims[i];
            if (result_bytes >> 63) return where + "its result is too large";
        }
        ds.destination_bytes = std::uint64_t(result_bytes);
        ds.capacity = ds.chunk_bytes;
        for (std::uint64_t k = 0; k < *count; ++k) {
            const std::uint64_t *step = take(2);
            const std::uint64_t *values = step ? take(step[1]) : nullptr;
            if (!values) return where + "its record is too short";
            if (!filter_built_in(step[0]))
                return where + "filter " + with_commas(step[0]) + " cannot be decoded by this build";
            if (step[0] == filter_fletcher32) ds.capacity += 4;
            ds.pipeline.push_back({step[0], values, step[1]});
        }
        if (at != end) return where + "its record has " + with_commas(end - at) + " words too many";
        plan.max_capacity = std::max(plan.max_capacity, ds.capacity);
        plan.datasets.push_back(std::move(ds));
    }
    return {};
}

/// Chunks write disjoint parts of their results: every chunk's coordinates
/// lie on its dataset's grid of chunks, and no two chunks of one dataset
/// have the same coordinates.  Why not, or an empty text.
inline std::string check_chunk_boxes(const filtered_plan &plan) {
    const std::size_t n = plan.num_chunks();
    auto coords = [&](std::size_t j) { return plan.chunk_coordinates.data() + plan.coordinate_starts[j]; };
    for (std::size_t j = 0; j < n; ++j) {
        const filtered_dataset &ds = plan.datasets[plan.chunk_datasets[j]];
        for (unsigned i = 0; i < ds.rank; ++i)
            if (coords(j)[i] % ds.chunk_dims[i] != 0)
                return "chunk " + with_commas(j) + " is not on the grid of chunks of dataset " +
                       with_commas(plan.chunk_datasets[j]);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t j = 0; j < n; ++j) order[j] = j;
    auto before = [&](std::size_t a, std::size_t b) {
        const std::uint64_t da = plan.chunk_datasets[a], db = plan.chunk_datasets[b];
        if (da != db) return da < db;
        const unsigned R = plan.datasets[da].rank;
        return std::lexicographical_compare(coords(a), coords(a) + R, coords(b), coords(b) + R);
    };
    std::sort(order.begin(), order.end(), before);
    for (std::size_t k = 1; k < n; ++k)
        if (!before(order[k - 1], order[k])) {
            const std::size_t a = std::min(order[k - 1], order[k]), b = std::max(order[k - 1], order[k]);
            return "chunks " + with_commas(a) + " and " + with_commas(b) + " are the same chunk of dataset " +
                   with_commas(plan.chunk_datasets[a]);
        }
    return {};
}

/// Checks the chunk arrays against the datasets and sets the coordinate
/// starts and the largest stored size; lowers plan.num_threads to the
/// number of chunks.  Why they cannot be read, or an empty text.
inline std::string check_filtered_chunks(filtered_plan &plan) {
    const std::size_t n = plan.num_chunks();
    if (plan.chunk_file_offsets.size() != n || plan.chunk_stored_sizes.size() != n ||
        plan.chunk_filter_masks.size() != n)
        return "chunk_datasets, chunk_file_offsets, chunk_stored_sizes and chunk_filter_masks must have as many "
               "entries, but have " +
               with_commas(n) + ", " + with_commas(plan.chunk_file_offsets.size()) + ", " +
               with_commas(plan.chunk_stored_sizes.size()) + " and " + with_commas(plan.chunk_filter_masks.size());
    plan.coordinate_starts.resize(n);
    std::uint64_t coordinates = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t d = plan.chunk_datasets[j];
        if (d >= plan.datasets.size())
            return "chunk " + with_commas(j) + " names dataset " + with_commas(d) + ", but there are " +
                   with_commas(plan.datasets.size());
        const filtered_dataset &ds = plan.datasets[d];
        plan.coordinate_starts[j] = coordinates;
        coordinates += ds.rank;
        if (coordinates > plan.chunk_coordinates.size())
            return "chunk_coordinates has " + with_commas(plan.chunk_coordinates.size()) +
                   " entries, too few for the chunks' ranks";
        const std::uint64_t stored = plan.chunk_stored_sizes[j];
        if (stored > 2 * ds.chunk_bytes + stored_slack_bytes)
            return "chunk " + with_commas(j) + " is stored in " + with_commas(stored) +
                   " bytes, more than any filter makes of a chunk of " + with_commas(ds.chunk_bytes) + " bytes";
        plan.max_stored = std::max(plan.max_stored, stored);
    }
    if (coordinates != plan.chunk_coordinates.size())
        return "chunk_coordinates has " + with_commas(plan.chunk_coordinates.size()) + " entries, but the chunks' " +
               "ranks add up to " + with_commas(coordinates);
    if (std::string problem = check_chunk_boxes(plan); !problem.empty()) return problem;
    plan.num_threads = unsigned(std::max<std::uint64_t>(1, std::min<std::uint64_t>(plan.num_threads, n)));
    return {};
}

/// The first chunk a share could not decode, and why.
struct chunk_failure {
    std::uint64_t chunk = UINT64_MAX;  // UINT64_MAX: none
    std::uint64_t filter = 0;          // the filter being undone; 0 when the decoded size is wrong
    decode_result result;              // the filter's outcome, or the decoded size
};

/// Reads and decodes the chunks of a checked plan on a team.
template <class Watch>
class filtered_reader {
public:
    /// At most `workers` threads run shares at once.
    filtered_reader(const filtered_plan &plan, Watch &watch, unsigned workers)
        : plan_(plan), watch_(watch), scratch_(workers), failures_(workers) {}

    read_status &status() { return status_; }

    /// The failure of the smallest chunk index over the team, or nullptr.
    const chunk_failure *first_failure() const {
        const chunk_failure *first = nullptr;
        for (const chunk_failure &f : failures_)
            if (f.chunk != UINT64_MAX && (!first || f.chunk < first->chunk)) first = &f;
        return first;
    }

    /// A share on thread w: takes chunks in order until none is left.
    /// Stops at an interrupt, a failed read or a chunk after a damaged one
    /// (of any share).  Throws std::bad_alloc for its buffers.
    void read_share(unsigned w) {
        for (std::uint64_t j; (j = next_.fetch_add(1, std::memory_order_relaxed)) < plan_.num_chunks();) {
            if (!keep_going(j)) return;
            if (!read_chunk(j, w, status_, failures_[w])) {
                if (!watch_.interrupted() && !status_.failed()) note_damaged(j);
                return;
            }
            watch_.poll();
        }
    }

    /// Chunk j on thread w: read into w's buffers, decoded, and its part
    /// inside the result put in place.  True when it is in place; false after
    /// an interrupt, a failed read (its code in `status`) or a chunk that
    /// cannot be decoded (noted in `failure` when it comes before the chunk
    /// noted there).  Throws std::bad_alloc for w's buffers.
    bool read_chunk(std::uint64_t j, unsigned w, read_status &status, chunk_failure &failure) {
        buffers &b = scratch(w);
        const std::uint64_t stored = plan_.chunk_stored_sizes[j];
        pread_all(plan_.fd, b.stored.get(), stored, plan_.chunk_file_offsets[j], status, watch_);
        if (watch_.interrupted() || status.failed()) return false;
        const filtered_dataset &ds = plan_.datasets[plan_.chunk_datasets[j]];
        const std::uint64_t *coords = plan_.chunk_coordinates.data() + plan_.coordinate_starts[j];
        std::uint8_t *run = whole_run(ds, coords);
        const std::uint8_t *chunk = decode(ds, plan_.chunk_filter_masks[j], stored, b, run, failure, j);
        if (!chunk) return false;
        if (chunk != run) place(ds, coords, chunk);
        return true;
    }

    /// The bytes of the result chunk j wrote once it is in place, when its
    /// dataset is one-dimensional (its rows inside the result: one run);
    /// none (a null address) for datasets of more dimensions.
    std::pair<const std::uint8_t *, std::uint64_t> written(std::uint64_t j) const {
        const filtered_dataset &ds = plan_.datasets[plan_.chunk_datasets[j]];
        if (ds.rank != 1) return {nullptr, 0};
        const std::uint64_t first = plan_.chunk_coordinates[plan_.coordinate_starts[j]];
        const unsigned __int128 lo = std::max(first, ds.row_start);
        const unsigned __int128 hi = std::min((unsigned __int128)first + ds.chunk_dims[0],
                                              (unsigned __int128)ds.row_start + ds.result_dims[0]);
        if (lo >= hi) return {nullptr, 0};
        return {ds.destination + std::uint64_t(lo - ds.row_start) * ds.itemsize, std::uint64_t(hi - lo) * ds.itemsize};
    }

private:
    struct buffers {
        std::unique_ptr<std::uint8_t[], void (*)(void *)> stored{nullptr, scratch_free};
        std::unique_ptr<std::uint8_t[], void (*)(void *)> stages[2] = {{nullptr, scratch_free},
                                                                       {nullptr, scratch_free}};
        decoder_state state;
    };

    buffers &scratch(unsigned w) {
        std::unique_ptr<buffers> &b = scratch_[w];
        if (!b) {
            auto made = std::make_unique<buffers>();
            made->stored.reset(static_cast<std::uint8_t *>(scratch_allocate(plan_.max_stored)));
            for (auto &stage : made->stages)
                stage.reset(static_cast<std::uint8_t *>(scratch_allocate(plan_.max_capacity)));
            b = std::move(made);
        }
        return *b;
    }

    /// Chunks after a damaged one are left, those before it are still
    /// decoded: the chunk reported is the first damaged one at any team size.
    bool keep_going(std::uint64_t j) const {
        return !watch_.interrupted() && !status_.failed() && j < first_damaged_.load(std::memory_order_relaxed);
    }

    void note_damaged(std::uint64_t j) {
        std::uint64_t first = first_damaged_.load(std::memory_order_relaxed);
        while (j < first && !first_damaged_.compare_exchange_weak(first, j, std::memory_order_relaxed)) {
        }
    }

    /// Where the chunk at `coords` lands in the result when it lands whole as
    /// one run of its bytes (inside the result's rows, spanning every later
    /// axis), so its last filter can decode straight into place; nullptr
    /// otherwise, and for pipelines with a checksum stage, whose decoders may
    /// hold 4 bytes more than the chunk.
    static std::uint8_t *whole_run(const filtered_dataset &ds, const std::uint64_t *coords) {
        if (ds.capacity != ds.chunk_bytes || coords[0] < ds.row_start) return nullptr;
        const std::uint64_t row = coords[0] - ds.row_start;
        if (row >= ds.result_dims[0] || ds.chunk_dims[0] > ds.result_dims[0] - row) return nullptr;
        for (unsigned i = 1; i < ds.rank; ++i)
            if (coords[i] != 0 || ds.chunk_dims[i] != ds.result_dims[i]) return nullptr;
        return ds.destination + row * ds.result_strides[0];
    }

    /// The decoded chunk (in one of b's buffers, or at `run` when given and
    /// the last filter to undo decodes into it), or nullptr after noting the
    /// failure of chunk j in `failure` when it comes before the one noted.
    static const std::uint8_t *decode(const filtered_dataset &ds, std::uint64_t mask, std::uint64_t size, buffers &b,
                                      std::uint8_t *run, chunk_failure &failure, std::uint64_t j) {
        std::uint8_t *current = b.stored.get();
        unsigned next = 0;
        std::size_t last = 0;  // the last filter undone: the first applied whose mask bit is clear
        while (last < ds.pipeline.size() && (mask >> last & 1)) ++last;
        for (std::size_t k = ds.pipeline.size(); k-- > 0;) {
            if (mask >> k & 1) continue;
            const filter_step &step = ds.pipeline[k];
            decode_result r;
            if (step.id == filter_fletcher32) {
                r = undo_fletcher32(current, size);
            } else {
                std::uint8_t *out = k == last && run ? run : b.stages[next].get();
                r = b.state.undo(step.id, step.values, step.count, current, size, out, ds.capacity);
                current = out;
                next ^= 1;
            }
            if (r.status != decode_status::ok) return note(failure, {j, step.id, r}), nullptr;
            size = r.size;
        }
        if (size != ds.chunk_bytes) return note(failure, {j, 0, {decode_status::ok, size, nullptr}}), nullptr;
        return current;
    }

    static void note(chunk_failure &slot, const chunk_failure &f) {
        if (f.chunk < slot.chunk) slot = f;
    }

    /// Copies the part of a decoded chunk at `coords` that lies inside the
    /// result: along each axis the chunk's extent clipped to the result's
    /// rows (axis 0: from row_start) and extents.
    static void place(const filtered_dataset &ds, const std::uint64_t *coords, const std::uint8_t *chunk) {
        std::uint64_t count[max_filtered_rank], step[max_filtered_rank];
        std::uint64_t from = 0, to = 0;
        const unsigned R = ds.rank;
        for (unsigned i = 0; i < R; ++i) {
            const std::uint64_t origin = i == 0 ? ds.row_start : 0;
            const unsigned __int128 lo = std::max<unsigned __int128>(coords[i], origin);
            const unsigned __int128 hi = std::min<unsigned __int128>((unsigned __int128)coords[i] + ds.chunk_dims[i],
                                                                     (unsigned __int128)origin + ds.result_dims[i]);
            if (lo >= hi) return;
            count[i] = std::uint64_t(hi - lo);
            from += std::uint64_t(lo - coords[i]) * ds.chunk_strides[i];
            to += std::uint64_t(lo - origin) * ds.result_strides[i];
        }
        const std::uint64_t run = count[R - 1] * ds.itemsize;
        std::fill(step, step + R, 0);
        for (;;) {
            std::memcpy(ds.destination + to, chunk + from, run);
            unsigned i = R - 1;
            while (i-- > 0) {
                if (++step[i] < count[i]) {
                    from += ds.chunk_strides[i];
                    to += ds.result_strides[i];
                    break;
                }
                from -= (count[i] - 1) * ds.chunk_strides[i];
                to -= (count[i] - 1) * ds.result_strides[i];
                step[i] = 0;
            }
            if (i == unsigned(-1)) return;
        }
    }

    const filtered_plan &plan_;
    Watch &watch_;
    read_status status_;
    std::atomic<std::uint64_t> first_damaged_{UINT64_MAX};
    std::atomic<std::uint64_t> next_{0};  // the next chunk to take
    std::vector<std::unique_ptr<buffers>> scratch_;
    std::vector<chunk_failure> failures_;
};

}  // namespace pelma::hdf5
