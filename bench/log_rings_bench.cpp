// LogMessage throughput, one and four writers on one level, against a
// ring of the same layout that holds a mutex for the reservation and the
// copy. Both take the tick and the time the same way before they reserve,
// so the two differ only in how they keep writers apart.
//
//   build/<dir>/bench/log_rings_bench --benchmark_min_time=1
// The ratio of interest is items_per_second of LockFree over Mutex for the
// same message size and thread count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "korvel1.h"
#include "logs/log_rings.h"
#include "runtime/cycle_state.h"

namespace {

using korvel1::logs::kRingBytes;
using korvel1::logs::kTrailerBytes;

constexpr uint8_t kLevel = 1;

std::string message_of(int64_t size) {
    std::string text(static_cast<size_t>(size), 'm');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// The baseline: the same 16384-byte ring, 20-byte trailer and cursor
// (offset, count), with one mutex held while reserving and copying.
class MutexRing {
  public:
    void log(const char *message, uint32_t size) {
        IecTime now;
        PLC_GetTime(&now);
        const uint32_t fields[5] = {0, size, korvel1::current_tick(),
                                    static_cast<uint32_t>(now.tv_sec),
                                    static_cast<uint32_t>(now.tv_nsec)};
        uint8_t trailer[kTrailerBytes];
        std::memcpy(trailer, fields, kTrailerBytes);
        std::lock_guard<std::mutex> hold(lock_);
        std::memcpy(trailer, &count_, sizeof count_);
        copy_in(offset_, reinterpret_cast<const uint8_t *>(message), size);
        copy_in((offset_ + size) % kRingBytes, trailer, kTrailerBytes);
        offset_ = (offset_ + size + kTrailerBytes) % kRingBytes;
        ++count_;
    }

    void reset() {
        std::lock_guard<std::mutex> hold(lock_);
        offset_ = 0;
        count_ = 0;
    }

  private:
    void copy_in(uint32_t offset, const uint8_t *bytes, uint32_t count) {
        const uint32_t first = std::min(count, kRingBytes - offset);
        std::memcpy(bytes_ + offset, bytes, first);
        std::memcpy(bytes_, bytes + first, count - first);
    }

    std::mutex lock_;
    uint32_t offset_ = 0;
    uint32_t count_ = 0;
    uint8_t bytes_[kRingBytes];
};

MutexRing mutex_ring;

void LockFree(benchmark::State &state) {
    const std::string message = message_of(state.range(0));
    if (state.thread_index() == 0) ResetLogCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            LogMessage(kLevel, message.data(), static_cast<uint32_t>(message.size())));
    }
    state.SetItemsProcessed(state.iterations());
}

void Mutex(benchmark::State &state) {
    const std::string message = message_of(state.range(0));
    if (state.thread_index() == 0) mutex_ring.reset();
    for (auto _ : state) {
        mutex_ring.log(message.data(), static_cast<uint32_t>(message.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(LockFree)->Arg(32)->Arg(128)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(Mutex)->Arg(32)->Arg(128)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
