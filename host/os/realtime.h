// The real-time mode of a run: the PLC thread's scheduling, set from
// outside once the library has started it. Only the PLC thread changes; the
// host's own threads keep the normal priority. One file per system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel1.h"

namespace korvel1::host {

struct RealtimeRequest {
    int priority = 0;            // real-time priority 1..99; 0: leave the policy as it is
    std::optional<uint32_t> cpu; // pin the PLC thread to this CPU
};

// Applies the request to the running PLC thread. Answers the lines to show:
// what was done, and for each part that could not be done a warning that
// says why; the run goes on either way.
// The PLC thread as the library exports it; either is null in a library
// that does not export it (korvel1_plc_thread_native is newer).
struct PlcThreadExports {
    korvel1_handle *handle = nullptr;                           // PLC_thread
    decltype(&::korvel1_plc_thread_native) native_id = nullptr; // its pthread_t
};

std::vector<std::string> make_plc_thread_realtime(const PlcThreadExports &thread,
                                                  const RealtimeRequest &request);

} // namespace korvel1::host
