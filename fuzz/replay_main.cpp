/// A driver for fuzz targets without libFuzzer (the short seeded run in CI,
/// built with g++ and the sanitizers): runs every seed file given, then
/// `--mutations N` damaged copies of them made by a seeded generator
/// (`--seed S`): byte flips, runs of bytes set to 0x00 or 0xFF, truncations,
/// 4- and 8-byte fields swapped or overwritten with extreme values.  Inputs
/// of the fixed-size entry (byte 3 is 0xFF) mostly have their plan damaged
/// instead, field by field: destinations moved by a little or onto another
/// range, sizes grown, fields copied from one another or set to extremes.
/// Coverage-guided runs use libFuzzer instead (fuzz/run.py).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size);

namespace {

std::vector<std::uint8_t> damaged(const std::vector<std::uint8_t> &seed, std::mt19937_64 &rng) {
    std::vector<std::uint8_t> out = seed;
    if (out.size() < 16) return out;
    auto at = [&](std::size_t width) { return std::size_t(rng() % (out.size() - width)); };
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 6) {
            case 0: out[at(1)] ^= std::uint8_t(1u << (rng() % 8)); break;
            case 1: {
                const std::size_t p = at(8), n = 1 + rng() % 8;
                std::memset(out.data() + p, rng() % 2 ? 0xFF : 0x00, n);
                break;
            }
            case 2: out.resize(4 + rng() % (out.size() - 4)); break;
            case 3: {
                const std::size_t w = rng() % 2 ? 8 : 4, a = at(w), b = at(w);
                for (std::size_t k = 0; k < w; ++k) std::swap(out[a + k], out[b + k]);
                break;
            }
            case 4: {
                static const std::uint64_t extremes[] = {0,     1,    0x7FFFFFFF, 0xFFFFFFFF, 0x8000000000000000ull,
                                                         ~0ull, 4096, 65536};
                const std::uint64_t v = extremes[rng() % 8];
                std::memcpy(out.data() + at(8), &v, 8);
                break;
            }
            default: out[at(1)] = std::uint8_t(rng());
        }
        if (out.size() < 16) break;
    }
    return out;
}

/// A fixed-size input with its plan damaged: 1 to 3 of its 64-bit fields
/// (buffer size, ranges, thread boundaries) changed the way a damaged file
/// could change what the builder computes.
std::vector<std::uint8_t> damaged_plan(const std::vector<std::uint8_t> &seed, std::mt19937_64 &rng) {
    std::vector<std::uint8_t> out = seed;
    const std::size_t threads = 1 + out[0] % 4;
    const std::size_t fields = 1 + 3 * (std::size_t(out[1]) + out[2]) + threads + 1;
    if (out.size() < 4 + 8 * fields) return out;
    auto at = [&](std::size_t f) { return out.data() + 4 + 8 * f; };
    auto get = [&](std::size_t f) {
        std::uint64_t v;
        std::memcpy(&v, at(f), 8);
        return v;
    };
    auto set = [&](std::size_t f, std::uint64_t v) { std::memcpy(at(f), &v, 8); };
    const int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
        const std::size_t f = rng() % fields, g = rng() % fields;
        static const std::uint64_t small[] = {1, 2, 4, 8, 16, 64, 4096};
        switch (rng() % 6) {
            case 0: set(f, get(f) + small[rng() % 7]); break;
            case 1: set(f, get(f) - small[rng() % 7]); break;
            case 2: set(f, get(g)); break;                          // a duplicate
            case 3: set(f, get(g) + get((g + 1) % fields)); break;  // just past another range
            case 4: set(f, get(f) + get(g)); break;
            default: {
                static const std::uint64_t extremes[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, ~0ull, ~0ull - 7};
                set(f, extremes[rng() % 6]);
            }
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    std::uint64_t seed = 1, mutations = 0;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--mutations") && i + 1 < argc)
            mutations = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::ifstream f(argv[i], std::ios::binary);
            if (!f) return std::fprintf(stderr, "cannot read %s\n", argv[i]), 2;
            seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty()) return std::fprintf(stderr, "no seed files given\n"), 2;
    for (const auto &s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    // With PELMA_FUZZ_LAST set, each damaged input is first written to that
    // file, so the one a failure stopped on can be replayed.
    const char *last = std::getenv("PELMA_FUZZ_LAST");
    std::mt19937_64 rng(seed);
    for (std::uint64_t m = 0; m < mutations; ++m) {
        const std::vector<std::uint8_t> &from = seeds[m % seeds.size()];
        const bool plan = from.size() > 3 && from[3] == 0xFF && rng() % 4 != 0;
        const std::vector<std::uint8_t> input = plan ? damaged_plan(from, rng) : damaged(from, rng);
        if (last)
            std::ofstream(last, std::ios::binary)
                .write(reinterpret_cast<const char *>(input.data()), std::streamsize(input.size()));
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("executions: %llu (%zu seeds, %llu damaged copies, seed %llu)\n",
                (unsigned long long)(seeds.size() + mutations), seeds.size(), (unsigned long long)mutations,
                (unsigned long long)seed);
    return 0;
}
