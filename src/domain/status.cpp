#include "domain/status.hpp"

#include <mutex>
#include <ostream>
#include <set>

namespace tessivar::domain {
namespace {

// The texts of `Other` statuses met so far. Set elements never move, so a status can point at one.
const std::string* Interned(std::string_view text) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> texts;
  std::lock_guard lock(mu);
  auto it = texts.find(text);
  if (it == texts.end()) it = texts.emplace(text).first;
  return &*it;
}

}  // namespace

Status Status::FromText(std::string_view text) {
  for (std::uint8_t v = Enqueued; v < Other; ++v) {
    if (kNames[v] == text) return Status(static_cast<Value>(v));
  }
  Status other;
  if (!text.empty()) other.other_ = Interned(text);
  return other;
}

std::string_view Status::Text() const {
  if (value_ != Other) return kNames[value_];
  return other_ ? std::string_view(*other_) : std::string_view();
}

std::ostream& operator<<(std::ostream& out, const Status& status) { return out << status.Text(); }

}  // namespace tessivar::domain
