#include "repository/detail/record_index.hpp"

#include <algorithm>

namespace tessivar::repository::detail {

void RecordIndex::Append(const domain::Environment& env) {
  const std::size_t position = next_same_id_.size();
  next_same_id_.push_back(kNone);
  auto [it, inserted] = by_id_.try_emplace(env.ID, Chain{position, position});
  if (!inserted) {
    next_same_id_[it->second.last] = position;
    it->second.last = position;
  }
  // Starts at 0: IDs are handed out from 1 upwards, so a stored ID below 1 never raises it.
  max_id_ = std::max(max_id_, env.ID);
  if (env.Active()) ActiveChanged(position, env.User, true);
}

void RecordIndex::ActiveChanged(std::size_t position, const std::string& user, bool active) {
  if (active) {
    active_.insert(position);
    user_active_[user].insert(position);
    return;
  }
  active_.erase(position);
  auto it = user_active_.find(user);
  if (it == user_active_.end()) return;
  it->second.erase(position);
  // Users come and go; keep only those with something active.
  if (it->second.empty()) user_active_.erase(it);
}

std::size_t RecordIndex::First(std::int64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? kNone : it->second.first;
}

const std::set<std::size_t>* RecordIndex::UserActive(std::string_view user) const {
  auto it = user_active_.find(user);
  return it == user_active_.end() ? nullptr : &it->second;
}

}  // namespace tessivar::repository::detail
