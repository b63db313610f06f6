/// A team that stands for a whole driver call: one parallel region, opened
/// once, runs the driver on the calling thread while the other threads wait
/// for its steps.  A driver written for `kernel_team` (`team(parts, share)`,
/// `team.workers(T)`) runs on it unchanged.
///
/// A step posts its parts; every thread of the region, the driver's included,
/// claims parts one at a time (an atomic ticket) until none is left, and the
/// step ends when its last part is done, not when every thread has arrived: a
/// thread the system has descheduled misses steps instead of holding them up.
/// A step of one part runs on the driver's thread without waking anyone.
/// Waiting threads spin briefly with a pause instruction, then sleep on a
/// futex (std::atomic::wait), so on a busy machine an idle thread gives its
/// core back.  Which thread ran which part changes nothing a caller sees:
/// per-thread scratch is indexed by the running thread `w`, outputs by the
/// part `t`.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <thread>
#include <type_traits>

#include "team.hpp"

namespace pelma {

namespace detail {

/// How long a thread with nothing to do spins before it sleeps: the driver's
/// own work between two steps (a few lists joined, a prefix sum) is shorter,
/// so a standing team's threads mostly meet the next step awake.
inline constexpr std::chrono::microseconds spin_before_sleep{100};

inline void cpu_relax() noexcept { __builtin_ia32_pause(); }

/// Spins until `ready()` holds or the spin time is over; true when it holds.
template <class Ready>
bool spin_until(Ready &&ready) {
    const auto until = std::chrono::steady_clock::now() + spin_before_sleep;
    for (;;) {
        for (unsigned i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

/// The board the driver posts steps on and the threads of the region claim
/// parts from.
class step_board {
public:
    using call_fn = void (*)(void *share, unsigned t, unsigned w, worker_errors &errors);

    /// `pool`: the count of steps posted on every board of the region, which
    /// threads serving several boards wait on (null: this board alone).
    step_board(worker_errors &errors, std::atomic<std::uint32_t> *pool = nullptr) : errors_(errors), pool_(pool) {}

    /// The worker number the driver's own parts run with.
    void set_driver(unsigned w) { driver_w_ = w; }

    /// Driver: runs parts [0, parts) of `share` on every thread of the region
    /// and returns once all are done.
    void run(unsigned parts, call_fn call, void *share) {
        const std::uint64_t e = ++epoch_;
        tag_.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        call_.store(call, std::memory_order_relaxed);
        share_.store(share, std::memory_order_relaxed);
        parts_.store(parts, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        tag_.store(e, std::memory_order_release);
        ticket_.store(e << 32, std::memory_order_release);
        posted_.store(static_cast<std::uint32_t>(e), std::memory_order_seq_cst);
        posted_.notify_all();
        if (pool_) {
            pool_->fetch_add(1, std::memory_order_seq_cst);
            pool_->notify_all();
        }
        claim(e, parts, call, share, driver_w_);
        if (!spin_until([&] { return done_.load(std::memory_order_acquire) == parts; }))
            for (unsigned d; (d = done_.load(std::memory_order_acquire)) != parts;) done_.wait(d);
    }

    /// Driver: lets the other threads leave the region.
    void close() {
        quit_.store(true, std::memory_order_relaxed);
        run_nothing();
    }

    /// Every thread but the driver's: claims the parts of each step posted
    /// until the driver closes the board.
    void serve(unsigned w) {
        std::uint32_t seen = 0;
        for (;;) {
            auto posted = [&] { return posted_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(posted))
                for (std::uint32_t p; (p = posted_.load(std::memory_order_acquire)) == seen;) posted_.wait(p);
            // The step on the board (a consistent copy: the driver rewrites
            // the board only once every part of its step is done).
            std::uint64_t e;
            call_fn call;
            void *share;
            unsigned parts;
            for (;;) {
                e = tag_.load(std::memory_order_acquire);
                call = call_.load(std::memory_order_relaxed);
                share = share_.load(std::memory_order_relaxed);
                parts = parts_.load(std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_acquire);
                if (e != 0 && tag_.load(std::memory_order_relaxed) == e) break;
                cpu_relax();
            }
            if (quit_.load(std::memory_order_relaxed)) return;
            seen = static_cast<std::uint32_t>(e);
            claim(e, parts, call, share, w);
        }
    }

    /// A thread serving several boards: claims parts of the step on the board
    /// if it has some left; true when it ran one.  False as well while the
    /// driver rewrites the board (the pool's count moves on once it is done).
    bool try_serve(unsigned w) {
        const std::uint64_t e = tag_.load(std::memory_order_acquire);
        const call_fn call = call_.load(std::memory_order_relaxed);
        void *const share = share_.load(std::memory_order_relaxed);
        const unsigned parts = parts_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (e == 0 || tag_.load(std::memory_order_relaxed) != e || quit_.load(std::memory_order_relaxed)) return false;
        return claim(e, parts, call, share, w);
    }

    /// True once the driver closed the board.
    bool closed() const { return quit_.load(std::memory_order_acquire); }

private:
    /// Runs parts of step e while the ticket has some left (true when it ran
    /// one); the thread that finishes the step's last part wakes the driver.
    bool claim(std::uint64_t e, unsigned parts, call_fn call, void *share, unsigned w) {
        std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
        bool ran = false;
        for (;;) {
            if ((ticket >> 32) != (e & 0xFFFFFFFFu) || static_cast<std::uint32_t>(ticket) >= parts) return ran;
            if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                continue;
            call(share, static_cast<std::uint32_t>(ticket), w, errors_);
            ran = true;
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) done_.notify_one();
            ticket = ticket_.load(std::memory_order_acquire);
        }
    }

    void run_nothing() {
        run(0, [](void *, unsigned, unsigned, worker_errors &) {}, nullptr);
    }

    worker_errors &errors_;
    std::atomic<std::uint32_t> *pool_;
    unsigned driver_w_ = 0;
    std::uint64_t epoch_ = 0;  // the driver's count of steps posted
    alignas(64) std::atomic<std::uint64_t> ticket_{0};  // (epoch mod 2^32) << 32 | next part
    alignas(64) std::atomic<std::uint32_t> done_{0};    // parts of the step done
    alignas(64) std::atomic<std::uint64_t> tag_{0};     // epoch of the step on the board, 0 while rewritten
    std::atomic<call_fn> call_{nullptr};
    std::atomic<void *> share_{nullptr};
    std::atomic<unsigned> parts_{0};
    std::atomic<bool> quit_{false};
    alignas(64) std::atomic<std::uint32_t> posted_{0};  // epoch mod 2^32, waited on
};

/// A part of a share: share(t), share(t, errors) or share(t, w) as run_share
/// calls it; a C++ exception is recorded in `errors` and ends only that part.
template <class Share>
void call_part(void *share, unsigned t, unsigned w, worker_errors &errors) {
    try {
        run_share(*static_cast<Share *>(share), t, w, errors);
    } catch (...) {
        errors.record_current_exception();
    }
}

}  // namespace detail

/// The team a driver sees inside run_standing: `team(parts, share)` runs the
/// parts on the region's threads (claimed as they come free) and is false
/// when a part failed (the failure recorded in the run's worker_errors);
/// `team.workers(T)` is team_workers(T), or the region's thread count when
/// several teams share the region (their threads serve every team), above
/// every running thread's `w`.
class standing_team {
public:
    /// `w`: the worker number of the driver's thread (its parts run with it);
    /// `span`: the worker numbers the region's threads have (0: those of a
    /// team of the size a driver asks for).
    standing_team(detail::step_board *board, worker_errors &errors, unsigned w = 0, unsigned span = 0)
        : board_(board), errors_(errors), w_(w), span_(span) {}

    template <class Share>
    bool operator()(unsigned parts, Share &&share) const {
        using S = std::remove_reference_t<Share>;
        if (parts <= 1 || !board_) {
            for (unsigned t = 0; t < parts; ++t) detail::call_part<S>(&share, t, w_, errors_);
        } else {
            board_->run(parts, &detail::call_part<S>, const_cast<void *>(static_cast<const void *>(&share)));
        }
        return !errors_.failed();
    }

    unsigned workers(unsigned T) const { return std::max(team_workers(T), span_); }

private:
    detail::step_board *board_;  // null: every part on the calling thread
    worker_errors &errors_;
    unsigned w_, span_;
};

namespace detail {
/// Thread i's group of G among `started` threads: consecutive blocks.
inline unsigned group_start(unsigned g, unsigned started, unsigned G) {
    return unsigned(std::uint64_t{g} * started / G);
}

/// A thread of a region of several boards: claims parts from any board with
/// some left, its own group's first, until every driver has closed its
/// board.  Waits (spinning, then on the pool's futex) while no board has a
/// part to claim.
inline void serve_boards(std::deque<step_board> &boards, unsigned home, unsigned w,
                         std::atomic<std::uint32_t> &pool) {
    const std::size_t G = boards.size();
    for (;;) {
        const std::uint32_t seen = pool.load(std::memory_order_acquire);
        bool ran = false, open = false;
        for (std::size_t k = 0; k < G; ++k) {
            step_board &board = boards[(home + k) % G];
            if (board.closed()) continue;
            open = true;
            ran |= board.try_serve(w);
        }
        if (!open) return;
        if (ran) continue;
        auto posted = [&] { return pool.load(std::memory_order_acquire) != seen; };
        if (!spin_until(posted))
            for (std::uint32_t p; (p = pool.load(std::memory_order_acquire)) == seen;) pool.wait(p);
    }
}

/// The region of G standing teams sharing T threads (at most
/// max_region_threads(); the runtime may start fewer, whose groups then
/// claim every part): the first thread of each group runs
/// `driver(team, size)`; every other thread, and each driver once its own
/// driver has returned, claims the parts of whichever board has some left
/// (its own group's first), so a group that finishes early lends its
/// threads to the others.  Worker numbers are the region's thread numbers.
/// The first exception of a driver itself is kept in `thrown`.
template <class Driver>
void standing_region(unsigned T, unsigned G, worker_errors &errors, Driver &driver, std::exception_ptr &thrown) {
    std::atomic<std::uint32_t> pool{0};
    std::deque<step_board> boards;
    for (unsigned g = 0; g < G; ++g) boards.emplace_back(errors, G > 1 ? &pool : nullptr);
    std::atomic_flag caught = ATOMIC_FLAG_INIT;
    omp_set_dynamic(0);
#pragma omp parallel num_threads(std::min(T, max_region_threads()))
    {
        const unsigned started = unsigned(omp_get_num_threads());
        const unsigned groups = std::min(G, started);
        const unsigned self = unsigned(omp_get_thread_num());
        unsigned g = 0;
        while (group_start(g + 1, started, groups) <= self) ++g;
        const unsigned first = group_start(g, started, groups);
        const unsigned size = group_start(g + 1, started, groups) - first;
        step_board &board = boards[g];
        if (self == 0) {
            // Boards of groups the runtime did not start: closed, so that no
            // thread waits for their drivers.
            for (unsigned h = groups; h < G; ++h) boards[h].close();
        }
        if (self == first) {
            board.set_driver(groups > 1 ? self : 0);
            try {
                standing_team team(size > 1 || groups > 1 ? &board : nullptr, errors, groups > 1 ? self : 0,
                                   groups > 1 ? started : 0);
                driver(team, size);
            } catch (...) {
                if (!caught.test_and_set()) thrown = std::current_exception();
            }
            board.close();
            if (groups > 1) serve_boards(boards, g, self, pool);
        } else if (groups > 1) {
            serve_boards(boards, g, self, pool);
        } else {
            board.serve(self - first);
        }
    }
}
}  // namespace detail

/// Runs `driver(team, size)` on each of G standing teams that share T
/// threads (G at most T; a group of `size` threads, the sizes differing by
/// one at most, fewer when the runtime starts fewer threads), in one region;
/// one team of one runs it on the calling thread.  With several groups every
/// thread of the region serves every team's steps (its own group's first,
/// and a driver's thread once its driver has returned), so `size` says only
/// how the threads were grouped.  The drivers share out their work
/// themselves (an atomic counter, say).  Failures of parts are
/// recorded in `errors`; the first exception of a driver itself (its
/// thread's std::bad_alloc, say) is rethrown after the region, on the
/// calling thread.  The interpreter lock is released for the region when the
/// calling thread holds it.  On the forking thread of a forked child the
/// region starts from a new thread (team.hpp), and when none can be made one
/// team of one runs on the calling thread.
template <class Driver>
void run_standing_groups(unsigned T, unsigned G, worker_errors &errors, Driver &&driver) {
    G = std::clamp(G, 1u, std::max(T, 1u));
    if (T <= 1) {
        standing_team team(nullptr, errors);
        driver(team, 1u);
        return;
    }
    std::exception_ptr thrown;
    auto region = [&] {
        if (!detail::on_forking_thread()) [[likely]] {
            detail::standing_region(T, G, errors, driver, thrown);
            return;
        }
        std::thread starter;
        try {
            starter = std::thread([&] { detail::standing_region(T, G, errors, driver, thrown); });
        } catch (...) {  // no thread could be made (std::system_error, std::bad_alloc)
            standing_team team(nullptr, errors);
            driver(team, 1u);
            return;
        }
        starter.join();
    };
    if (PyGILState_Check()) {
        gil_release nogil;
        region();
    } else {
        region();
    }
    if (thrown) std::rethrow_exception(thrown);
}

/// Runs `driver(team)` on one standing team of T threads (run_standing_groups
/// with one group).
template <class Driver>
void run_standing(unsigned T, worker_errors &errors, Driver &&driver) {
    run_standing_groups(T, 1, errors, [&](standing_team &team, unsigned) { driver(team); });
}

}  // namespace pelma
