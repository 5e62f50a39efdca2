// The library as startPLC leaves it, without the PLC thread: the semaphores
// are created as startPLC creates them and __init runs as at a start, so
// that the calling thread can play the PLC thread. Shared by cycle_bench
// (time) and cycle_profile (instruction counts under callgrind).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "debugger/variable_table.h"
#include "korvel1.h"
#include "platform/platform.h"

namespace korvel1::bench {

// What the host has asked of the debugger while the cycles run.
enum class DebugMode {
    Off,           // suspendDebug(1), nothing registered: the cheapest path
    RegisteredOff, // all variables registered, then suspendDebug(1)
    AllTraced,     // all variables registered and debugging on
    OneTraced,     // one variable registered and debugging on
};

// A working directory of its own for the object's lifetime: the retain
// store saves into the working directory.
class Scratch {
  public:
    Scratch() {
        original_ = std::filesystem::current_path();
        directory_ = std::filesystem::temp_directory_path() /
                     ("korvel1-bench-" + std::to_string(korvel1::platform::monotonic_ns()));
        std::filesystem::create_directory(directory_);
        std::filesystem::current_path(directory_);
    }
    ~Scratch() {
        std::filesystem::current_path(original_);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

  private:
    std::filesystem::path original_;
    std::filesystem::path directory_;
};

inline void start_without_thread() {
    namespace plat = korvel1::platform;
    debug_sem = plat::semaphore_create(1, 1);
    debug_wait_sem = plat::semaphore_create(0, 1);
    python_sem = plat::semaphore_create(1, 1);
    python_wait_sem = plat::semaphore_create(0, 1);
    __init(0, nullptr);
}

inline void stop_without_thread() {
    namespace plat = korvel1::platform;
    __cleanup();
    for (korvel1_handle *handle : {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem}) {
        plat::handle_close(*handle);
        *handle = nullptr;
    }
}

inline void register_all_variables() {
    for (uint32_t index = 0; index < korvel1::debugger::kApplicationVariableCount; ++index)
        RegisterDebugVariable(index, nullptr);
}

// suspendDebug(0) holds the debug section until resumeDebug; registering
// inside it is what a host does.
inline void enter_mode(DebugMode mode) {
    suspendDebug(0);
    if (mode == DebugMode::OneTraced)
        RegisterDebugVariable(24, nullptr); // a UINT in the middle of the first word
    else if (mode != DebugMode::Off)
        register_all_variables();
    resumeDebug();
    if (mode == DebugMode::Off || mode == DebugMode::RegisteredOff) suspendDebug(1);
}

inline void leave_mode() { ResetDebugVariables(); }

} // namespace korvel1::bench
