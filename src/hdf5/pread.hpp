/// Positioned reads of byte ranges: every byte the reader takes from the file
/// goes through pread_all, on any number of threads at once.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace pelma::hdf5 {

/// The largest single pread request.  A reading thread polls for Ctrl-C after
/// every successful request, so this bounds how much it reads between polls
/// (a few milliseconds from the page cache).
inline constexpr std::uint64_t max_request = std::uint64_t{32} << 20;

/// EAGAIN (a descriptor that would block) is retried at most this many times
/// per range, sleeping 2 ms, 3 ms, ..., 51 ms: about 1.3 s in all.
inline constexpr unsigned eagain_retries = 50;
inline constexpr unsigned eagain_first_sleep_us = 2000;
inline constexpr unsigned eagain_sleep_step_us = 1000;

/// EIO (often a transient device or network file system fault) is retried at
/// most this many times per range, sleeping 20, 40, ..., 640 ms: 1.26 s in all.
inline constexpr unsigned eio_retries = 6;
inline constexpr unsigned eio_base_sleep_ms = 10;

/// Error code of a read that met the end of the file before its range was complete.
inline constexpr int error_eof = -1;

/// What the threads of one call share about its reads: the last failure
/// (0: none, error_eof, or an errno value), stored atomically, never cleared;
/// and, for reads made as numbered pieces (fail_at), the failure of the
/// piece with the smallest number, which code() then gives.
struct read_status {
    std::atomic<int> error{0};
    // (piece number << 16) | the code's low 16 bits (0xFFFF: end of file), the smallest stored.
    std::atomic<std::uint64_t> first{UINT64_MAX};

    void fail(int code) noexcept { error.store(code, std::memory_order_seq_cst); }
    bool failed() const noexcept { return error.load(std::memory_order_relaxed) != 0; }
    int code() const noexcept {
        const std::uint64_t f = first.load(std::memory_order_seq_cst);
        if (f == UINT64_MAX) return error.load(std::memory_order_seq_cst);
        return (f & 0xFFFF) == 0xFFFF ? error_eof : int(f & 0xFFFF);
    }

    /// Piece `piece` (below 2^48) failed with `code` (an errno value below
    /// 65,535, or error_eof).
    void fail_at(std::uint64_t piece, int code) noexcept {
        const std::uint64_t packed = (piece << 16) | (code == error_eof ? 0xFFFF : std::uint64_t(code) & 0xFFFF);
        for (std::uint64_t f = first.load(std::memory_order_relaxed);
             packed < f && !first.compare_exchange_weak(f, packed, std::memory_order_seq_cst);) {
        }
        fail(code);
    }
    /// Whether piece `piece` comes before every failed piece.
    bool before_failures(std::uint64_t piece) const noexcept {
        return piece < (first.load(std::memory_order_relaxed) >> 16);
    }
};

/// Copies bytes [offset, offset + count) of file `fd` to `dest`.
///
/// Ends in one of three ways: the range is complete; a failure code is stored
/// in `status` (end of file, an exhausted retry budget or any other errno);
/// or, after a successful request, `watch.poll()` reports Ctrl-C (the range
/// may then be incomplete).  EINTR is retried at once and without limit;
/// EAGAIN and EIO by the schedules above, with budgets for the whole range.
/// Never reads `status`: a read under way goes on when another thread fails.
/// `Watch` needs `bool poll()`: one non-blocking check for a pending signal,
/// true once the call has been interrupted.  Cost: one pread and one poll per
/// 32 MiB; no allocation.
template <class Watch>
void pread_all(int fd, void *dest, std::uint64_t count, std::uint64_t offset, read_status &status, Watch &watch) {
    char *out = static_cast<char *>(dest);
    std::uint64_t done = 0;
    unsigned eagain = 0, eio = 0;
    while (done < count) {
        const std::size_t request = std::size_t(std::min(count - done, max_request));
        const ssize_t n = pread(fd, out + done, request, off_t(offset + done));
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (code == EAGAIN) {
                if (eagain + 1 > eagain_retries) return status.fail(code);
                usleep(eagain_first_sleep_us + eagain_sleep_step_us * eagain);
                ++eagain;
                continue;
            }
            if (code == EIO) {
                if (++eio > eio_retries) return status.fail(code);
                usleep(useconds_t(eio_base_sleep_ms * (1u << eio) * 1000u));
                continue;
            }
            return status.fail(code);
        }
        if (n == 0) return status.fail(error_eof);
        if (watch.poll()) return;
        done += std::uint64_t(n);
    }
}

}  // namespace pelma::hdf5
