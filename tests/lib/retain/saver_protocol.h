// What the power-loss test and its saver child agree on: the identity, the
// size of the retained region and the file that announces the first save.
#pragma once

#include <cstdint>

namespace korvel1::test::saver {

inline constexpr const char *kIdentity = "5AFE0BAD";
// Sixteen 4-byte values per save, each holding the generation number.
inline constexpr uint32_t kDataSize = 64;
inline constexpr uint32_t kValueSize = 4;
// Created by the child once its first save of a run has completed.
inline constexpr const char *kFirstSaveDone = "first_save_done";
// The child gives up by itself after this long, should nobody kill it.
inline constexpr int kLifetimeSeconds = 60;

} // namespace korvel1::test::saver
