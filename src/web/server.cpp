#include "web/server.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <utility>

#include "http/responses.hpp"
#include "auth/cookie.hpp"
#include "support/log.hpp"
#include "web/cross_site.hpp"
#include "web/detail/decision.hpp"
#include "web/detail/headers.hpp"
#include "web/notices.hpp"
#include "web/portal_headers.hpp"

namespace tessivar::web {
using detail::Respond;

void SetNotice(http::Response& response, std::string_view notice, std::string_view path) {
  response.headers.push_back({"Set-Cookie", auth::SetCookieValue(MessageCookie, notice, path)});
}

void ClearNotice(http::Response& response) {
  response.headers.push_back({"Set-Cookie", auth::ClearCookieValue(MessageCookie)});
}

http::relay::PortalCookies PortalCookies() {
  http::relay::PortalCookies cookies;
  cookies.names = {"user", "token", std::string(MessageCookie), std::string(EnvironmentCookie)};
  cookies.prefixes = {"saml_"};
  return cookies;
}

std::string ShortTypeName(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

Server::Server(domain::Configuration configuration, auth::Authentication& authentication,
               repository::Repository& repository, manager::Manager& manager, EnvironmentQueue& queue,
               std::shared_ptr<const TemplateSet> templates, const std::string& app_data,
               bool secure_cookies, const secrets::EnvironmentSecrets* secrets)
    : authentication_(authentication),
      manager_(manager),
      queue_(queue),
      repository_(repository),
      secrets_(secrets),
      configuration_(configuration),
      template_(std::move(templates)),
      public_(app_data + "public/", "/public/"),
      secure_cookies_(secure_cookies),
      route_checks_(manager, repository, queue),
      sign_ins_(std::make_unique<SignInLimit>(kSignInsPerSecond, 10 * kSignInsPerSecond)) {
  log::Debug("configured server with adapters", {{"authentication", std::string(authentication_.Name())},
                                                 {"manager", TypeName(manager_)},
                                                 {"queue", TypeName(queue_)},
                                                 {"repository", TypeName(repository_)}});

  // The table's rows for this sign-in; a row of another sign-in is not found.
  log::Debug("registering routes for " + std::string(authentication_.Name()) + " authentication");
  const std::span<const Row> routes = Routes();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (!routes[i].authentication.empty() && routes[i].authentication != authentication_.Name()) continue;
    router_.Add(routes[i].pattern, static_cast<int>(i));
  }
}

void Server::LimitSignIns(double per_second, std::chrono::milliseconds hold) {
  sign_ins_ = std::make_unique<SignInLimit>(per_second, 10 * per_second, 4096, hold);
}

namespace {

http::Response TryLater(int status, std::chrono::seconds wait, std::string_view text) {
  http::Response r = http::Status(status);
  r.headers.push_back({"Retry-After", std::to_string(wait.count())});
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::string(text);
  return r;
}

}  // namespace

http::Decision Server::onSignInLane(const http::RequestHead& head, bool read_body, bool counts_as_start) {
  // The cap per address comes first: a flood from one client is answered here, cheaply, and never
  // takes places in the lane that other clients' sign-ins need.
  if (counts_as_start) {
    if (auto wait = sign_ins_->Take(head.Client(), SignInLimit::Clock::now())) {
      if (log::Enabled(log::Level::Debug)) log::Debug("sign-in start over the cap", {{"target", head.Target()}});
      return sign_ins_->Refusal(*wait);
    }
  }
  if (lanes_ != nullptr && lanes_->Holding(http::Lane::SignIn) >= kSignInQueue) {
    // Said at most once a second, with the count since: a flood must not turn into a flood of
    // log lines written on the I/O threads.
    const std::uint64_t refused = sign_in_lane_refused_.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t said = sign_in_lane_said_.load(std::memory_order_relaxed);
    if (second != said && sign_in_lane_said_.compare_exchange_strong(said, second)) {
      log::Warn("sign-in lane full: refusing sign-ins", {{"target", head.Target()}, {"refused", static_cast<long long>(refused)}});
    }
    return Respond(TryLater(503, std::chrono::seconds(5), "503 Service Unavailable: too many sign-ins at once. Try again shortly.\n"));
  }
  http::Decision d;
  d.read_body = read_body;
  d.lane = http::Lane::SignIn;
  return d;
}

std::optional<http::Decision> Server::judge(const http::RequestHead& head, auth::Context& ctx) {
  auth::Authentication::Verdict verdict = authentication_.Judge(head, ctx);
  switch (verdict.kind) {
    case auth::Authentication::Verdict::Kind::SignedIn:
      return std::nullopt;
    case auth::Authentication::Verdict::Kind::Refused:
      return Respond(std::move(verdict.refusal));
    case auth::Authentication::Verdict::Kind::SignIn:
      break;
  }
  // The worker only starts the sign-in (Routed::sign_in); the body is never needed for that.
  http::Decision start = onSignInLane(head, false, true);
  start.routed.sign_in = true;
  return start;
}


http::Decision Server::Route(const http::RequestHead& head) {
  http::Decision decision = origins_ ? routeByHost(head) : decide(head);
  if (decision.kind == http::Decision::Kind::Respond) AddPortalHeaders(decision.response, false, secure_cookies_);
  return decision;
}

namespace {

// Puts the portal's own header fields on an answer a handler sends later, from whichever thread.
class PortalReply final : public http::Reply {
 public:
  PortalReply(std::shared_ptr<http::Reply> inner, bool secure_cookies)
      : inner_(std::move(inner)), secure_cookies_(secure_cookies) {}
  void Send(http::Response response) override {
    AddPortalHeaders(response, cacheable, secure_cookies_);
    inner_->Send(std::move(response));
  }
  void OnAbandoned(std::function<void()> abandoned) override { inner_->OnAbandoned(std::move(abandoned)); }
  bool cacheable = false;

