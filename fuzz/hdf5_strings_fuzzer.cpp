/// Fuzz target over the reader core of the hdf5 module: the variable-length
/// string path, which parses what a file says (reference tables, global heap
/// collection headers and objects) rather than copying bytes.
///
/// An input is a read plan followed by a file image:
///   byte 0        num_threads (1 to 4: the shares of each phase run one
///                 after another, as a team of that size would run them,
///                 with thread numbers alternating between two workers)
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
/// Every input must end in a result or in one of the failures the module
/// turns into exceptions (plan refused: ValueError; failed read: EOFError or
/// OSError; damaged string: ValueError; std::bad_alloc: MemoryError), and a
/// result must be well formed: offsets from 0, never decreasing, within the
/// output bytes.  Anything else (a crash, a sanitizer report, a malformed
/// result) stops the fuzzer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hdf5/plan.hpp"
#include "hdf5/reader.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    if (size < 4) return 0;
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
    plan.num_threads = pelma::hdf5::phase_team_size(plan);
    try {
        run(plan);
    } catch (const std::bad_alloc &) {
        // MemoryError
    }
    return 0;
}
