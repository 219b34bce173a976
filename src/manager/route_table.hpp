#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "manager/manager.hpp"
#include "support/error.hpp"

namespace tessivar::manager {

// Builds the relay target for a target "http://host:port" (empty path, no query). The relay keeps
// the inbound path, query and Host header; see the HTTP layer for what it does on the way.
Result<RelayTarget> createReverseProxy(std::string_view target_url);

// The route table every back end owns: environment ID to relay record. Entries are replaced on
// re-registration and never deleted; a stale entry is harmless because only environments whose
// stored status is "running" are relayed to.
class RouteTable {
 public:
  void registerRoute(std::int64_t id, RelayTarget target);
  void removeRoute(std::int64_t id);
  // A copy of the entry, or "no route for environment %d".
  Result<RelayTarget> Route(std::int64_t id) const;

 private:
  mutable std::shared_mutex rw;
  std::unordered_map<std::int64_t, RelayTarget> rtable;
};

}  // namespace tessivar::manager
