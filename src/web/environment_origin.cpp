/*
 * Ties host names to environments and keeps the sessions opened on them. The configured domain is
 * parsed once into a normal form, against which each Host field is then classified; the same form
 * is used to build an environment's origin for redirects. Sessions live in one map under a
 * reader-writer lock: checks share it, while opening and ending sessions take it alone.
 */
#include "web/environment_origin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <vector>

#include "http/text/headers.hpp"

namespace tessivar::web {
namespace {

// Accepts lower-case letters only, so the caller must lower the text first. 63 is the DNS limit
// for one label.
bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Refusing a leading zero rules out port 0 as well as second spellings such as "0443". With at
// most five digits the value cannot exceed 99999, so it fits the int before the range check.
bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  return parsed.ec == std::errc() && value <= 65535;
}

}  // namespace

// Writes `out` only on success; on failure just `error` is set. A colon with nothing after it is
// an error, not a missing port.
bool ParseEnvironmentDomain(std::string_view text, EnvironmentDomain& out, std::string& error) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = lower;
  std::string_view port;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    if (!IsPort(port)) {
      error = "the environment domain's port must be a number from 1 to 65535: " + std::string(text);
      return false;
    }
  }
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // Counts the dots passed rather than the labels: "envs.example.org" ends with 2 and "localhost"
  // with 0, which is why the test below asks for at least 1. An empty name or a doubled dot fails
  // as an empty label.
  int labels = 0;
  for (std::string_view r = rest;; ++labels) {
    const std::size_t dot = r.find('.');
    if (!IsLabel(r.substr(0, dot))) {
      error = "the environment domain must be a DNS name such as envs.example.org: " + std::string(text);
      return false;
    }
    if (dot == std::string_view::npos) break;
    r.remove_prefix(dot + 1);
  }
  if (labels < 1) {
    error = "the environment domain needs at least two labels (envs.example.org): " + std::string(text);
    return false;
  }
  out.host = std::string(rest);
  out.port = std::string(port);
  return true;
}

// The returned port is a view into `host_field`, which must outlive it, and it is set for portal
// hosts too. For "7.envs.example.org:8443" the port is "8443"; the name has 18 characters and the
// domain 16, so the dot is expected at index 1 and the label is "7".
HostName ClassifyHost(std::string_view host_field, const EnvironmentDomain& domain) {
  HostName out;
  std::string_view host = host_field;
  if (!host.empty() && host.front() != '[') {  // an IPv6 literal is never under a domain
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      out.port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string_view d = domain.host;
  if (host.size() < d.size() || !http::text::EqualsIgnoreCase(host.substr(host.size() - d.size()), d)) return out;
  if (host.size() == d.size()) return out;  // the domain itself may be the portal's own name
  if (host[host.size() - d.size() - 1] != '.') return out;  // "xenvs.example.org"
  out.kind = HostName::Kind::Other;
  const std::string_view label = host.substr(0, host.size() - d.size() - 1);
  // Eighteen digits always fit a signed 64-bit integer. A label with a leading zero stays Other,
  // so "07" does not become a second name, and thus a second origin, for environment 7.
  if (label.empty() || label.size() > 18 || label.front() == '0') return out;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), id);
  // from_chars stops at the first character that is no digit, so "7x" is caught by the end test;
  // it does accept a minus sign, which the last test turns away.
  if (ec != std::errc() || end != label.data() + label.size() || id <= 0) return out;
  out.kind = HostName::Kind::Environment;
  out.id = id;
  return out;
}

std::string EnvironmentSessions::Open(std::string user, std::int64_t id, std::int64_t lapses, std::int64_t now) {
  std::string value = secrets::RandomHex(32);
  if (value.empty()) return value;
  std::unique_lock lock(mu_);
  if (sessions_.size() >= kCapacity) {
    // The same comparison as in Check: a session is still good in the second it lapses, so none
    // that Check would accept is dropped here.
    std::erase_if(sessions_, [&](const auto& s) { return s.second.lapses < now; });
  }
  if (sessions_.size() >= kCapacity) {
    // Still full of live sessions: drop the quarter that lapses soonest (their owners ask the
    // portal for a new ticket), so a burst costs one sort, not one per session.
    std::vector<std::int64_t> times;
    times.reserve(sessions_.size());
    for (const auto& s : sessions_) times.push_back(s.second.lapses);
    // With 65536 sessions the cut is index 16384. Entries equal to the cut go too, so at least
    // 16385 leave and there is room for the new one.
    auto cut = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 4);
    std::nth_element(times.begin(), cut, times.end());
    const std::int64_t before = *cut;
    std::erase_if(sessions_, [&](const auto& s) { return s.second.lapses <= before; });
  }
  sessions_.emplace(value, Session{std::move(user), id, lapses});
  return value;
}

// `user` is written only on success, so a caller trying several cookie values in turn keeps no
// name from a failed one. A session for another environment fails like an unknown value.
bool EnvironmentSessions::Check(std::string_view value, std::int64_t id, std::int64_t now, std::string& user) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(value);
  if (it == sessions_.end() || it->second.id != id || it->second.lapses < now) return false;
  user = it->second.user;
  return true;
}

// Sessions are keyed by cookie value, so this goes through the whole map with the lock held
// exclusively.
void EnvironmentSessions::EndUser(std::string_view user) {
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.second.user == user; });
}

std::size_t EnvironmentSessions::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

std::int64_t EnvironmentOrigins::Now() const {
  return clock ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

std::string EnvironmentOrigins::Origin(std::int64_t id, std::string_view request_port) const {
  std::string out = https ? "https://" : "http://";
  out += std::to_string(id);
  out += '.';
  out += domain.host;
  const std::string_view port = domain.port.empty() ? request_port : std::string_view(domain.port);
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

}  // namespace tessivar::web
