#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tessivar::manager::engine {

// A remote daemon reached through `ssh ... docker system dial-stdio`.
struct SSHTarget {
  std::string user;  // empty: ssh's own default
  std::string host;  // bare, IPv6 literals without brackets
  std::string port;  // empty: ssh's own default
  std::string path;  // daemon socket on the remote host; empty: the remote docker's default
};

// Parses "ssh://[user@]host[:port][/socket-path]". Every failure reads
// "ssh host connection is not valid: <reason>". Passwords, queries and fragments are refused, and
// so is a socket path with characters other than letters, digits and "/._-", because the remote
// shell reads the path as part of a command line.
Result<SSHTarget> ParseSSHURL(std::string_view url);

// The argument list of the ssh child, program name first:
// ssh -o ConnectTimeout=30 -T [-l user] [-p port] -- host docker [--host unix://path] system dial-stdio
std::vector<std::string> SSHArguments(const SSHTarget& target);

// The host as it appears in a URL: IPv6 literals in brackets.
std::string URLHost(std::string_view host);

}  // namespace tessivar::manager::engine
