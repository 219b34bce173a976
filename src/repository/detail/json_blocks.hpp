#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/environment.hpp"

namespace tessivar::repository::detail {

// The state file's document, kept serialised in blocks of consecutive records so that a change
// re-serialises only the block it touched: a rewrite of a long history then costs the write, not
// the serialising. Blocks are joined without copying: Pieces() lists them for the writer in order.
//
// Two guards: MarkDirty runs under the store's exclusive lock (it records which records changed);
// Refresh and Pieces run under the writer's mutex, Refresh also under the store's shared lock
// (it reads the records and clears the marks). The two lock sets exclude each other.
class JsonBlocks {
 public:
  static constexpr std::size_t kDefaultRecordsPerBlock = 256;

  explicit JsonBlocks(std::size_t records_per_block = kDefaultRecordsPerBlock);

  // Record `position` changed or was appended.
  void MarkDirty(std::size_t position);
  // Serialises every marked block of `envs` again.
  void Refresh(const domain::Environments& envs);
  // The document for the list as of the last Refresh: the JSON array and one line feed.
  void Pieces(std::vector<std::string_view>& out) const;

 private:
  std::size_t records_per_block_;
  std::vector<std::string> text_;  // block b starts with "[" (b == 0) or ","
  std::vector<char> dirty_;        // one mark per block; char, not vector<bool>, for speed
};

}  // namespace tessivar::repository::detail
