/// Filters of compressed chunks undone one at a time, with the rules the
/// HDF5 library (and the plugins that wrote the data) apply when reading:
/// Fletcher-32 checksum, deflate, shuffle, lzf, zstd and blosc.  Each decoder
/// writes at most the capacity it is given and reports failures as values;
/// nothing here allocates, throws or knows of Python.
///
/// Which decoders exist is decided at build time (PELMA_HAVE_LIBDEFLATE,
/// PELMA_HAVE_LZF, PELMA_HAVE_ZSTD, PELMA_HAVE_BLOSC): datasets whose
/// pipeline names a filter not built in are left to h5py by the planner.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#if PELMA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#if PELMA_HAVE_LZF
#include <lzf.h>
#endif
#if PELMA_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif
#if PELMA_HAVE_BLOSC
#include <blosc.h>
#endif

namespace pelma::hdf5 {

/// Filter identifiers as stored in a dataset's pipeline.
enum filter_id : std::uint32_t {
    filter_deflate = 1,
    filter_shuffle = 2,
    filter_fletcher32 = 3,
    filter_lzf = 32000,
    filter_blosc = 32001,
    filter_zstd = 32015,
};

/// True when this build decodes filter `id`.
inline constexpr bool filter_built_in(std::uint64_t id) {
    switch (id) {
        case filter_shuffle:
        case filter_fletcher32: return true;
        case filter_deflate: return PELMA_HAVE_LIBDEFLATE;
        case filter_lzf: return PELMA_HAVE_LZF;
        case filter_zstd: return PELMA_HAVE_ZSTD;
        case filter_blosc: return PELMA_HAVE_BLOSC;
        default: return false;
    }
}

/// The name a message gives filter `id`.
inline const char *filter_name(std::uint64_t id) {
    switch (id) {
        case filter_deflate: return "deflate";
        case filter_shuffle: return "shuffle";
        case filter_fletcher32: return "Fletcher-32";
        case filter_lzf: return "lzf";
        case filter_blosc: return "blosc";
        case filter_zstd: return "zstd";
        default: return "unknown filter";
    }
}

/// What undoing one filter gave: ok with the decoded byte count, or why not.
enum class decode_status : std::uint8_t {
    ok,
    bad_data,       // the decoder refused the bytes (`detail` says why)
    too_large,      // the bytes decode to more than the capacity allows
    bad_checksum,   // Fletcher-32 found a mismatch
    bad_parameters  // the pipeline's client values are unusable
};

struct decode_result {
    decode_status status = decode_status::ok;
    std::uint64_t size = 0;        // decoded bytes (ok)
    const char *detail = nullptr;  // the library's word for bad_data
};

/// HDF5's Fletcher-32 of `n` bytes: 16-bit words read big-endian, sums
/// folded every 360 words; an odd last byte counts as a word with a zero
/// low byte.
inline std::uint32_t fletcher32(const std::uint8_t *data, std::uint64_t n) {
    std::uint64_t words = n / 2;
    std::uint32_t sum1 = 0, sum2 = 0;
    while (words) {
        std::uint64_t run = words > 360 ? 360 : words;
        words -= run;
        do {
            sum1 += std::uint32_t(data[0]) << 8 | data[1];
            data += 2;
            sum2 += sum1;
        } while (--run);
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (n % 2) {
        sum1 += std::uint32_t(*data) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return sum2 << 16 | sum1;
}

/// Checks the 4-byte little-endian checksum at the end of `n` bytes; the data
/// before it is the result (in place).  Libraries before 1.6.3 stored the
/// sum with the bytes of each half swapped, which the HDF5 library still
/// accepts, and so does this.
inline decode_result undo_fletcher32(const std::uint8_t *data, std::uint64_t n) {
    if (n < 4) return {decode_status::bad_data, 0, "fewer than 4 bytes"};
    const std::uint64_t body = n - 4;
    const std::uint32_t sum = fletcher32(data, body);
    const std::uint32_t stored = std::uint32_t(data[body]) | std::uint32_t(data[body + 1]) << 8 |
                                 std::uint32_t(data[body + 2]) << 16 | std::uint32_t(data[body + 3]) << 24;
    const std::uint32_t swapped = (sum & 0x00ff00ffu) << 8 | (sum & 0xff00ff00u) >> 8;
    if (stored != sum && stored != swapped) return {decode_status::bad_checksum, 0, nullptr};
    return {decode_status::ok, body, nullptr};
}

namespace detail {
/// Unshuffle of n elements of B bytes (B known at compile time: the loop
/// over bytes unrolls and the compiler interleaves the B byte planes).
template <unsigned B>
void unshuffle_fixed(const std::uint8_t *in, std::uint8_t *out, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i)
        for (unsigned b = 0; b < B; ++b) out[i * B + b] = in[b * n + i];
}
}  // namespace detail

/// Undoes the byte shuffle of `n` bytes of elements of `element_size`
/// bytes: byte b of element i comes from plane b at position i.  Bytes after
/// the last whole element were not shuffled and are copied as they are, and
/// fewer than two elements were not shuffled at all.  `out` holds n bytes.
inline void unshuffle(const std::uint8_t *in, std::uint8_t *out, std::uint64_t n, std::uint64_t element_size) {
    const std::uint64_t elements = element_size ? n / element_size : 0;
    if (element_size <= 1 || elements <= 1) {
        std::memcpy(out, in, n);
        return;
    }
    switch (element_size) {
        case 2: detail::unshuffle_fixed<2>(in, out, elements); break;
        case 4: detail::unshuffle_fixed<4>(in, out, elements); break;
        case 8: detail::unshuffle_fixed<8>(in, out, elements); break;
        default:
            for (std::uint64_t i = 0; i < elements; ++i)
                for (std::uint64_t b = 0; b < element_size; ++b) out[i * element_size + b] = in[b * elements + i];
    }
    const std::uint64_t whole = elements * element_size;
    std::memcpy(out + whole, in + whole, n - whole);
}

/// The per-thread state of the decoders that keep one (libdeflate's
/// decompressor, zstd's context), made on first use.
class decoder_state {
public:
    decoder_state() = default;
    decoder_state(const decoder_state &) = delete;
    decoder_state &operator=(const decoder_state &) = delete;
    ~decoder_state() {
#if PELMA_HAVE_LIBDEFLATE
        if (inflater_) libdeflate_free_decompressor(inflater_);
#endif
#if PELMA_HAVE_ZSTD
        if (zstd_) ZSTD_freeDCtx(zstd_);
#endif
    }

    /// Undoes filter `id` (not Fletcher-32, which works in place) from `n`
    /// bytes at `in` into at most `capacity` bytes at `out`.  `values` are the
    /// filter's client values (`count` of them).  Returns bad_data with the
    /// detail "out of memory" when a decoder's state cannot be made.
    decode_result undo(std::uint64_t id, const std::uint64_t *values, std::uint64_t count, const std::uint8_t *in,
                       std::uint64_t n, std::uint8_t *out, std::uint64_t capacity) {
        switch (id) {
            case filter_shuffle:
                // The library needs exactly one client value: the element size.
                if (count != 1 || values[0] == 0) return {decode_status::bad_parameters, 0, nullptr};
                if (n > capacity) return {decode_status::too_large, 0, nullptr};
                unshuffle(in, out, n, values[0]);
                return {decode_status::ok, n, nullptr};
#if PELMA_HAVE_LIBDEFLATE
            case filter_deflate: return inflate(in, n, out, capacity);
#endif
#if PELMA_HAVE_LZF
            case filter_lzf: return unlzf(in, n, out, capacity);
#endif
#if PELMA_HAVE_ZSTD
            case filter_zstd: return unzstd(in, n, out, capacity);
#endif
#if PELMA_HAVE_BLOSC
            case filter_blosc: return unblosc(in, n, out, capacity);
#endif
            default: return {decode_status::bad_parameters, 0, nullptr};
        }
    }

private:
#if PELMA_HAVE_LIBDEFLATE
    /// One zlib stream (header, deflate data, Adler-32), as the library's
    /// inflate reads it; bytes after the stream's end are ignored.
    decode_result inflate(const std::uint8_t *in, std::uint64_t n, std::uint8_t *out, std::uint64_t capacity) {
        if (!inflater_ && !(inflater_ = libdeflate_alloc_decompressor()))
            return {decode_status::bad_data, 0, "out of memory"};
        std::size_t used = 0, written = 0;
        switch (libdeflate_zlib_decompress_ex(inflater_, in, n, out, capacity, &used, &written)) {
            case LIBDEFLATE_SUCCESS: return {decode_status::ok, written, nullptr};
            case LIBDEFLATE_INSUFFICIENT_SPACE: return {decode_status::too_large, 0, nullptr};
            case LIBDEFLATE_SHORT_OUTPUT: return {decode_status::bad_data, 0, "short output"};
            default: return {decode_status::bad_data, 0, "invalid or truncated zlib stream"};
        }
    }
#endif
#if PELMA_HAVE_LZF
    /// liblzf checks its input and output bounds: 0 with E2BIG when the
    /// output would not fit, EINVAL for damaged data.
    static decode_result unlzf(const std::uint8_t *in, std::uint64_t n, std::uint8_t *out, std::uint64_t capacity) {
        if (n > 0xFFFFFFFFu || capacity > 0xFFFFFFFFu) return {decode_status::bad_parameters, 0, nullptr};
        errno = 0;
        const unsigned got = lzf_decompress(in, unsigned(n), out, unsigned(capacity));
        if (got != 0) return {decode_status::ok, got, nullptr};
        if (errno == E2BIG) return {decode_status::too_large, 0, nullptr};
        return {decode_status::bad_data, 0, n == 0 ? "no data" : "invalid lzf data"};
    }
#endif
#if PELMA_HAVE_ZSTD
    /// Every zstd frame in the bytes, decoded into the capacity at most.
    decode_result unzstd(const std::uint8_t *in, std::uint64_t n, std::uint8_t *out, std::uint64_t capacity) {
        if (!zstd_ && !(zstd_ = ZSTD_createDCtx())) return {decode_status::bad_data, 0, "out of memory"};
        const std::size_t got = ZSTD_decompressDCtx(zstd_, out, capacity, in, n);
        if (!ZSTD_isError(got)) return {decode_status::ok, got, nullptr};
        if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall) return {decode_status::too_large, 0, nullptr};
        return {decode_status::bad_data, 0, ZSTD_getErrorName(got)};
    }
#endif
#if PELMA_HAVE_BLOSC
    /// A blosc buffer: its header is validated against the bytes at hand
    /// first (the decoder itself trusts the sizes it records), then decoded
    /// through the context API, which keeps no global state.
    static decode_result unblosc(const std::uint8_t *in, std::uint64_t n, std::uint8_t *out, std::uint64_t capacity) {
        std::size_t size = 0;
        if (blosc_cbuffer_validate(in, n, &size) != 0) return {decode_status::bad_data, 0, "invalid blosc header"};
        if (size > capacity) return {decode_status::too_large, 0, nullptr};
        if (size == 0) return {decode_status::ok, 0, nullptr};
        const int got = blosc_decompress_ctx(in, out, capacity, 1);
        if (got <= 0) return {decode_status::bad_data, 0, "invalid blosc data"};
        return {decode_status::ok, std::uint64_t(got), nullptr};
    }
#endif

#if PELMA_HAVE_LIBDEFLATE
    libdeflate_decompressor *inflater_ = nullptr;
#endif
#if PELMA_HAVE_ZSTD
    ZSTD_DCtx *zstd_ = nullptr;
#endif
};

}  // namespace pelma::hdf5
