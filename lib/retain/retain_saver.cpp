// The saver thread and its double buffer (see retain_saver.h).
//
// Who owns a slot is one atomic word, so that neither side ever waits for
// the other: bits 0-1 name the published slot waiting for the saver (0 for
// none, else slot + 1), bits 2-3 the slot the saver is writing. The slot
// that the PLC thread fills is the one named in neither field; only the
// PLC thread sets the published field and only the saver sets the writing
// field, each by compare-exchange when the other may be changing the word.
#include "retain/retain_saver.h"

#include <atomic>

#include "platform/platform.h"

namespace korvel1::retain::saver {

namespace {

namespace plat = korvel1::platform;

constexpr uint32_t kNone = 0;
constexpr uint32_t kPublishedMask = 0x3u;
constexpr uint32_t kWritingShift = 2;
constexpr uint32_t kWritingMask = 0x3u << kWritingShift;

constexpr uint32_t published_of(uint32_t word) { return word & kPublishedMask; }
constexpr uint32_t writing_of(uint32_t word) { return (word & kWritingMask) >> kWritingShift; }
constexpr uint32_t tag(int slot) { return static_cast<uint32_t>(slot) + 1; }

// Set by start, cleared by stop, on the control thread; read by the other
// threads only between the two (thread creation and joining order them).
uint8_t *slots[2] = {nullptr, nullptr};
WriteSnapshot write_snapshot = nullptr;
Memory memory{};
plat::Handle thread = nullptr;
// Posted by the PLC thread (a publish) and by the control thread (a wait or
// the stop); taken by the saver. Binary: the saver looks at every flag
// after each wake, so a post that finds it raised loses nothing.
plat::Handle wake = nullptr;
// Posted by the saver when it has served a wait_until_idle.
plat::Handle idle = nullptr;

// The ownership word (header comment). Release on every change that hands
// a slot over, acquire on every read that takes one.
std::atomic<uint32_t> ownership{0};
// The slot the PLC thread fills between begin and publish, or -1; PLC thread.
int filling = -1;
// Requests to the saver, set before wake is posted.
std::atomic<bool> stop_requested{false};
std::atomic<bool> idle_requested{false};
// Counted by the PLC thread, read by any thread.
std::atomic<uint64_t> superseded_count{0};

// Saver side: the published slot becomes the one being written, or -1.
int take_published() {
    uint32_t word = ownership.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t published = published_of(word);
        if (published == kNone) return -1;
        const uint32_t taken =
            (word & ~(kPublishedMask | kWritingMask)) | (published << kWritingShift);
        if (ownership.compare_exchange_weak(word, taken, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return static_cast<int>(published) - 1;
    }
}

void write_published() {
    for (int slot = take_published(); slot >= 0; slot = take_published()) {
        write_snapshot(slots[slot]);
        // The slot's bytes are read; the PLC thread may fill it again.
        ownership.fetch_and(~kWritingMask, std::memory_order_release);
    }
}

// The flags are read before the slots, so that a snapshot published before
// a request is written before that request is answered.
void saver_loop() {
    plat::thread_set_name("korvel1-retain");
    for (;;) {
        plat::wait_for(wake, plat::kWaitForever);
        const bool stopping = stop_requested.load(std::memory_order_acquire);
        const bool answering = idle_requested.exchange(false, std::memory_order_acq_rel);
        write_published();
        if (answering) plat::semaphore_release(idle);
        if (stopping) return;
    }
}

void release_slots() {
    for (uint8_t *&slot : slots) {
        if (slot != nullptr) memory.release(slot);
        slot = nullptr;
    }
}

void close_objects() {
    for (plat::Handle *object : {&wake, &idle}) {
        if (*object != nullptr) plat::handle_close(*object);
        *object = nullptr;
    }
}

// The saver thread with its two semaphores, or nothing at all.
bool start_thread() {
    wake = plat::semaphore_create(0, 1);
    idle = plat::semaphore_create(0, 1);
    if (wake != nullptr && idle != nullptr) thread = plat::thread_create(saver_loop);
    if (thread != nullptr) return true;
    close_objects();
    return false;
}

} // namespace

bool start(uint32_t size, WriteSnapshot write, Memory allocator) {
    stop();
    memory = allocator;
    write_snapshot = write;
    for (uint8_t *&slot : slots)
        slot = static_cast<uint8_t *>(memory.allocate(size > 0 ? size : 1));
    if (slots[0] == nullptr || slots[1] == nullptr) {
        release_slots();
        return false;
    }
    ownership.store(0, std::memory_order_relaxed);
    filling = -1;
    superseded_count.store(0, std::memory_order_relaxed);
    stop_requested.store(false, std::memory_order_relaxed);
    idle_requested.store(false, std::memory_order_relaxed);
    start_thread();
    return true;
}

uint8_t *begin() {
    if (slots[0] == nullptr) return nullptr;
    uint32_t word = ownership.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t published = published_of(word);
        if (published == kNone) {
            // Not written by the saver, and the saver takes only published slots.
            filling = writing_of(word) == tag(0) ? 1 : 0;
            return slots[filling];
        }
        if (ownership.compare_exchange_weak(word, word & ~kPublishedMask, std::memory_order_acquire,
                                            std::memory_order_acquire)) {
            superseded_count.fetch_add(1, std::memory_order_relaxed);
            filling = static_cast<int>(published) - 1;
            return slots[filling];
        }
    }
}

void publish() {
    if (filling < 0) return;
    const int slot = filling;
    filling = -1;
    if (thread == nullptr) {
        write_snapshot(slots[slot]); // no saver thread: the caller writes
        return;
    }
    // The published field is empty: begin emptied it and only this thread fills it.
    ownership.fetch_or(tag(slot), std::memory_order_release);
    plat::semaphore_release(wake);
}

void abandon() { filling = -1; }

void wait_until_idle() {
    if (thread == nullptr) return;
    idle_requested.store(true, std::memory_order_release);
    plat::semaphore_release(wake);
    plat::wait_for(idle, plat::kWaitForever);
}

void stop() {
    if (thread != nullptr) {
        stop_requested.store(true, std::memory_order_release);
        plat::semaphore_release(wake);
        plat::wait_for(thread, plat::kWaitForever);
        plat::handle_close(thread);
        thread = nullptr;
        close_objects();
    }
    filling = -1;
    release_slots();
}

uint64_t superseded() { return superseded_count.load(std::memory_order_relaxed); }

} // namespace korvel1::retain::saver
