// What --opcua and its options ask of the OPC UA server.
#pragma once

#include <cstdint>
#include <string>

namespace korvel1::host {

struct OpcuaSettings {
    std::string address = "127.0.0.1";
    uint16_t port = 4840;
    bool writes = false;        // inputs take writes (as set values held by "opcua")
    std::string users_file;     // "name:password" lines; needed for writes and other addresses
    uint32_t max_sessions = 64; // one more is refused with BadTooManySessions
};

} // namespace korvel1::host
