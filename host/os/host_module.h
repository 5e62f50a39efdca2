// A part of the host built apart, loaded only when a run needs it (on
// Linux the embedded interpreter, libmosquitto, the prompt line's libedit,
// whose libraries a run without them would carry in memory for nothing):
// the module file beside this program, else in the install tree's module
// directory. Never unloaded. Defined beside the PLC library's loader
// (driver/library_loader.cpp), the one place that loads shared libraries.
#pragma once

#include <string>

namespace korvel1::host {

// Null with error naming what was tried and why it failed.
void *open_host_module(const std::string &file, std::string &error);
void *host_module_symbol(void *module, const char *name);

} // namespace korvel1::host
