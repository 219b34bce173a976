/*
 * Marks gather through MarkDirty, Refresh turns the marked blocks into text, and Pieces hands out
 * views of that text, which the next Refresh may invalidate.
 */
#include "repository/detail/json_blocks.hpp"

#include <algorithm>
#include <cassert>

namespace tessivar::repository::detail {

JsonBlocks::JsonBlocks(std::size_t records_per_block) : records_per_block_(records_per_block) {
  assert(records_per_block_ > 0 && "a block holds at least one record");
}

void JsonBlocks::MarkDirty(std::size_t position) {
  const std::size_t block = position / records_per_block_;
  // New entries start marked: at 256 records per block, position 600 on an empty list is block 2,
  // and blocks 0 and 1 are marked too.
  if (block >= dirty_.size()) dirty_.resize(block + 1, 1);
  dirty_[block] = 1;
}

void JsonBlocks::Refresh(const domain::Environments& envs) {
  // Rounds up: 257 records at 256 per block need 2 blocks.
  const std::size_t blocks = (envs.size() + records_per_block_ - 1) / records_per_block_;
  assert(dirty_.size() <= blocks && "marks only for records that exist");
  dirty_.resize(blocks, 1);
  text_.resize(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (!dirty_[b]) continue;
    const std::size_t begin = b * records_per_block_;
    const std::size_t end = std::min(envs.size(), begin + records_per_block_);
    std::string& text = text_[b];
    text.clear();
    for (std::size_t i = begin; i < end; ++i) {
      text.push_back(i == 0 ? '[' : ',');
      domain::AppendJSON(text, envs[i]);
    }
    dirty_[b] = 0;
  }
}

void JsonBlocks::Pieces(std::vector<std::string_view>& out) const {
  out.clear();
  // Without records no block holds the opening bracket, so the empty array is written whole.
  if (text_.empty()) {
    out.emplace_back("[]\n");
    return;
  }
  out.reserve(text_.size() + 1);
  for (const std::string& text : text_) out.emplace_back(text);
  out.emplace_back("]\n");
}

}  // namespace tessivar::repository::detail
