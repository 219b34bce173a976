/*
 * Works out the host a route to a job's node leads to. ParseNodeAddresses maps node names to
 * addresses, ThisHostNames gives the names that mean this machine, and RouteHost combines the two.
 */
#include "manager/slurm/nodes.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace tessivar::manager::slurm {
namespace {

// The value of "KEY=" among a line's blank-separated words, or nothing.
std::string_view Field(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    // The "=" must follow the key directly, so a longer key that merely begins with it does not
    // match.
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == '=') {
      return word.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

// The prefix takes in the whole 127 block, not one address.
bool IsLoopback(std::string_view address) {
  return address == "localhost" || address == "::1" || address.starts_with("127.");
}

}  // namespace

NodeAddresses ParseNodeAddresses(std::string_view listing) {
  NodeAddresses addresses;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    const std::string_view name = Field(line, "NodeName");
    if (name.empty()) continue;
    std::string_view address = Field(line, "NodeAddr");
    if (address.empty()) address = name;
    // emplace keeps the first address when a node name comes twice.
    addresses.emplace(std::string(name), std::string(address));
  }
  return addresses;
}

std::string RouteHost(std::string_view node, const NodeAddresses& addresses, const std::vector<std::string>& this_host) {
  // The node's name is tried first, then its address, as either can show that the node is this
  // host.
  if (std::find(this_host.begin(), this_host.end(), node) != this_host.end()) return "localhost";
  auto found = addresses.find(node);
  const std::string address = found == addresses.end() ? std::string(node) : found->second;
  if (IsLoopback(address) || std::find(this_host.begin(), this_host.end(), address) != this_host.end()) {
    return "localhost";
  }
  // Brackets keep the address's colons apart from the one before a port.
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

std::vector<std::string> ThisHostNames() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the array is offered, so the last stays zero and the name is always
  // terminated. On failure the list is empty, and only a loopback address then leads to
  // "localhost".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
  std::string full(name);
  std::vector<std::string> names{full};
  if (auto dot = full.find('.'); dot != std::string::npos) names.push_back(full.substr(0, dot));
  return names;
}

}  // namespace tessivar::manager::slurm
