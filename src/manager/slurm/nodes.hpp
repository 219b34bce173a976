#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::manager::slurm {

// Node name -> the address Slurm reaches it at, from `scontrol -o show node` (one node a line,
// "NodeName=n2 ... NodeAddr=10.0.0.2 ..."). A node without NodeAddr is reached at its name.
using NodeAddresses = std::map<std::string, std::string, std::less<>>;
NodeAddresses ParseNodeAddresses(std::string_view listing);

// The host a route to a job on `node` leads to: "localhost" when the node is this host (one of
// `this_host`'s names, or an address that is one of them or a loopback address), else the node's address
// (IPv6 in brackets), else the node's name when `addresses` does not know it.
std::string RouteHost(std::string_view node, const NodeAddresses& addresses, const std::vector<std::string>& this_host);

// This host's names as Slurm would call its node: the host name and its first label.
std::vector<std::string> ThisHostNames();

}  // namespace tessivar::manager::slurm
