/// Fuzz target over the reader core of the hdf5 module, with four entries:
/// the variable-length string path, which parses what a file says (reference
/// tables, global heap collection headers and objects) rather than copying
/// bytes; and the fixed-size path (large datasets and chunks), whose plan
/// names the memory it writes.
///
/// A string input is a read plan followed by a file image:
///   byte 0        num_threads (1 to 4 from its low bits: the shares of each
///                 phase run one after another, as a team of that size would
///                 run them, with thread numbers alternating between two
///                 workers); bit 7 set: the reference tables are handed over
///                 in memory, as resolve_string_references receives the
///                 decoded chunks of chunked tables (copied from the file
///                 image into buffers of exactly their size; a table that
///                 does not lie in the image is skipped)
///   bytes 1, 2    length_size, offset_size (as the file's superblock says)
///   byte 3        V, the number of string datasets (at most 8)
///   V x 16 bytes  per dataset: file offset of its reference table, number of
///                 strings (little-endian 64-bit)
///   the rest      the file
/// Seeds are real files written by h5py with the plan pelma.h5read made for
/// them (fuzz/run.py); the fuzzer then damages both.  Plans whose tables
/// could not come from a file of about this size are skipped: the plan is the
/// caller's, the bytes are the file's, and it is the file that is fuzzed.
///
/// A fixed-size input (byte 3 is 0xFF) is a plan of large datasets and
/// chunks whose destinations are offsets into a buffer the target owns, so a
/// damaged plan cannot name memory outside it:
///   byte 0        num_threads (1 to 4, as above); bit 2: the scanned items
///                 have 8 bytes (else 4), bit 3: they are signed
///   byte 1        L, the number of large datasets (at most 8)
///   byte 2        C, the number of chunks
///   byte 3        0xFF
///   bytes 4-11    the buffer's size (at most 256 KiB)
///   L x 24 bytes  per large dataset: destination offset, byte count, file offset
///   C x 24 bytes  per chunk: file offset, byte size, destination offset
///   (num_threads + 1) x 8 bytes   chunk_thread_boundaries
///   the rest      the file
/// (all fields little-endian 64-bit).  A range that does not fit the buffer is
/// skipped, as the plan builder refuses it; what is left is the plan
/// read_all_datasets receives, with the checks it makes before any read.
/// Seeds are the plans pelma.h5read made for h5py files of contiguous and
/// chunked datasets, with the result arrays laid out in the buffer.  The
/// overlap refusal must agree with a byte-by-byte count of the destinations,
/// and a plan that passes the checks must leave every destination holding
/// its file bytes and every other byte of the buffer untouched.  The same
/// ranges are then read again as read_plan's pieces (piece_reader): they must
/// fail exactly when phase 1 failed, every piece before the first failing
/// one holding its file bytes, and nothing outside the destinations written.
/// After a complete read the whole buffer is a scanned range of items: it
/// must be refused exactly when a range cuts an item, and otherwise the
/// pieces' scan must give the extremes of the items the destinations cover.
///
/// A decoding input (byte 3 is 0xFE) is one rank-1 dataset of compressed
/// chunks, stored one after another from the start of the file:
///   byte 0        num_threads (1 to 4, as above)
///   byte 1        P, the number of filters (at most 4)
///   byte 2        C, the number of chunks (at most 32)
///   byte 3        0xFE
///   bytes 4-11    item size (1 to 16)
///   bytes 12-19   elements per chunk (a chunk of at most 64 KiB)
///   P x 24 bytes  per filter, in the order applied: id, count of client
///                 values (0 or 1), the value
///   C x 16 bytes  per chunk: stored size, filter mask
///   the rest      the file (chunk j at the sum of the stored sizes before it)
/// Seeds are real chunks written by h5py and hdf5plugin (deflate, shuffle,
/// Fletcher-32, lzf, zstd, blosc; some stored as they are by a filter that
/// gave up), so the damage lands in real compressed streams.  A chunk must
/// decode, or be reported damaged, or its read fail; no byte outside the
/// result (guard bytes on both sides of it) may change.  The chunks are then
/// read again as read_plan's pieces: the first failing piece, when no read
/// failed, is the first damaged chunk read_filtered_chunks named.  When every
/// chunk decodes and items have 4 or 8 bytes, the result is read once more
/// as a scanned range (signed when bit 2 of byte 0 is set): the chunks' scan
/// must give the extremes of the decoded items.
///
/// A tree input (byte 3 is 0xFD) is the chunk index of a rank-1 dataset:
///   bytes 4-11    the root node's file offset
///   bytes 12-19   elements per chunk (taken modulo 2^20, 0 read as 1)
///   the rest      the file
/// Seeds are the version 1 B-trees of h5py files of one, two and three
/// levels, so the damage lands in real nodes and keys.  A tree read must end
/// proven or not; a proven one must list its records in strictly increasing
/// order of their coordinates, each a multiple of the chunk's elements, its
/// leaves starting at increasing record indices from 0 to the record count.
///
/// Every input must end in a result or in one of the failures the module
/// turns into exceptions (plan refused: ValueError; failed read: EOFError or
/// OSError; damaged string: ValueError; std::bad_alloc: MemoryError), and a
/// result must be well formed: string offsets from 0, never decreasing,
/// within the output bytes; fixed-size bytes as above.  Anything else (a
/// crash, a sanitizer report, a malformed result) stops the fuzzer.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hdf5/extremes.hpp"
#include "hdf5/filtered.hpp"
#include "hdf5/pieces.hpp"
#include "hdf5/plan.hpp"
#include "hdf5/reader.hpp"
#include "hdf5/tree.hpp"