 private:
  std::shared_ptr<http::Reply> inner_;
  bool secure_cookies_;
};

}  // namespace

void Server::HandleLater(http::Request request, http::Routed routed, std::shared_ptr<http::Reply> reply) {
  auto portal = std::make_shared<PortalReply>(std::move(reply), secure_cookies_);
  if (routed.sign_in) {
    // Judged on the I/O thread: what is left is the costly start, whatever the route.
    return portal->Send(authentication_.StartSignIn(detail::RequestHeadView(request)));
  }
  const std::span<const Row> routes = Routes();
  if (routed.route < 0 || static_cast<std::size_t>(routed.route) >= routes.size() ||
      routes[static_cast<std::size_t>(routed.route)].handler == nullptr) {
    // Relayed requests are decided on the I/O thread and never relayed from here.
    log::Error("request without a worker's handler reached a worker thread", {{"target", request.target}});
    return portal->Send(http::Status(502));
  }
  const Row& route = routes[static_cast<std::size_t>(routed.route)];
  portal->cacheable = route.cacheable;
  const auth::Context ctx{std::move(routed.user)};
  const Call call{request, ctx, routed.Capture(request.target)};
  (this->*route.handler)(call, std::move(portal));
}

http::Decision Server::decide(const http::RequestHead& head) {
  Target target;
  if (!ParseTarget(head.Target(), target)) return Respond(http::Status(400));
  const Router::Outcome outcome = router_.Resolve(target);
  switch (outcome.kind) {
    case Router::Outcome::Kind::BadRequest:
      return Respond(http::Status(400));
    case Router::Outcome::Kind::Redirect:
      return Respond(http::Redirect(head.Method(), 301, outcome.location));
    case Router::Outcome::Kind::NoRoute:
      return Respond(http::Status(404));
    case Router::Outcome::Kind::Route:
      break;
  }
  const Row& route = Routes()[static_cast<std::size_t>(outcome.route)];
  // Decided on the head, before any body byte is read or the sign-in is looked at.
  if (ChangesState(route.changes, head) && IsCrossSite(head)) {
    log::Warn("refused cross-site request", {{"method", head.Method()},
                                             {"target", head.Target()},
                                             {"site", head.Header("Sec-Fetch-Site")},
                                             {"origin", head.Header("Origin")}});
    http::Response r = http::Status(403);
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = "403 Forbidden: this request came from another site. Use the portal's own pages.\n";
    return Respond(std::move(r));
  }
  const Segment* capture =
      outcome.capture < 0 ? nullptr : &target.segments[static_cast<std::size_t>(outcome.capture)];
  // A request that is not signed in is answered before any byte of its body is read (nor is it
  // told to go on sending); a sign-in start goes to its lane, whatever the route.
  auth::Context ctx;
  if (route.signed_in) {
    if (std::optional<http::Decision> other = judge(head, ctx)) {
      other->routed.route = outcome.route;
      return std::move(*other);
    }
  }
  if (route.on_head == OnHead::Always || (route.on_head == OnHead::Get && head.Method() == "GET")) {
    const std::string_view id = capture ? capture->value() : std::string_view();
    http::Decision answered = (this->*route.head)(HeadCall{head, target, ctx, id});
    answered.routed.route = outcome.route;
    return answered;
  }
  // Only a POST to a route that reads forms has its body read at all.
  const bool post = head.Method() == "POST";
  const bool read_body = route.reads_body && post;
  http::Decision decision;
  if (route.lane == http::Lane::SignIn) {
    if (auto refusal = authentication_.Screen(head)) return Respond(std::move(*refusal));
    decision = onSignInLane(head, read_body, false);
    if (decision.kind != http::Decision::Kind::Handle) return decision;
  } else {
    decision.read_body = read_body;
    decision.lane = post && route.post_changes ? http::Lane::Changes : route.lane;
  }
  // What the worker needs of the routing, so that it routes and judges nothing again.
  http::Routed& routed = decision.routed;
  routed.route = outcome.route;
  if (capture) {
    routed.capture_at = static_cast<std::uint32_t>(capture->raw.data() - head.Target().data());
    routed.capture_size = static_cast<std::uint32_t>(capture->raw.size());
    routed.capture_escaped = capture->escaped;
    if (capture->escaped) routed.capture_decoded = capture->decoded;
  }
  routed.user = std::move(ctx.user);
  return decision;
}

http::Decision Server::handlePing(const HeadCall&) {
  http::Response r;
  r.body = "OK\n";
  return Respond(std::move(r));
}

http::Response Server::handleLogout(const Call& call) {
  // Signing out of the portal signs out of the user's environments' origins too.
  if (origins_) origins_->sessions.EndUser(authentication_.UserFromContext(call.ctx));
  return authentication_.Logout(call.request);
}

http::Response Server::handleAuthentication(const Call& call) {
  return authentication_.ServeHTTP(call.request);
}

http::Response Server::handlePublic(const Call& call) {
  // The file's path is the static files' own reading of the target, segment by segment.
  Target target;
  if (!ParseTarget(call.request.target, target)) return http::Status(400);
  return public_.Serve(call.request, target);
}

std::unique_ptr<Server> NewServer(domain::Configuration configuration,
                                  auth::Authentication& authentication,
                                  repository::Repository& repository, manager::Manager& manager,
                                  EnvironmentQueue& queue, const std::string& app_data,
                                  bool secure_cookies, const secrets::EnvironmentSecrets* secrets) {
  auto server = std::make_unique<Server>(configuration, authentication, repository, manager, queue,
                                         nullptr, app_data, secure_cookies, secrets);
  // The templates come last: a set that does not load ends start-up before anything is served.
  auto templates = TemplateSet::Load(app_data + "templates/");
  if (templates.err) log::Fatal(templates.err.text(), 2);
  server->template_ = std::move(templates.value);
  return server;
}

}  // namespace tessivar::web
