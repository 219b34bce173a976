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
// (createReverseProxy, like RouteTable's rtable, keeps the lower-case name it has always had
// although it is used outside this folder.)
Result<RelayTarget> createReverseProxy(std::string_view target_url);
// The same for a back end that knows its target's host (a name or a bare address, IPv6 without
// brackets) and port: nothing to parse, only an empty host or port is refused.
Result<RelayTarget> createReverseProxy(std::string host, std::string port);

// The route table every back end owns: environment ID to relay record. An entry is replaced on
// re-registration and deleted when its environment's removal starts (the back end's Remove, right
// after the status "deleting" is stored), so nothing is relayed to a port that may soon serve
// someone else. Only environments whose stored status is "running" are relayed to in any case.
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
