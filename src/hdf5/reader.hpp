/// Executes a read plan in phases.  Pure C++: the host runs each phase's
/// shares on a team of plan.num_threads threads (share numbers t from 0 to
/// T - 1, every share run exactly once, by a thread numbered w below the
/// `workers` given to the reader, no two shares of one w at once), performs
/// the serial steps in between,
/// turns the shared outcome into its own errors after each reading phase and
/// stops at the first failed one, and supplies the output arrays.
///
///   phase 1      large fixed-size datasets, chunks, string references
///   serial       strings grouped by collection (strings.group)
///   phase 2      offsets from the recorded lengths; collection sizes
///   serial       tables (strings.size_tables); output bytes
///   phase 3      collections read and parsed, strings copied
///   serial       damaged strings reported
///   only when the recorded lengths cannot be used (strings.recorded_lengths_usable):
///   serial       buffers (strings.size_buffers)
///   phase 3'     collections read and parsed into buffers
///   serial       damaged strings reported; offsets (strings.finish_offsets);
///                output bytes
///   phase 4      string copy (no reads)
///
/// `Watch` supplies `bool poll()` (one non-blocking check for Ctrl-C, true
/// once interrupted) and `bool interrupted() const` (the flag alone).
#pragma once

#include "fixed.hpp"
#include "plan.hpp"
#include "pread.hpp"
#include "strings.hpp"

namespace pelma::hdf5 {

template <class Watch>
class plan_reader {
public:
    /// `plan` must have passed plan_problem; at most `workers` threads run
    /// its shares at once.  Throws std::bad_alloc.
    plan_reader(const read_plan &plan, Watch &watch, unsigned workers)
        : plan_(plan), watch_(watch), strings_(plan, workers) {}

    read_status &status() { return status_; }
    string_reader &strings() { return strings_; }

    /// Phase 1, share t on thread w: its part of every large dataset, its
    /// chunks, then its string references; a share stops at the first
    /// interrupt or failure.
    void read_phase1(unsigned t, unsigned w) {
        if (!read_large_fixed_share(plan_, t, status_, watch_)) return;
        if (!read_chunk_share(plan_, t, status_, watch_)) return;
        strings_.read_reference_share(t, w, status_, watch_);
    }
    void read_phase2(unsigned t) { strings_.read_size_share(t, status_, watch_); }
    void read_phase3(unsigned t, unsigned w) { strings_.read_collection_share(t, w, status_, watch_); }
    void read_phase3_into_buffers(unsigned t, unsigned w) {
        strings_.read_collection_share_into_buffers(t, w, status_, watch_);
    }
    void copy_phase4(unsigned t) { strings_.copy_share(t); }

private:
    const read_plan &plan_;
    Watch &watch_;
    read_status status_;
    string_reader strings_;
};

}  // namespace pelma::hdf5
