// Loads the PLC library by path and resolves every export the host uses.
#pragma once

#include <string>

#include "driver/library_api.h"

namespace korvel1::host {

class LoadedLibrary {
  public:
    LoadedLibrary() = default;
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;
    ~LoadedLibrary();

    // false with error naming the path and the reason (or the missing export).
    bool load(const std::string &path, std::string &error);
    const LibraryApi &api() const { return api_; }
    // Never unload: a thread of ours may still be inside the library.
    void keep_loaded() { module_ = nullptr; }

  private:
    void *resolve(const char *name, std::string &missing) const;

    void *module_ = nullptr;
    LibraryApi api_;
};

// The library this program runs unless told otherwise: the one beside it
// (libKorvel1.so in a build tree, Korvel1.dll), else on Linux the installed
// libKorvel1.so.1 that the program's run path leads to.
std::string default_library_path();

// A part of the host built apart, loaded only when a run needs it (on
// Linux the embedded interpreter, whose libraries a run without Python
// would carry in memory for nothing): the module file beside this
// program, else in the install tree's module directory. Never unloaded.
// Null with error naming what was tried and why it failed.
void *open_host_module(const std::string &file, std::string &error);
void *host_module_symbol(void *module, const char *name);

} // namespace korvel1::host
