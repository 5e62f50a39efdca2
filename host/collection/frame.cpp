/*
 * Finds a variable's value by binary search of the layout's ascending indices, then reads values
 * at the same position.
 */
#include "collection/frame.h"

#include <algorithm>

namespace korvel1::host {

namespace {

const std::vector<uint32_t> kNoIndices;

} // namespace

const std::vector<uint32_t> &Frame::indices() const {
    return layout ? layout->indices : kNoIndices;
}

const RawValue *Frame::find(uint32_t index) const {
    const std::vector<uint32_t> &all = indices();
    const auto it = std::lower_bound(all.begin(), all.end(), index);
    if (it == all.end() || *it != index) return nullptr;
    const size_t position = static_cast<size_t>(it - all.begin());
    // Values may be shorter than the indices; a missing one reads as null.
    return position < values.size() ? &values[position] : nullptr;
}

} // namespace korvel1::host
