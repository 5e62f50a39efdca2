// The monitor's page and its scripts, embedded into the program when it is
// built (from host/web/page/, see embed_page.cmake): nothing is fetched
// from elsewhere at run time.
#pragma once

#include <cstddef>
#include <span>

namespace korvel1::host {

struct PageAsset {
    const char *path; // "/", "/monitor.js", ...
    const char *content_type;
    const unsigned char *data;
    size_t size;
};

std::span<const PageAsset> page_assets();

} // namespace korvel1::host
