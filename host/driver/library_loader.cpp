// The one place that knows how the platform loads a shared library.
#include "driver/library_loader.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

#include <climits>
#include <vector>

#include "korvel1.h"

namespace korvel1::host {

namespace {

#ifdef _WIN32
constexpr const char *kLibraryFile = "Korvel1.dll";

std::string executable_directory() {
    std::vector<char> path(MAX_PATH);
    // A path that does not fit is cut and the call returns the buffer's size, so only a result
    // below that size proves the whole path arrived. Until then the buffer doubles: 260, 520, 1040
    // and so on.
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        if (n < path.size()) break;
        path.resize(path.size() * 2);
    }
    std::string full(path.data());
    const size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

// The system's text of an error code, without its line break.
std::string system_message(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    // Trailing spaces and full stops go too, since open_module puts " (error N)" straight after
    // the text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

void *open_module(const std::string &path, std::string &reason) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        // Read before anything else, because a later system call, such as the one inside
        // system_message, may replace the thread's error code.
        const DWORD code = GetLastError();
        const std::string text = system_message(code);
        reason =
            (text.empty() ? "LoadLibrary failed" : text) + " (error " + std::to_string(code) + ")";
    }
    return reinterpret_cast<void *>(module);
}

void *find_symbol(void *module, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void close_module(void *module) { FreeLibrary(static_cast<HMODULE>(module)); }

// Installed, the DLL sits beside the program too.
std::string library_path() { return executable_directory() + "/" + kLibraryFile; }
#else
constexpr const char *kLibraryFile = "libKorvel1.so";

std::string executable_directory() {
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    // A failed or empty read falls back to the working directory, so library_path then tries
    // "./libKorvel1.so" first.
    if (n <= 0) return ".";
    // readlink writes no terminating zero, so the length it returned has to bound the string.
    std::string full(path.data(), static_cast<size_t>(n));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

void *open_module(const std::string &path, std::string &reason) {
    // A bare file name would make dlopen search the system paths instead.
    const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes a library with an unresolved function fail here, with a reason, rather than
    // at the first call into it. RTLD_LOCAL keeps its symbols from satisfying other libraries
    // loaded later.
    void *module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *text = dlerror();
        reason = text ? text : "dlopen failed";
    }
    return module;
}

void *find_symbol(void *module, const char *name) { return dlsym(module, name); }

void close_module(void *module) { dlclose(module); }

// Where the dynamic linker finds the library by its SONAME: through this
// program's run path ($ORIGIN/../lib when installed), or else the system's
// paths. Empty when it finds none.
std::string installed_library_path() {
    const std::string soname = "libKorvel1.so." + std::to_string(KORVEL1_VERSION_MAJOR);
    // Loaded only to ask the linker which file it picked; load() opens the returned path afresh.
    void *module = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) return {};
    struct link_map *map = nullptr;
    std::string path;
    // Copied into a string before dlclose, since the name belongs to the linker's record of the
    // loaded module.
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    dlclose(module);
    return path;
}

// A build tree has the library beside the program; an install tree has it
// where the run path leads.
std::string library_path() {
    std::string beside = executable_directory() + "/" + kLibraryFile;
    if (access(beside.c_str(), F_OK) == 0) return beside;
    std::string installed = installed_library_path();
    // With neither found, the path beside the program is returned all the same, so that the
    // failing load names a concrete file.
    if (installed.empty()) return beside;
    return installed;
}
#endif

// The slot's declared type picks the cast, so one template serves functions and variables. For an
// exported variable the address is that of the variable itself, hence uint32_t * for a uint32_t
// tick. A null address leaves a null slot.
template <typename T> void bind(T &slot, void *address) { slot = reinterpret_cast<T>(address); }

} // namespace

LoadedLibrary::~LoadedLibrary() {
    // module_ is null after a failed load and after keep_loaded(); then nothing is closed.
    if (module_) close_module(module_);
}

void *LoadedLibrary::resolve(const char *name, std::string &missing) const {
    void *address = find_symbol(module_, name);
    // Keeps the first missing name only. The lookups after it still run, and load() checks once at
    // the end.
    if (!address && missing.empty()) missing = name;
    return address;
}

