/*
 * Tallies removals per reason word in process memory: a word is matched to its slot by position,
 * and a word outside the list is not counted and reads as zero.
 */
#include "service/removals.hpp"

#include <array>
#include <atomic>

#include "domain/environment.hpp"

namespace tessivar::service {
namespace {

constexpr std::array<std::string_view, 4> kReasons = {domain::ReasonUser, domain::ReasonExpired, domain::ReasonIdle,
                                                      domain::ReasonBackEnd};
// Slot i belongs to kReasons[i], so the two arrays share one size.
std::array<std::atomic<std::int64_t>, kReasons.size()> counts{};

std::atomic<std::int64_t>* counter(std::string_view reason) {
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    if (kReasons[i] == reason) return &counts[i];
  }
  return nullptr;
}

}  // namespace

void CountRemoval(std::string_view reason) {
  if (auto* c = counter(reason)) c->fetch_add(1, std::memory_order_relaxed);
}

std::int64_t RemovalCount(std::string_view reason) {
  auto* c = counter(reason);
  return c ? c->load(std::memory_order_relaxed) : 0;
}

}  // namespace tessivar::service
