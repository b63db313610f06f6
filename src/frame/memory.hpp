/// Scratch memory: uninitialised growable arrays with huge-page advice.
///
/// First touch of a fresh 4 KiB page costs far more than copying it on the
/// machines we run on, so large scratch blocks are aligned to 2 MiB and marked
/// with madvise(MADV_HUGEPAGE): the kernel then backs them with huge pages and
/// faults them in 512 times less often.  Small blocks use plain malloc.
///
/// scratch_vector<T> is a std::vector whose resize() leaves new elements
/// uninitialised (default-initialised), so arrays whose every element is written
/// before it is read cost nothing to size.  Ask for zeros explicitly with
/// resize(n, T{}) or assign(n, T{}).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace pelma {

/// Blocks of at least this many bytes are aligned to 2 MiB and given huge-page
/// advice; below it the advice would not pay for the alignment slack.
inline constexpr std::size_t huge_page_threshold = std::size_t{4} << 20;
inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

/// Allocates `bytes` of uninitialised memory; throws std::bad_alloc on failure.
inline void *scratch_allocate(std::size_t bytes) {
    if (bytes >= huge_page_threshold) {
        std::size_t rounded = (bytes + huge_page_size - 1) & ~(huge_page_size - 1);
        void *p = std::aligned_alloc(huge_page_size, rounded);
        if (!p) throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
        return p;
    }
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void scratch_free(void *p) noexcept { std::free(p); }

/// Allocator for scratch arrays: huge-page advice for large blocks and no
/// value-initialisation of elements created by resize().
template <class T>
struct scratch_allocator {
    using value_type = T;
    scratch_allocator() noexcept = default;
    template <class U>
    scratch_allocator(const scratch_allocator<U> &) noexcept {}

    T *allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T *>(scratch_allocate(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t) noexcept { scratch_free(p); }

    /// resize(n) constructs with no arguments: leave trivial types uninitialised.
    template <class U>
    void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const scratch_allocator<U> &) const noexcept {
        return true;
    }
};

template <class T>
using scratch_vector = std::vector<T, scratch_allocator<T>>;

}  // namespace pelma
