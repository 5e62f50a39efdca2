// The library's exports as the host uses them: function pointers and the
// addresses of exported variables, resolved at run time. The host reaches
// the library through nothing else.
#pragma once

#include <cstdint>

#include "korvel1.h"

namespace korvel1::host {

struct LibraryApi {
    // Lifecycle
    decltype(&::startPLC) startPLC = nullptr;
    decltype(&::stopPLC) stopPLC = nullptr;
    char **PLC_ID = nullptr;
    uint64_t *common_ticktime = nullptr;
    uint32_t *tick = nullptr;
    // Debugger
    decltype(&::suspendDebug) suspendDebug = nullptr;
    decltype(&::resumeDebug) resumeDebug = nullptr;
    decltype(&::RegisterDebugVariable) RegisterDebugVariable = nullptr;
    decltype(&::ResetDebugVariables) ResetDebugVariables = nullptr;
    decltype(&::GetDebugData) GetDebugData = nullptr;
    decltype(&::FreeDebugData) FreeDebugData = nullptr;
    // Logs
    decltype(&::LogMessage) LogMessage = nullptr;
    decltype(&::GetLogCount) GetLogCount = nullptr;
    decltype(&::GetLogMessage) GetLogMessage = nullptr;
    // Python bridge
    decltype(&::PythonIterator) PythonIterator = nullptr;
    // Tick alignment
    decltype(&::align_tick) align_tick = nullptr;
    // Retain store, read before a start
    decltype(&::GenerateCRC32Sum) GenerateCRC32Sum = nullptr;
    // Optional: null when the library does not export it (it is newer).
    decltype(&::korvel1_get_retain_save_status) retain_save_status = nullptr;
    // The PLC thread, for the real-time mode. Optional: null when the
    // library does not export it (korvel1_plc_thread_native is newer).
    korvel1_handle *PLC_thread = nullptr;
    decltype(&::korvel1_plc_thread_native) plc_thread_native = nullptr;
    // The variable table, to read a value that is not traced (the value a
    // force replaces). Optional: null when not exported.
    decltype(&::__for_each_variable_do) for_each_variable_do = nullptr;
    decltype(&::UnpackVar) UnpackVar = nullptr;
    // The application's initialisation, which marks the retained variables:
    // what `vars` asks before any start. Optional: null when not exported.
    decltype(&::config_init__) config_init = nullptr;
    // The library's cycle statistics. Optional: null in a library that
    // keeps none.
    decltype(&::korvel1_get_cycle_stats) get_cycle_stats = nullptr;
    decltype(&::korvel1_reset_cycle_stats) reset_cycle_stats = nullptr;
    // Simulated runs, for virtual time. Optional: null in a library without them.
    decltype(&::korvel1_sim_start) sim_start = nullptr;
    decltype(&::korvel1_sim_step) sim_step = nullptr;
    decltype(&::korvel1_sim_stop) sim_stop = nullptr;
    decltype(&::korvel1_python_pending) python_pending = nullptr;
    // Which load of a library this is (0: none). A library loaded again may
    // sit elsewhere in memory, so what was read from an earlier load, such
    // as pointers into its variable table, is read again.
    uint64_t load_serial = 0;
};

} // namespace korvel1::host
