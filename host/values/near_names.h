// "Did you mean": the known words nearest to a mistyped one, for variable
// names, options, commands and console verbs alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel1::host {

// The candidates nearest to word, ignoring case: those at the smallest edit
// distance (a swap of two neighbours counts one edit) within a bound that
// grows with the word's length, or that start with the word when it has at
// least three characters. Empty when none is near or more than `most` are
// equally near (a guess among many helps nobody).
std::vector<std::string>
near_names(std::string_view word, const std::vector<std::string_view> &candidates, size_t most = 3);

// "did you mean 'IN08'?", "did you mean 'STEP1' or 'STEP7'?"; empty when
// nothing is near.
std::string did_you_mean(std::string_view word, const std::vector<std::string_view> &candidates);

} // namespace korvel1::host
