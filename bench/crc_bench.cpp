// CRC-32 throughput: GenerateCRC32Sum against zlib's crc32 over the same
// bytes, 4 KiB and 1 MiB. Both compute the same reflected CRC-32; the
// benchmark checks that before it measures.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "korvel1.h"

namespace {

// The fixed seed gives both benchmarks identical bytes for a given size. Each byte is the top one
// of the state, since the low bits of a generator modulo 2^32 repeat after short cycles.
std::vector<uint8_t> pseudo_random_bytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = 0x12345678u;
    for (uint8_t &b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

void same_crc_or_abort(const std::vector<uint8_t> &bytes) {
    const uint32_t ours = GenerateCRC32Sum(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    const uLong theirs = crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
    // uLong can be 64 bits wide, hence the cast before comparing. abort also works in builds that
    // compile assert out.
    if (ours != static_cast<uint32_t>(theirs)) std::abort();
}

void BM_GenerateCRC32Sum(benchmark::State &state) {
    const std::vector<uint8_t> bytes = pseudo_random_bytes(static_cast<size_t>(state.range(0)));
    // Runs before the timed loop, so neither the filling nor the check counts.
    same_crc_or_abort(bytes);
    uint32_t crc = 0;
    for (auto _ : state) {
        // Feeding each result into the next call chains the iterations, so no call can be reused
        // for another.
        crc = GenerateCRC32Sum(bytes.data(), static_cast<uint32_t>(bytes.size()), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32(benchmark::State &state) {
    const std::vector<uint8_t> bytes = pseudo_random_bytes(static_cast<size_t>(state.range(0)));
    same_crc_or_abort(bytes);
    uLong crc = 0;
    for (auto _ : state) {
        crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
        benchmark::DoNotOptimize(crc);
    }
    // Turns the time into a byte rate: 1000 iterations at 4096 bytes count as 4096000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

// Each Arg arrives as state.range(0), here 4096 and 1048576 bytes.
BENCHMARK(BM_GenerateCRC32Sum)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();
