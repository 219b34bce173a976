// Environments on origins of their own. With an environment domain D, every request is first
// sorted by its Host field: "N.D" is environment N's origin, where only "/_/N/..." (relayed to N
// alone, for the holder of N's own cookie) and the ticket exchange are answered; other names under
// D get nothing; every other host is the portal, which answers "/_/N/" with a one-time ticket for
// N's origin instead of relaying. All of it runs on the I/O threads for every request: the host
// and path checks are views into the head, the session check one hash lookup.
#include <algorithm>
#include <charconv>

#include "http/responses.hpp"
#include "auth/cookie.hpp"
#include "support/log.hpp"
#include "web/cross_site.hpp"
#include "web/detail/decision.hpp"
#include "web/notices.hpp"
#include "web/server.hpp"

namespace tessivar::web {
using detail::Respond;
namespace {

http::Response Text(int status, std::string_view text) {
  http::Response r = http::Status(status);
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::string(text);
  return r;
}

// The value of query parameter `name` (taken as it is: tickets need no decoding), or "".
std::string_view QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

bool Reads(const http::RequestHead& head) {
  return (head.Method() == "GET" || head.Method() == "HEAD") && head.Header("Upgrade").empty();
}

}  // namespace

http::Response EnvironmentNotRunning() { return Text(404, std::string(NoticeNotRunning) + "\n"); }

http::Decision Server::routeByHost(const http::RequestHead& head) {
  const HostName host = ClassifyHost(head.Header("Host"), origins_->domain);
  switch (host.kind) {
    case HostName::Kind::Portal:
      return decide(head);
    case HostName::Kind::Environment:
      return decideOnEnvironmentOrigin(head, host.id);
    case HostName::Kind::Other:
      break;
  }
  return Respond(Text(404, "404 page not found\n"));
}

http::Decision Server::decideOnEnvironmentOrigin(const http::RequestHead& head, std::int64_t id) {
  Target target;
  if (!ParseTarget(head.Target(), target)) return Respond(http::Status(400));
  if (target.path == EnterPath) return enterEnvironment(head, target.query, id);
  // Only "/_/N/..." of this origin's own N; nothing else of the portal is here.
  const auto& seg = target.segments;
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, id);
  const std::string_view id_text(digits, static_cast<std::size_t>(written.ptr - digits));
  if (seg.size() < 2 || seg[0].raw != "_" || seg[1].raw != id_text) return Respond(Text(404, "404 page not found\n"));
  if (target.unclean) return Respond(http::Redirect(head.Method(), 301, CleanPath(target)));
  if (seg.size() == 2) {  // "/_/N" without its slash
    std::string location = std::string(target.path) + "/";
    if (!target.query.empty()) location.append("?").append(target.query);
    return Respond(http::Redirect(head.Method(), 301, location));
  }
  // Another environment's page is same-site with this one: its writes and sockets are refused here
  // as the portal refuses any other site's.
  if (!Reads(head) && IsCrossSite(head)) {
    log::Warn("refused cross-site request", {{"method", head.Method()},
                                             {"target", head.Target()},
                                             {"site", head.Header("Sec-Fetch-Site")},
                                             {"origin", head.Header("Origin")}});
    return Respond(Text(403, "403 Forbidden: this request came from another site.\n"));
  }
  const std::int64_t now = origins_->Now();
  std::string user;
  if (!AnyCookie(head, EnvironmentCookie,
                 [&](std::string_view value) { return origins_->sessions.Check(value, id, now, user); })) {
    log::Debug("no session for environment origin", [&] { return log::FieldList{{"id", id}}; });
    return Respond(Text(403, "403 Forbidden: open this environment from the portal's start page.\n"));
  }
  return relayTo(head, user, id, true);
}

http::Decision Server::enterEnvironment(const http::RequestHead& head, std::string_view query, std::int64_t id) {
  if (head.Method() != "GET" && head.Method() != "HEAD") return Respond(http::Status(405));
  const std::int64_t now = origins_->Now();
  auto ticket = origins_->tickets.Redeem(QueryValue(query, "ticket"), id, now);
  if (ticket.err) {
    log::Warn("refused environment ticket", {{"id", id}, {"err", ticket.err.text()}});
    return Respond(Text(403, "403 Forbidden: this link has been used or has expired. Open the environment "
                             "again from the portal's start page.\n"));
  }
  // The owner and the status once more: the environment may have gone in the meantime.
  auto env = repository_.GetUserEnvironment(ticket.value.user, id);
  if (env.err) {
    log::Warn("denied user request for environment",
              {{"user", ticket.value.user}, {"environment", id}, {"err", env.err.text()}});
    return Respond(http::Status(403));
  }
  if (env.value.Status != domain::Status::Running) return Respond(EnvironmentNotRunning());
  const std::string prefix = "/_/" + std::to_string(id) + "/";
  const std::string& path = ticket.value.path.starts_with(prefix) ? ticket.value.path : prefix;
  std::int64_t lapses = env.value.Expiry.seconds;
  if (origins_->session_lifetime.count() > 0) lapses = std::min(lapses, now + origins_->session_lifetime.count());
  const std::string session = origins_->sessions.Open(ticket.value.user, id, lapses, now);
  if (session.empty()) {
    log::Error("no random bytes for an environment session", {{"id", id}});
    return Respond(http::Status(500));
  }
  log::Info("entered environment on its own origin", {{"user", ticket.value.user}, {"id", id}});
  http::Response r = http::Redirect(head.Method(), 303, path);
  r.headers.push_back({"Set-Cookie", auth::SetCookieValue(EnvironmentCookie, session, "/")});
  return Respond(std::move(r));
}

http::Decision Server::handOver(const http::RequestHead& head, const std::string& user, std::int64_t id) {
  // The ownership and status checks as for a relayed request (and their refusals as they are).
  http::Decision decision = relayTo(head, user, id, false);
  if (decision.kind != http::Decision::Kind::Relay) return decision;
  // The start page asks whether the environment's server answers yet with a script's fetch: its
  // answer is data the portal's own script reads, never a document the browser shows or runs, so it
  // is still relayed here. Everything else of an environment is served only on its own origin.
  if (Reads(head) && head.Header("Sec-Fetch-Dest") == "empty" && head.Header("Sec-Fetch-Mode") != "navigate" &&
      head.Header("Sec-Fetch-Site") == "same-origin") {
    return decision;
  }
  if (!Reads(head)) {
    return Respond(Text(403, "403 Forbidden: this environment is served at its own address.\n"));
  }
  std::string_view path = head.Target();
  if (!path.starts_with('/')) {  // absolute form: the router took it, keep its path and query
    const std::size_t scheme = path.find("://");
    const std::size_t slash = scheme == std::string_view::npos ? path.size() : path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  const HostName host = ClassifyHost(head.Header("Host"), origins_->domain);
  const std::string ticket = origins_->tickets.Issue(id, user, path, origins_->Now());
  std::string location = origins_->Origin(id, host.port);
  location.append(EnterPath).append("?ticket=").append(ticket);
  log::Debug("handing environment over to its origin", [&] { return log::FieldList{{"user", user}, {"id", id}}; });
  return Respond(http::Redirect(head.Method(), 303, location));
}

}  // namespace tessivar::web
