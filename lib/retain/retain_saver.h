// The hand-over of the cycle's snapshots of the retained values to the
// thread that writes them, so that the PLC thread never waits on the disk.
//
// Two preallocated slots: the PLC thread fills one while the saver writes
// the other. A snapshot published while the saver is still busy waits in
// its slot; a newer one replaces it (the older is superseded and never
// written), so the cycle never blocks and the disk always gets the newest
// values. Nothing is allocated after start.
//
// Threads: start and stop on the control thread while no PLC thread runs;
// begin, publish and abandon on the PLC thread only; wait_until_idle on any
// thread but the PLC thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel1::retain::saver {

// Writes one snapshot of size bytes; runs on the saver thread.
using WriteSnapshot = void (*)(const uint8_t *snapshot);

struct Memory {
    void *(*allocate)(size_t size);
    void (*release)(void *block);
};

// Allocates the two slots and starts the saver thread, named for tools.
// false when the slots cannot be allocated: then begin answers null. When
// only the thread is missing, publish writes on the caller's thread.
bool start(uint32_t size, WriteSnapshot write, Memory memory);

// The slot to fill with this save's snapshot; null without slots. A
// snapshot published earlier and not yet taken by the saver is reused: it
// is superseded by this one.
uint8_t *begin();
// Hands the slot filled since begin to the saver.
void publish();
// Gives up the slot filled since begin (a snapshot that went wrong).
void abandon();

// Returns once every published snapshot has been written.
void wait_until_idle();

// Writes what is still published, ends the thread, frees the slots. Safe
// without a start and when called twice.
void stop();

// Snapshots that a newer one replaced before the saver took them, since start.
uint64_t superseded();

} // namespace korvel1::retain::saver
