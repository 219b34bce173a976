// Connection counting, the descriptor limit and giving memory back: what keeps one client from
// taking the server from everyone else.
#include "http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessivar::http {

std::size_t ConnectionCounter::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// IPv4 peers are counted under their IPv4-mapped IPv6 form, so a dual-stack socket and an IPv4
// socket count one address once.
ConnectionCounter::Key ConnectionCounter::KeyOf(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, peer.to_v4()).to_bytes();
  return peer.to_v6().to_bytes();
}

bool ConnectionCounter::Acquire(const boost::asio::ip::address& peer) {
  if (per_address_ > 0) {
    std::lock_guard lock(mu_);
    std::size_t& count = by_address_[KeyOf(peer)];
    if (count >= per_address_) return false;
    ++count;
  }
  total_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ConnectionCounter::Release(const boost::asio::ip::address& peer) {
  total_.fetch_sub(1, std::memory_order_relaxed);
  if (per_address_ == 0) return;
  std::lock_guard lock(mu_);
  const auto it = by_address_.find(KeyOf(peer));
  if (it == by_address_.end()) return;
  if (--it->second == 0) by_address_.erase(it);
}

std::size_t ConnectionCounter::From(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mu_);
  const auto it = by_address_.find(KeyOf(peer));
  return it == by_address_.end() ? 0 : it->second;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    Release();
    counter_ = other.counter_;
    peer_ = other.peer_;
    other.counter_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::Release() {
  if (counter_ != nullptr) counter_->Release(peer_);
  counter_ = nullptr;
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t ConnectionCeiling(std::uint64_t descriptor_limit, std::size_t reserve) {
  // Below the reserve there is still room for a few connections, so the server answers at all.
  const std::uint64_t floor = 16;
  if (descriptor_limit <= reserve + floor) return floor;
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit - reserve, SIZE_MAX));
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tessivar::http
