// The parts of the platform layer that are the same on every backend: the C
// runtime's locale switch and the fault injection that tests use.
#include <atomic>
#include <clocale>

#include "platform/fault_injection.h"
#include "platform/platform.h"

namespace korvel1::platform {

namespace {
// Armed by tests on any thread, consumed by the creating thread.
std::atomic<uint32_t> creation_countdown{0};
std::atomic<uint32_t> creation_error{0};
std::atomic<uint32_t> timer_set_failures{0};
std::atomic<uint32_t> timer_set_error{0};
std::atomic<void (*)()> wait_pause{nullptr};
} // namespace

void set_numeric_locale_c() { std::setlocale(LC_NUMERIC, "C"); }

void inject_creation_failure(uint32_t nth, uint32_t error_code) {
    creation_error.store(error_code, std::memory_order_relaxed);
    creation_countdown.store(nth, std::memory_order_release);
}

void inject_timer_set_failure(uint32_t count, uint32_t error_code) {
    timer_set_error.store(error_code, std::memory_order_relaxed);
    timer_set_failures.store(count, std::memory_order_release);
}

void inject_wait_pause(void (*pause)()) { wait_pause.store(pause, std::memory_order_release); }

void run_wait_pause() {
    if (wait_pause.load(std::memory_order_relaxed) == nullptr) return;
    if (auto pause = wait_pause.exchange(nullptr, std::memory_order_acq_rel)) pause();
}

bool take_creation_failure(uint32_t *error_code) {
    uint32_t left = creation_countdown.load(std::memory_order_acquire);
    while (left != 0) {
        if (creation_countdown.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            if (left != 1) return false;
            *error_code = creation_error.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

bool take_timer_set_failure(uint32_t *error_code) {
    uint32_t left = timer_set_failures.load(std::memory_order_acquire);
    while (left != 0) {
        if (timer_set_failures.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            *error_code = timer_set_error.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

} // namespace korvel1::platform
