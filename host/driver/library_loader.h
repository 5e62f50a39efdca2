// Loads the PLC library by path and resolves every export the host uses.
#pragma once

#include <string>

#include "driver/library_api.h"
#include "os/host_module.h" // the host's modules, loaded the same way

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

} // namespace korvel1::host
