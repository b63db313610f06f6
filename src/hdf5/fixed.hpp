/// Fixed-size data: large contiguous datasets, which every thread helps to
/// read, and chunks, which the plan has already dealt out to threads.  Bytes
/// land exactly as stored; nothing is converted.
#pragma once

#include <cstdint>

#include "../frame/partition.hpp"
#include "plan.hpp"
#include "pread.hpp"

namespace pelma::hdf5 {

/// True while thread work of a phase may go on: no interrupt and no failure
/// recorded by any thread.
template <class Watch>
bool keep_reading(const read_status &status, const Watch &watch) {
    return !watch.interrupted() && !status.failed();
}

/// Thread `t`'s part of the large datasets: bytes [t n / T, (t + 1) n / T) of
/// each dataset of n bytes, dataset after dataset, so all T threads read every
/// dataset together and their ranges tile it exactly.  Writes only those byte
/// ranges of the destinations.  Returns false when the thread must stop
/// (interrupt or failure).
template <class Watch>
bool read_large_fixed_share(const read_plan &plan, unsigned t, read_status &status, Watch &watch) {
    const std::uint64_t T = plan.num_threads;
    for (const fixed_target &d : plan.large_fixed) {
        const std::uint64_t start = equal_split(t, d.byte_count, T);
        const std::uint64_t end = equal_split(t + 1, d.byte_count, T);
        if (start < end) pread_all(plan.fd, d.destination + start, end - start, d.file_offset + start, status, watch);
        if (!keep_reading(status, watch)) return false;
    }
    return true;
}

/// Thread `t`'s chunks: indices chunk_thread_boundaries[t] up to, not
/// including, chunk_thread_boundaries[t + 1], in increasing order, each read
/// whole to its destination address.  Returns false when the thread must stop.
template <class Watch>
bool read_chunk_share(const read_plan &plan, unsigned t, read_status &status, Watch &watch) {
    if (plan.chunk_thread_boundaries.empty()) return true;
    for (std::uint64_t j = plan.chunk_thread_boundaries[t]; j < plan.chunk_thread_boundaries[t + 1]; ++j) {
        pread_all(plan.fd, reinterpret_cast<void *>(std::uintptr_t(plan.chunk_destinations[j])),
                  plan.chunk_byte_sizes[j], plan.chunk_file_offsets[j], status, watch);
        if (!keep_reading(status, watch)) return false;
    }
    return true;
}

}  // namespace pelma::hdf5
