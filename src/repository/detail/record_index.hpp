#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/environment.hpp"

namespace tessivar::repository::detail {

// Lookups over the store's list by position, so that nothing has to scan the whole history:
// - by ID: the first position with that ID, and from each position the next one with the same ID
//   (duplicates are legal and rare, so a chain through the positions costs nothing when absent);
// - the active positions, overall and per user, in store order;
// - the highest ID.
// Not synchronised: the store guards it with its own lock.
class RecordIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // `env` was appended at position Size().
  void Append(const domain::Environment& env);
  // The record at `position` (owned by `user`) went from active to not or back.
  void ActiveChanged(std::size_t position, const std::string& user, bool active);

  std::size_t Size() const { return next_same_id_.size(); }
  std::size_t First(std::int64_t id) const;
  std::size_t Next(std::size_t position) const { return next_same_id_[position]; }

  const std::set<std::size_t>& Active() const { return active_; }
  // The user's active positions, or nullptr when the user has none.
  const std::set<std::size_t>* UserActive(std::string_view user) const;
  std::int64_t MaxID() const { return max_id_; }

 private:
  struct Chain {
    std::size_t first;
    std::size_t last;
  };
  // Lets the per-user map be searched with a string_view, without building a string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_map<std::int64_t, Chain> by_id_;
  std::vector<std::size_t> next_same_id_;
  std::set<std::size_t> active_;
  std::unordered_map<std::string, std::set<std::size_t>, TextHash, std::equal_to<>> user_active_;
  std::int64_t max_id_ = 0;
};

}  // namespace tessivar::repository::detail
