#pragma once

#include <cstdint>

#include "support/error.hpp"

namespace tessivar::work {

// Walks of a folder tree by descriptor. Every step opens the next folder relative to the open one
// above it, with O_NOFOLLOW: a symbolic link inside is counted or removed as the link itself and
// never followed, and a folder swapped for a link while the walk runs is not entered. Whatever the
// environments left in a work folder, the portal never reads or removes anything outside it.

struct TreeSize {
  std::uint64_t bytes = 0;   // space taken on disk (allocated blocks), hard links counted once
  std::uint64_t entries = 0;
  bool complete = true;      // false when some part could not be read (or lies deeper than kMaxDepth)
};

// Folders deeper than this are not entered: each level holds one descriptor.
inline constexpr int kMaxDepth = 256;

// Measures everything inside the open folder `dir` (the descriptor stays the caller's).
TreeSize MeasureTree(int dir);

// Removes everything inside the open folder `dir`; the folder itself stays. Goes on past entries
// it cannot remove and reports the first failure.
Error EmptyTree(int dir);

}  // namespace tessivar::work
