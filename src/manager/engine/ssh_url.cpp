/*
 * Splits an ssh address into its parts and turns them into the command line of the ssh child that
 * reaches the remote daemon. ParseSSHURL does all the checking; SSHArguments copies the fields as
 * they are, so a target should come from the parser. Empty optional fields mean that the matching
 * option is left out.
 */
#include "manager/engine/ssh_url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <initializer_list>

namespace tessivar::manager::engine {
namespace {

Result<SSHTarget> Invalid(std::string reason) {
  return {{}, Error("ssh host connection is not valid: " + std::move(reason))};
}

bool SafePathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-';
}

// The pieces joined into one string. Used where a literal would go in front of a temporary string:
// GCC 12 at -O3 reports a false -Wrestrict for `"x" + std::string(y)`.
std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  out.reserve(size);
  for (auto piece : pieces) out.append(piece);
  return out;
}

}  // namespace

Result<SSHTarget> ParseSSHURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Invalid(Join({"\"", url, "\" is not a URL: ", parsed.error().message()}));
  if (parsed->scheme() != "ssh") {
    return Invalid("expected scheme ssh, got \"" + std::string(parsed->scheme()) + "\"");
  }
  if (parsed->has_password()) return Invalid("plain-text password is not supported");
  if (parsed->has_query()) return Invalid("extra query after the host: \"" + std::string(parsed->encoded_query()) + "\"");
  if (parsed->has_fragment()) {
    return Invalid("extra fragment after the host: \"" + std::string(parsed->encoded_fragment()) + "\"");
  }
  SSHTarget target;
  target.user = parsed->has_userinfo() ? std::string(parsed->user()) : std::string();
  if (parsed->has_userinfo() && target.user.empty()) return Invalid("empty user name");
  target.host = std::string(parsed->host_address());
  if (target.host.empty()) return Invalid("no host specified");
  // ssh could take such a name for an option.
  if (target.host.front() == '-') return Invalid("host name begins with \"-\"");
  if (parsed->has_port()) {
    target.port = std::string(parsed->port());
    // port_number() is 0 for a port that does not fit 16 bits too, so "70000" is refused along
    // with "0" and an empty port.
    if (target.port.empty() || parsed->port_number() == 0) return Invalid("invalid port \"" + target.port + "\"");
  }
  // path() decodes percent escapes, so the character check sees the text the remote shell would
  // get: "/a%20b" becomes "/a b" and is refused.
  target.path = std::string(parsed->path());
  if (target.path == "/") target.path.clear();
  if (!std::all_of(target.path.begin(), target.path.end(), SafePathChar)) {
    return Invalid("unsupported characters in socket path \"" + target.path + "\"");
  }
  return {std::move(target), {}};
}

std::vector<std::string> SSHArguments(const SSHTarget& target) {
  std::vector<std::string> args{"ssh", "-o ConnectTimeout=30", "-T"};
  if (!target.user.empty()) {
    args.push_back("-l");
    args.push_back(target.user);
  }
  if (!target.port.empty()) {
    args.push_back("-p");
    args.push_back(target.port);
  }
  // Ends ssh's own options; the words after the host form the remote command.
  args.push_back("--");
  args.push_back(target.host);
  args.push_back("docker");
  if (!target.path.empty()) {
    args.push_back("--host");
    args.push_back("unix://" + target.path);
  }
  args.push_back("system");
  args.push_back("dial-stdio");
  return args;
}

std::string URLHost(std::string_view host) {
  // The port is not part of `host`, so a colon marks an IPv6 literal: "::1" becomes "[::1]".
  if (host.find(':') != std::string_view::npos) return Join({"[", host, "]"});
  return std::string(host);
}

}  // namespace tessivar::manager::engine