namespace {

struct no_interrupts {
    bool poll() { return false; }
    bool interrupted() const { return false; }
};

std::uint64_t load64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/// The descriptor the reads go to: an anonymous in-memory file holding the image.
int image_fd(const std::uint8_t *bytes, std::size_t size) {
    static const int fd = memfd_create("hdf5-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(size)) != 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, bytes + done, size - done, off_t(done));
        if (n <= 0) std::abort();
        done += std::size_t(n);
    }
    return fd;
}

[[noreturn]] void malformed(const char *what, std::size_t v) {
    std::fprintf(stderr, "malformed result for string dataset %zu: %s\n", v, what);
    std::abort();
}

[[noreturn]] void misplaced(const char *what, std::size_t at) {
    std::fprintf(stderr, "fixed-size read: %s (byte %zu of the buffer)\n", what, at);
    std::abort();
}

[[noreturn]] void wrong_verdict(const char *what) {
    std::fprintf(stderr, "fixed-size plan: %s\n", what);
    std::abort();
}

/// The phases and serial steps of the module's read_all_datasets for string
/// datasets; returns normally for every outcome the module reports.
void run(const pelma::hdf5::read_plan &plan) {
    using namespace pelma::hdf5;
    no_interrupts watch;
    const unsigned T = plan.num_threads;
    const unsigned workers = T < 2 ? T : 2;
    plan_reader<no_interrupts> reader(plan, watch, workers);
    string_reader &strings = reader.strings();
    const std::size_t V = strings.num_datasets();
    auto phase = [&](auto &&share) {
        for (unsigned t = 0; t < T; ++t) share(t, t % workers);
        return reader.status().code() == 0;  // else EOFError or OSError
    };
    std::vector<std::vector<std::int64_t>> offsets(V);
    std::vector<std::vector<std::uint8_t>> data(V);
    for (std::size_t v = 0; v < V; ++v) {
        offsets[v].assign(strings.at(v).num_strings + 1, 0);
        strings.set_output_offsets(v, offsets[v].data());
    }
    auto make_output_data = [&] {
        for (std::size_t v = 0; v < V; ++v) {
            data[v].assign(strings.output_size(v), 0);
            strings.set_output_data(v, data[v].data());
        }
    };
    if (!phase([&](unsigned t, unsigned w) { reader.read_phase1(t, w); })) return;
    strings.group();
    if (!phase([&](unsigned t, unsigned) { reader.read_phase2(t); })) return;
    strings.size_tables();
    if (strings.recorded_lengths_usable()) {
        make_output_data();
        if (!phase([&](unsigned t, unsigned w) { reader.read_phase3(t, w); })) return;
        if (strings.first_damage()) return;  // ValueError: the file is damaged
    }
    if (!strings.recorded_lengths_usable()) {
        strings.size_buffers();
        if (!phase([&](unsigned t, unsigned w) { reader.read_phase3_into_buffers(t, w); })) return;
        if (strings.first_damage()) return;
        strings.finish_offsets();
        make_output_data();
        if (!phase([&](unsigned t, unsigned) { reader.copy_phase4(t); })) return;
    }
    for (std::size_t v = 0; v < V; ++v) {
        const std::vector<std::int64_t> &o = offsets[v];
        if (o[0] != 0) malformed("offsets do not start at 0", v);
        for (std::size_t k = 1; k < o.size(); ++k)
            if (o[k] < o[k - 1]) malformed("offsets decrease", v);
        if (std::uint64_t(o.back()) > data[v].size()) malformed("offsets pass the end of the bytes", v);
    }
}

/// The fixed-size entry (see the top of this file): phase 1 of a plan of
/// large datasets and chunks, destinations mapped into `buffer`.
void run_fixed(const std::uint8_t *bytes, std::size_t size) {
    using namespace pelma::hdf5;
    constexpr std::uint8_t untouched = 0xEE;
    constexpr std::uint64_t max_buffer = 1u << 18;
    const unsigned T = 1 + bytes[0] % 4;
    const std::size_t L = bytes[1], C = bytes[2];
    if (L > 8) return;
    const std::size_t plan_bytes = 12 + 24 * (L + C) + 8 * (std::size_t(T) + 1);
    if (size < plan_bytes) return;
    const std::uint64_t buffer_size = load64(bytes + 4);
    if (buffer_size > max_buffer) return;
    std::vector<std::uint8_t> buffer(buffer_size, untouched);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(buffer.data());
    auto fits = [&](std::uint64_t offset, std::uint64_t count) {
        return offset <= buffer_size && count <= buffer_size - offset;
    };

    read_plan plan;
    plan.num_threads = T;
    const std::uint8_t *field = bytes + 12;
    for (std::size_t i = 0; i < L; ++i, field += 24) {
        const std::uint64_t at = load64(field), count = load64(field + 8);
        if (!fits(at, count)) return;  // outside the result array: the builder refuses it
        plan.large_fixed.push_back({buffer.data() + at, count, load64(field + 16)});
    }
    std::vector<std::uint64_t> file_offsets(C), byte_sizes(C), destinations(C), bounds(T + 1);
    for (std::size_t j = 0; j < C; ++j, field += 24) {
        file_offsets[j] = load64(field);
        byte_sizes[j] = load64(field + 8);
        if (!fits(load64(field + 16), byte_sizes[j])) return;
        destinations[j] = std::uint64_t(base + load64(field + 16));
    }
    for (unsigned t = 0; t <= T; ++t, field += 8) bounds[t] = load64(field);
    plan.chunk_file_offsets = {file_offsets.data(), C};
    plan.chunk_byte_sizes = {byte_sizes.data(), C};
    plan.chunk_destinations = {destinations.data(), C};
    plan.chunk_thread_boundaries = {bounds.data(), bounds.size()};
    const std::uint8_t *file = bytes + plan_bytes;
    const std::size_t file_size = size - plan_bytes;
    plan.fd = image_fd(file, file_size);
    if (!plan_problem(plan).empty()) return;  // ValueError

    // What each byte of the buffer must hold after a complete read: the file
    // byte of the destination that covers it, else what it held.  Worked out
    // byte by byte, so it also tells whether two destinations share a byte,
    // which is exactly when the reader must refuse the plan.
    std::vector<std::uint64_t> source(buffer_size), piece_of(buffer_size);
    std::vector<std::uint8_t> covered(buffer_size, 0);
    bool shared = false;
    auto cover = [&](std::uint64_t at, std::uint64_t count, std::uint64_t offset) {
        for (std::uint64_t k = 0; k < count && !shared; ++k) {  // once shared, the plan is refused
            shared = covered[at + k];
            covered[at + k] = 1;
            source[at + k] = offset + k;
        }
    };
    for (const fixed_target &d : plan.large_fixed)
        cover(std::uint64_t(d.destination - buffer.data()), d.byte_count, d.file_offset);
    for (std::uint64_t j = bounds.front(); j < bounds.back(); ++j)
        cover(destinations[j] - base, byte_sizes[j], file_offsets[j]);
    const bool refused = !destination_problem(plan).empty();  // ValueError
    if (refused != shared)
        wrong_verdict(refused ? "a plan without overlaps refused" : "overlapping destinations accepted");
    if (refused) return;
    plan.num_threads = phase_team_size(plan);

    no_interrupts watch;
    const unsigned workers = plan.num_threads < 2 ? plan.num_threads : 2;
    plan_reader<no_interrupts> reader(plan, watch, workers);
    for (unsigned t = 0; t < plan.num_threads; ++t) reader.read_phase1(t, t % workers);
    const bool complete = reader.status().code() == 0;  // else EOFError or OSError
    auto check = [&](bool whole, std::uint64_t upto) {
        for (std::size_t k = 0; k < buffer_size; ++k) {
            if (!covered[k]) {
                if (buffer[k] != untouched) misplaced("a byte no destination names was written", k);
            } else if ((whole || piece_of[k] < upto) && (source[k] >= file_size || buffer[k] != file[source[k]])) {
                misplaced("a destination does not hold its file bytes", k);
            }
        }
    };
    // The same byte ranges as read_plan's pieces (large datasets, then the
    // chunks the runs name), claimed by two workers: complete, or every
    // piece before the first failing one holding its file bytes.
    std::vector<fixed_target> ranges = plan.large_fixed;
    for (std::uint64_t j = bounds.front(); j < bounds.back(); ++j)
        ranges.push_back({reinterpret_cast<std::uint8_t *>(std::uintptr_t(destinations[j])), byte_sizes[j],
                          file_offsets[j]});
    std::uint64_t piece = 0;
    for (const fixed_target &r : ranges) {
        const std::uint64_t at = std::uint64_t(r.destination - buffer.data());
        for (std::uint64_t k = 0; k < r.byte_count; ++k) piece_of[at + k] = piece + k / piece_bytes;
        piece += (r.byte_count + piece_bytes - 1) / piece_bytes;
    }
    check(complete, 0);
    std::fill(buffer.begin(), buffer.end(), untouched);
    const std::vector<fixed_target> kept = ranges;
    piece_reader<no_interrupts> pieces(std::move(ranges), nullptr, 0, plan.fd, watch, 2);
    pieces.read_share(0);
    pieces.read_share(1);
    const piece_failure *failure = pieces.first_failure();
    if (failure && failure->piece >= piece) wrong_verdict("a failing piece outside the plan");
    if (complete != (failure == nullptr)) wrong_verdict("read_plan's pieces and phase 1 disagree about a read");
    check(failure == nullptr, failure ? failure->piece : 0);
    if (failure) return;

    // The buffer as one scanned range (items of 4 or 8 bytes, signed or
    // not, from bits 2 and 3 of byte 0): refused exactly when a range cuts
    // an item, else the extremes of the items the destinations cover.
    scanned_range whole;
    whole.item = bytes[0] & 4 ? 8 : 4;
    whole.is_signed = bytes[0] & 8;
    whole.begin = std::uint64_t(base);
    whole.bytes = buffer_size / whole.item * whole.item;
    bool cuts = false;
    for (const fixed_target &r : kept) {
        const std::uint64_t at = std::uint64_t(r.destination - buffer.data()), end = at + r.byte_count;
        if (r.byte_count && at < whole.bytes && (at % whole.item || (end < whole.bytes && end % whole.item)))
            cuts = true;
    }
    const bool scan_refused = !scanned_problem({whole}, kept, plan.large_fixed.size(), filtered_plan{}).empty();
    if (scan_refused != cuts) wrong_verdict(cuts ? "a range that cuts a scanned item accepted"
                                                 : "a range on item boundaries refused for the scan");
    if (scan_refused) return;
    range_extremes want;
    for (std::uint64_t k = 0; k < whole.bytes; k += whole.item) {
        const auto all = std::count(covered.begin() + k, covered.begin() + k + whole.item, 1);
        if (all != 0 && all != std::int64_t(whole.item)) wrong_verdict("a scanned item written in part");
        if (!all) continue;
        std::uint64_t v = 0;
        std::memcpy(&v, buffer.data() + k, whole.item);
        if (whole.item == 4) v = whole.is_signed ? std::uint64_t(std::int64_t(std::int32_t(v))) : v & 0xFFFFFFFFu;
        want.merge({1, extreme_key(v, whole.is_signed), extreme_key(v, whole.is_signed)});
    }
    std::fill(buffer.begin(), buffer.end(), untouched);
    extremes_scanner scanner({whole}, 2);
    piece_reader<no_interrupts> scanning(kept, nullptr, 0, plan.fd, watch, 2, &scanner);
    scanning.read_share(1);
    scanning.read_share(0);
    if (scanning.first_failure()) wrong_verdict("a read that succeeded failed with a scan");
    check(true, 0);
    const range_extremes got = scanner.total(0);
    if (got.items != want.items || (want.items && (got.low != want.low || got.high != want.high)))
        wrong_verdict("the scanned extremes differ from the items written");
}

/// The decoding entry (see the top of this file): read_filtered_chunks'
/// checks and shares for one dataset, its result between guard bytes.
void run_filtered(const std::uint8_t *bytes, std::size_t size) {
    using namespace pelma::hdf5;
    constexpr std::uint8_t untouched = 0xEE;
    constexpr std::size_t guard = 64;
    const unsigned T = 1 + bytes[0] % 4;
    const std::size_t P = bytes[1], C = bytes[2];
    if (P > 4 || C > 32) return;
    const std::size_t plan_bytes = 20 + 24 * P + 16 * C;
    if (size < plan_bytes) return;
    const std::uint64_t itemsize = load64(bytes + 4), elements = load64(bytes + 12);
    if (itemsize < 1 || itemsize > 16 || elements < 1 || elements > (std::uint64_t{64} << 10) / itemsize) return;
    std::vector<std::uint64_t> words = {1, itemsize, 0, elements, elements * C, P};
    const std::uint8_t *field = bytes + 20;
    for (std::size_t k = 0; k < P; ++k, field += 24) {
        const std::uint64_t count = load64(field + 8);
        if (count > 1) return;
        words.push_back(load64(field));
        words.push_back(count);
        if (count) words.push_back(load64(field + 16));
    }
    std::vector<std::uint64_t> datasets(C, 0), coordinates(C), offsets(C), stored(C), masks(C);
    std::uint64_t at = 0;
    for (std::size_t j = 0; j < C; ++j, field += 16) {
        coordinates[j] = j * elements;
        offsets[j] = at;
        stored[j] = load64(field);
        masks[j] = load64(field + 8);
        if (stored[j] > size) return;  // a chunk past any file of this size: the builder refuses it
        at += stored[j];
    }
    const std::uint64_t bounds[2] = {0, words.size()};
    filtered_plan plan;
    plan.num_threads = T;
    if (!parse_filtered_datasets(bounds, words, plan).empty()) return;  // ValueError
    plan.chunk_datasets = {datasets.data(), C};
    plan.chunk_coordinates = {coordinates.data(), C};
    plan.chunk_file_offsets = {offsets.data(), C};
    plan.chunk_stored_sizes = {stored.data(), C};
    plan.chunk_filter_masks = {masks.data(), C};
    if (!check_filtered_chunks(plan).empty()) return;  // ValueError
    const std::uint64_t result = plan.datasets[0].destination_bytes;
    std::vector<std::uint8_t> buffer(result + 2 * guard, untouched);
    plan.datasets[0].destination = buffer.data() + guard;
    plan.fd = image_fd(bytes + plan_bytes, size - plan_bytes);

    no_interrupts watch;
    const unsigned workers = plan.num_threads < 2 ? plan.num_threads : 2;
    filtered_reader<no_interrupts> reader(plan, watch, workers);
    for (unsigned t = 0; t < plan.num_threads; ++t) reader.read_share(t % workers);
    const chunk_failure *failure = reader.first_failure();
    if (failure && failure->chunk >= C) wrong_verdict("a damaged chunk outside the plan");
    auto guards = [&] {
        for (std::size_t k = 0; k < guard; ++k)
            if (buffer[k] != untouched || buffer[guard + result + k] != untouched)
                misplaced("a guard byte around the decoded result was written", k);
    };
    guards();
    // The same chunks as read_plan's pieces, claimed by two workers: the
    // first failing piece is a chunk of the plan, and without a failed read
    // it is the first damaged chunk read_filtered_chunks reported.
    filtered_reader<no_interrupts> again(plan, watch, 2);
    piece_reader<no_interrupts> pieces({}, &again, C, plan.fd, watch, 2);
    pieces.read_share(0);
    pieces.read_share(1);
    const piece_failure *first = pieces.first_failure();
    if (first && first->piece >= C) wrong_verdict("a failing piece outside the plan");
    if (first && first->code == 0 && reader.status().code() == 0 && (!failure || failure->chunk != first->piece))
        wrong_verdict("read_plan's pieces and read_filtered_chunks name different damaged chunks");
    guards();
    if (first || (itemsize != 4 && itemsize != 8)) return;

    // The result as one scanned range of its items (signed or not, from bit
    // 2 of byte 0): the chunks' scans give the extremes of the result.
    scanned_range items;
    items.begin = std::uint64_t(reinterpret_cast<std::uintptr_t>(plan.datasets[0].destination));
    items.bytes = result;
    items.item = itemsize;
    items.is_signed = bytes[0] & 4;
    if (!scanned_problem({items}, {}, 0, plan).empty()) wrong_verdict("a one-dimensional result refused for the scan");
    range_extremes want;
    for (std::uint64_t k = 0; k < result; k += itemsize) {
        std::uint64_t v = 0;
        std::memcpy(&v, plan.datasets[0].destination + k, itemsize);
        if (itemsize == 4) v = items.is_signed ? std::uint64_t(std::int64_t(std::int32_t(v))) : v & 0xFFFFFFFFu;
        want.merge({1, extreme_key(v, items.is_signed), extreme_key(v, items.is_signed)});
    }
    std::fill(buffer.begin(), buffer.end(), untouched);
    extremes_scanner scanner({items}, 2);
    filtered_reader<no_interrupts> scanned_chunks(plan, watch, 2);
    piece_reader<no_interrupts> scanning({}, &scanned_chunks, C, plan.fd, watch, 2, &scanner);
    scanning.read_share(1);
    scanning.read_share(0);
    if (scanning.first_failure()) wrong_verdict("chunks that decoded failed with a scan");
    guards();
    const range_extremes got = scanner.total(0);
    if (got.items != want.items || got.low != want.low || got.high != want.high)
        wrong_verdict("the scanned extremes differ from the decoded items");
}

void run_tree(const std::uint8_t *bytes, std::size_t size) {
    if (size < 20) return;
    const std::uint64_t root = load64(bytes + 4);
    const std::uint64_t word = load64(bytes + 12);
    std::uint64_t extent = word % (std::uint64_t{1} << 20);
    if (extent == 0) extent = 1;
    const std::uint8_t *file = bytes + 20;
    const std::uint64_t file_size = size - 20;
    // The higher bits choose a node capacity (0: none) and an end before the file's.
    const std::uint64_t capacity = (word >> 20) % 257;
    const std::uint64_t short_by = (word >> 40) % 4096;
    const std::uint64_t end = short_by < file_size ? file_size - short_by : 0;
    auto read = [&](std::uint64_t offset, std::uint64_t count, std::uint8_t *dest) -> std::int64_t {
        if (offset >= file_size) return 0;
        const std::uint64_t n = count < file_size - offset ? count : file_size - offset;
        std::memcpy(dest, file + offset, n);
        return std::int64_t(n);
    };
    pelma::hdf5::chunk_tree tree;
    if (!pelma::hdf5::read_chunk_tree(read, 0, root, extent, tree, capacity, end)) return;
    const std::vector<std::uint64_t> &records = tree.records, &leaves = tree.leaf_starts;
    const std::uint64_t n = records.size() / 4;
    bool sound = records.size() % 4 == 0 && leaves.size() >= 2 && leaves.front() == 0 && leaves.back() == n;
    for (std::size_t i = 1; sound && i < leaves.size(); ++i)
        sound = leaves[i - 1] < leaves[i] && (capacity == 0 || leaves[i] - leaves[i - 1] <= capacity);
    for (std::uint64_t i = 0; sound && i < n; ++i)
        sound = records[4 * i + 1] % extent == 0 && (i == 0 || records[4 * (i - 1) + 1] < records[4 * i + 1]);
    if (!sound) {
        std::fprintf(stderr, "a proven tree with records out of order or leaves out of place\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    if (size < 4) return 0;
    if (bytes[3] == 0xFF) {
        run_fixed(bytes, size);
        return 0;
    }
    if (bytes[3] == 0xFD) {
        try {
            run_tree(bytes, size);
        } catch (const std::bad_alloc &) {
            // MemoryError
        }
        return 0;
    }
    if (bytes[3] == 0xFE) {
        try {
            run_filtered(bytes, size);
        } catch (const std::bad_alloc &) {
            // MemoryError
        }
        return 0;
    }
    pelma::hdf5::read_plan plan;
    plan.num_threads = 1 + bytes[0] % 4;
    plan.length_size = bytes[1];
    plan.offset_size = bytes[2];
    const std::size_t V = bytes[3];
    if (V > 8 || size < 4 + 16 * V) return 0;
    std::vector<std::uint64_t> table_offsets(V), counts(V);
    std::uint64_t references = 0;
    for (std::size_t v = 0; v < V; ++v) {
        table_offsets[v] = load64(bytes + 4 + 16 * v);
        counts[v] = load64(bytes + 12 + 16 * v);
        references += counts[v] > (1u << 20) ? (1u << 20) : counts[v];
    }
    const std::uint8_t *file = bytes + 4 + 16 * V;
    const std::size_t file_size = size - 4 - 16 * V;
    // A plan made from the metadata of a file of about this size: its tables
    // (at least 4 bytes a reference) fit in a few times the file.
    if (references * 4 > 4 * std::uint64_t(file_size) + 4096) return 0;
    plan.vlen_file_offsets = {table_offsets.data(), V};
    plan.vlen_num_strings = {counts.data(), V};
    plan.fd = image_fd(file, file_size);
    if (!pelma::hdf5::plan_problem(plan).empty()) return 0;  // ValueError before any read
    std::vector<std::vector<std::uint8_t>> tables;
    if (bytes[0] & 0x80) {
        const std::uint64_t reference = pelma::hdf5::reference_size(plan.offset_size);
        for (std::size_t v = 0; v < V; ++v) {
            const std::uint64_t at = table_offsets[v];
            if (at > file_size || counts[v] > (file_size - at) / reference) return 0;
            tables.emplace_back(file + at, file + at + counts[v] * reference);
            plan.vlen_tables.push_back(tables.back().data());
        }
    }
    plan.num_threads = pelma::hdf5::phase_team_size(plan);
    try {
        run(plan);
    } catch (const std::bad_alloc &) {
        // MemoryError
    }
    return 0;
}
