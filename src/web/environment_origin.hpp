#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "auth/cookie.hpp"
#include "http/application.hpp"
#include "http/text/headers.hpp"
#include "secrets/tickets.hpp"

namespace tessivar::web {

// Environments served on origins of their own: environment N at "N." + the environment domain, so
// that nothing an environment serves runs with the portal's origin or another environment's.

// The cookie that opens one environment on its own origin (host-only, HttpOnly, SameSite=Lax).
inline constexpr std::string_view EnvironmentCookie = "env_session";
// The path on an environment's origin that redeems a ticket; everything an environment serves is
// under "/_/N/", so this never hides one of its pages.
inline constexpr std::string_view EnterPath = "/enter";

// The environment domain as configured: a host name ("envs.example.org") and an optional port
// (when the environments are reached on another port than the portal).
struct EnvironmentDomain {
  std::string host;  // lower case, no trailing dot
  std::string port;  // empty: the port the portal was reached on
};

// Reads "-environment-domain": DNS labels of letters, digits and hyphens, at least two of them,
// optionally ":PORT". False, with `error` set, for anything else.
bool ParseEnvironmentDomain(std::string_view text, EnvironmentDomain& out, std::string& error);

// What a request's Host field names. Runs for every request: no allocation.
struct HostName {
  enum class Kind {
    Portal,       // not under the environment domain
    Environment,  // "N.domain", N a canonical decimal ID (no sign, no leading zero)
    Other,        // under the environment domain but no environment's name: served nothing
  };
  Kind kind = Kind::Portal;
  std::int64_t id = 0;
  std::string_view port;  // the Host field's port, empty when none
};
HostName ClassifyHost(std::string_view host_field, const EnvironmentDomain& domain);

// The signed-in state of environments' origins: a random value per redeemed ticket, naming the user
// and the one environment it opens, until the environment's expiry (or a shorter bound, the
// portal's own sign-in lifetime). Sign-out at the portal ends all of a user's. Kept in memory: a
// restarted portal asks for a new ticket. Looked up by value on the I/O threads (a hash lookup
// under a reader lock); bounded, dropping lapsed entries and then the ones lapsing soonest.
class EnvironmentSessions {
 public:
  static constexpr std::size_t kCapacity = 65536;

  // A new session; returns the cookie value ("" when no random bytes could be had).
  std::string Open(std::string user, std::int64_t id, std::int64_t lapses, std::int64_t now);
  // Whether `value` opens environment `id` at `now`; `user` gets its user.
  bool Check(std::string_view value, std::int64_t id, std::int64_t now, std::string& user) const;
  // Ends every session of the user.
  void EndUser(std::string_view user);
  std::size_t Size() const;

 private:
  struct Session {
    std::string user;
    std::int64_t id = 0;
    std::int64_t lapses = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Session, Hash, std::equal_to<>> sessions_;
};

// Everything the server needs to serve environments on their own origins.
struct EnvironmentOrigins {
  EnvironmentOrigins(EnvironmentDomain name, const secrets::Key& portal_key, bool use_https,
                     std::chrono::seconds lifetime)
      : domain(std::move(name)), tickets(portal_key), https(use_https), session_lifetime(lifetime) {}

  EnvironmentDomain domain;
  secrets::Tickets tickets;
  EnvironmentSessions sessions;
  bool https = false;                        // the environments' origins are https
  std::chrono::seconds session_lifetime{0};  // 0: a session lasts as long as its environment
  std::function<std::int64_t()> clock;       // seconds since the Unix epoch; the system's when unset

  std::int64_t Now() const;
  // "http(s)://N.domain[:port]" for environment `id`, the port the domain's or else `request_port`.
  std::string Origin(std::int64_t id, std::string_view request_port) const;
};

// What an environment's origin answers for an environment that is not running: 404 with the
// portal's notice as text (no cookie, no way back to the portal's pages from there).
http::Response EnvironmentNotRunning();

// The cookie `name`'s values in the request's Cookie fields, each in turn until `accept` takes one:
// a page of one environment may set a cookie of that name for the parent domain, which the browser
// then sends along with the environment's own. Runs for every request on an environment's origin:
// the visitor holds one pointer, so nothing is allocated.
template <typename Accept>
bool AnyCookie(const http::RequestHead& head, std::string_view name, Accept&& accept) {
  struct Search {
    std::string_view name;
    Accept& accept;
    bool taken;
  } search{name, accept, false};
  head.ForEachHeader([s = &search](std::string_view field, std::string_view value) {
    if (s->taken || !http::text::EqualsIgnoreCase(field, "cookie")) return;
    std::string_view rest = value;
    while (!s->taken) {
      auto found = auth::FindCookie(rest, s->name);
      if (!found) return;
      s->taken = s->accept(*found);
      // Go on after this one: FindCookie's answer is a view into `rest`.
      const auto used = static_cast<std::size_t>(found->data() + found->size() - rest.data());
      rest.remove_prefix(used < rest.size() ? used : rest.size());
    }
  });
  return search.taken;
}

}  // namespace tessivar::web
