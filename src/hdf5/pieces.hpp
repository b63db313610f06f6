/// The bytes of one whole read, as pieces claimed by a team: every byte
/// range the plan names (large contiguous datasets and uncompressed chunks,
/// each cut into pieces of at most piece_bytes) and every compressed chunk
/// (read, decoded and put in place), numbered in plan order:
///
///   pieces 0 ...          ranges: large datasets, then uncompressed chunks,
///                         each range's pieces in file order
///   pieces R ...          compressed chunks, in the order of their plan
///
///   share (any t, thread w): claims the next piece no share has taken, until
///   none is left or an interrupt is seen; a piece after the first failed
///   one (in plan order) is not started, one before it always is; a piece
///   read scans what it wrote of the scanned ranges (extremes.hpp) while it
///   is still in the thread's cache.
///
/// So the failure reported (a failed read or a chunk that cannot be
/// decoded) is that of the first failing piece in plan order whatever the
/// team size and the timing: every piece before it was read, and succeeded.
/// The string phases that follow (strings.hpp) run on the same team.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "extremes.hpp"
#include "filtered.hpp"
#include "plan.hpp"
#include "pread.hpp"

namespace pelma::hdf5 {

/// The most one claimed piece of a byte range reads: small enough that a
/// large dataset is shared by every thread, large enough that claiming
/// costs nothing beside the read.
inline constexpr std::uint64_t piece_bytes = std::uint64_t{8} << 20;

/// A piece whose bytes are scanned (extremes.hpp) is read in blocks of this
/// many bytes, each scanned while it is still in the thread's cache.
inline constexpr std::uint64_t scan_block_bytes = std::uint64_t{512} << 10;

/// The first failing piece of a read, if any.
struct piece_failure {
    std::uint64_t piece = UINT64_MAX;  // UINT64_MAX: none
    int code = 0;                      // a failed read's code (error_eof or errno); 0: a damaged chunk
    chunk_failure damaged;             // the chunk that cannot be decoded, when code is 0
};

template <class Watch>
class piece_reader {
public:
    /// `ranges` are the plan's byte ranges in plan order; `filtered` reads the
    /// compressed chunks of `chunks` (its checked plan), or is null when there
    /// are none.  At most `workers` threads run shares at once.  `scanner`,
    /// when given, scans the items each piece writes into its ranges (which
    /// must have passed scanned_problem for these pieces).
    piece_reader(std::vector<fixed_target> ranges, filtered_reader<Watch> *filtered, std::uint64_t chunks, int fd,
                 Watch &watch, unsigned workers, extremes_scanner *scanner = nullptr)
        : ranges_(std::move(ranges)), filtered_(filtered), chunks_(filtered ? chunks : 0), fd_(fd), watch_(watch),
          scanner_(scanner && !scanner->empty() ? scanner : nullptr), failures_(workers) {
        starts_.reserve(ranges_.size() + 1);
        std::uint64_t pieces = 0;
        for (const fixed_target &r : ranges_) {
            starts_.push_back(pieces);
            pieces += (r.byte_count + piece_bytes - 1) / piece_bytes;
        }
        starts_.push_back(pieces);
        range_pieces_ = pieces;
    }

    std::uint64_t num_pieces() const { return range_pieces_ + chunks_; }

    /// A share on thread w: claims pieces in plan order until none is left.
    /// Throws std::bad_alloc (buffers of compressed chunks).
    void read_share(unsigned w) {
        for (std::uint64_t p; (p = next_.fetch_add(1, std::memory_order_relaxed)) < num_pieces();) {
            if (watch_.interrupted() || p > first_failed_.load(std::memory_order_relaxed)) return;
            read_status status;
            piece_failure &mine = failures_[w];
            bool done;
            if (p < range_pieces_) {
                done = read_range_piece(p, w, status);
            } else {
                done = filtered_->read_chunk(p - range_pieces_, w, status, mine.damaged);
                if (done && scanner_) {
                    const auto [at, bytes] = filtered_->written(p - range_pieces_);
                    if (at) scanner_->scan(w, at, bytes);
                }
                watch_.poll();
            }
            if (done || watch_.interrupted()) continue;
            if (p < mine.piece) mine.piece = p, mine.code = status.code();
            for (std::uint64_t first = first_failed_.load(std::memory_order_relaxed);
                 p < first && !first_failed_.compare_exchange_weak(first, p, std::memory_order_relaxed);) {
            }
        }
    }

    /// The first failing piece over the team, or nullptr when every piece was
    /// read (or the read was interrupted).
    const piece_failure *first_failure() const {
        const piece_failure *first = nullptr;
        for (const piece_failure &f : failures_)
            if (f.piece != UINT64_MAX && (!first || f.piece < first->piece)) first = &f;
        return first;
    }

private:
    /// Piece p of the byte ranges: its range is the last whose first piece
    /// is at most p.
    bool read_range_piece(std::uint64_t p, unsigned w, read_status &status) {
        const std::size_t r = std::size_t(std::upper_bound(starts_.begin(), starts_.end(), p) - starts_.begin()) - 1;
        const fixed_target &range = ranges_[r];
        const std::uint64_t begin = (p - starts_[r]) * piece_bytes;
        const std::uint64_t count = std::min(piece_bytes, range.byte_count - begin);
        // A piece whose bytes are scanned is read in blocks that stay in the
        // thread's cache until they are scanned.
        const bool scanned = scanner_ && scanner_->meets(range.destination + begin, count);
        const std::uint64_t block = scanned ? scan_block_bytes : count;
        for (std::uint64_t at = begin; at < begin + count; at += block) {
            const std::uint64_t n = std::min(block, begin + count - at);
            pread_all(fd_, range.destination + at, n, range.file_offset + at, status, watch_);
            if (status.failed() || watch_.interrupted()) return false;
            if (scanned) scanner_->scan(w, range.destination + at, n);
        }
        return true;
    }

    std::vector<fixed_target> ranges_;
    std::vector<std::uint64_t> starts_;  // the first piece of each range, then the number of range pieces
    std::uint64_t range_pieces_ = 0;
    filtered_reader<Watch> *filtered_;
    std::uint64_t chunks_;
    int fd_;
    Watch &watch_;
    extremes_scanner *scanner_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> first_failed_{UINT64_MAX};
    std::vector<piece_failure> failures_;  // per running thread: its first failing piece
};

}  // namespace pelma::hdf5