bool LoadedLibrary::load(const std::string &path, std::string &error) {
    std::string reason;
    module_ = open_module(path, reason);
    if (!module_) {
        error = "cannot load the PLC library '" + path + "': " + reason;
        return false;
    }
    static std::atomic<uint64_t> loads{0};
    // fetch_add returns the old value, so the first load gets 1 and 0 stays free for "none". The
    // counter is shared by all LoadedLibrary objects; relaxed order is enough because the numbers
    // only have to differ.
    api_.load_serial = loads.fetch_add(1, std::memory_order_relaxed) + 1;
    std::string missing;
    bind(api_.startPLC, resolve("startPLC", missing));
    bind(api_.stopPLC, resolve("stopPLC", missing));
    bind(api_.PLC_ID, resolve("PLC_ID", missing));
    bind(api_.common_ticktime, resolve("common_ticktime__", missing));
    bind(api_.tick, resolve("__tick", missing));
    bind(api_.suspendDebug, resolve("suspendDebug", missing));
    bind(api_.resumeDebug, resolve("resumeDebug", missing));
    bind(api_.RegisterDebugVariable, resolve("RegisterDebugVariable", missing));
    bind(api_.ResetDebugVariables, resolve("ResetDebugVariables", missing));
    bind(api_.GetDebugData, resolve("GetDebugData", missing));
    bind(api_.FreeDebugData, resolve("FreeDebugData", missing));
    bind(api_.LogMessage, resolve("LogMessage", missing));
    bind(api_.GetLogCount, resolve("GetLogCount", missing));
    bind(api_.GetLogMessage, resolve("GetLogMessage", missing));
    bind(api_.PythonIterator, resolve("PythonIterator", missing));
    bind(api_.align_tick, resolve("align_tick", missing));
    bind(api_.GenerateCRC32Sum, resolve("GenerateCRC32Sum", missing));
    // From here on the lookups bypass resolve(), so an absent export does not fail the load. It
    // leaves a null slot, which callers must test before use.
    bind(api_.retain_save_status, find_symbol(module_, "korvel1_get_retain_save_status"));
    bind(api_.PLC_thread, find_symbol(module_, "PLC_thread"));
    bind(api_.plc_thread_native, find_symbol(module_, "korvel1_plc_thread_native"));
    bind(api_.for_each_variable_do, find_symbol(module_, "__for_each_variable_do"));
    bind(api_.UnpackVar, find_symbol(module_, "UnpackVar"));
    bind(api_.config_init, find_symbol(module_, "config_init__"));
    bind(api_.get_cycle_stats, find_symbol(module_, "korvel1_get_cycle_stats"));
    bind(api_.reset_cycle_stats, find_symbol(module_, "korvel1_reset_cycle_stats"));
    bind(api_.sim_start, find_symbol(module_, "korvel1_sim_start"));
    bind(api_.sim_step, find_symbol(module_, "korvel1_sim_step"));
    bind(api_.sim_stop, find_symbol(module_, "korvel1_sim_stop"));
    bind(api_.python_pending, find_symbol(module_, "korvel1_python_pending"));
    if (!missing.empty()) {
        error = "the PLC library '" + path + "' does not export '" + missing + "'";
        close_module(module_);
        module_ = nullptr;
        // The pointers in api_ lead into the module just closed, so they are cleared with it.
        // load_serial falls back to 0, but the counter does not, so the next load gets a new
        // number.
        api_ = LibraryApi{};
        return false;
    }
    return true;
}

std::string default_library_path() { return library_path(); }

void *open_host_module(const std::string &file, std::string &error) {
    std::vector<std::string> places{executable_directory() + "/" + file};
#ifdef KORVEL1_HOST_MODULE_DIR
    // The adjacent literals are joined at compile time, so the macro must itself be a string
    // literal: "modules" would give "/modules/".
    places.push_back(executable_directory() + "/" KORVEL1_HOST_MODULE_DIR "/" + file);
#endif
    std::string reasons;
    // The first place that loads wins and its handle goes to the caller. error is written only
    // when every place has failed, with the reasons in the order tried, joined by "; ".
    for (const std::string &path : places) {
        std::string reason;
        if (void *module = open_module(path, reason)) return module;
        reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    error = "cannot load the host's module " + file + ": " + reasons;
    return nullptr;
}

void *host_module_symbol(void *module, const char *name) { return find_symbol(module, name); }

} // namespace korvel1::host
