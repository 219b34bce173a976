#include "web/server.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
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

  registerRoute("/", true, &Server::handleIndex);
  if (authentication_.Name() == "Whitelist") {
    log::Debug("registering routes for Whitelist authentication");
    registerRoute("/login", false, &Server::handleAnonymousLogin);
  } else if (authentication_.Name() == "SAML") {
    log::Debug("registering routes for SAML authentication");
    registerRoute("/saml/", false, &Server::handleAuthentication);
    // The assertion consumer verifies signatures and parses XML: the sign-in lane's work.
    registerRoute("/saml/acs", false, &Server::handleAuthentication, nullptr, true, http::Lane::SignIn);
    registerRoute("/saml/slo", false, &Server::HandleSLO);
  }
  logout_route_ = static_cast<int>(routes_.size());
  registerRoute("/logout", true, &Server::handleLogout);
  list_route_ = static_cast<int>(routes_.size());
  registerRoute("/environments", true, &Server::handleEnvironments, &Server::handleEnvironmentsLater, true);
  resource_route_ = static_cast<int>(routes_.size());
  registerRoute("/environments/{id}", true, &Server::handleEnvironmentsResource);
  delete_route_ = static_cast<int>(routes_.size());
  registerRoute("/environments/{id}/delete", true, &Server::handleEnvironmentsResourceDelete,
                &Server::handleEnvironmentsResourceDeleteLater);
  registerRoute("/environments/{id}/progress", true, &Server::handleEnvironmentsProgress);
  extend_route_ = static_cast<int>(routes_.size());
  registerRoute("/environments/{id}/extend", true, &Server::handleEnvironmentsResourceExtend);
  relay_route_ = static_cast<int>(routes_.size());
  registerRoute("/_/{id}/", true, nullptr);  // decided in Route, from the head
  ping_route_ = static_cast<int>(routes_.size());
  registerRoute("/ping", false, &Server::handlePing);
  metrics_route_ = static_cast<int>(routes_.size());
  registerRoute("/metrics", false, &Server::handleMetrics);
  public_route_ = static_cast<int>(routes_.size());
  registerRoute("/public/", false, &Server::handlePublic);
  work_delete_route_ = static_cast<int>(routes_.size());
  registerRoute("/work/delete", true, &Server::handleWorkDelete, nullptr, true);
}

void Server::registerRoute(std::string_view pattern, bool signed_in, Handler handler, LaterHandler later,
                           bool takes_body, http::Lane lane) {
  router_.Add(pattern, static_cast<int>(routes_.size()));
  routes_.push_back({signed_in, handler, later, takes_body, lane});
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
  // The worker judges the request again and starts the sign-in; the body is never needed for that.
  return onSignInLane(head, false, true);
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

http::Response Server::Handle(http::Request request) {
  bool cacheable = false;
  http::Response response = *serve(request, nullptr, cacheable);
  AddPortalHeaders(response, cacheable, secure_cookies_);
  return response;
}

void Server::HandleLater(http::Request request, std::shared_ptr<http::Reply> reply) {
  auto portal = std::make_shared<PortalReply>(std::move(reply), secure_cookies_);
  std::shared_ptr<http::Reply> later = portal;
  bool cacheable = false;
  if (auto response = serve(request, &later, cacheable)) {
    portal->cacheable = cacheable;
    portal->Send(std::move(*response));
  }
}

bool Server::changesState(int route, const http::RequestHead& head) const {
  const std::string_view method = head.Method();
  const bool reads = method == "GET" || method == "HEAD";
  if (route == relay_route_) return !reads || !head.Header("Upgrade").empty();
  if (route == delete_route_ || route == logout_route_ || route == work_delete_route_ ||
      route == extend_route_) return true;  // whatever the method
  if (route == list_route_ || route == resource_route_) return !reads;
  return false;
}

http::Decision Server::decide(const http::RequestHead& head) {
  Target target;
  if (!ParseTarget(head.Target(), target)) return Respond(http::Status(400));
  Router::Outcome outcome = router_.Resolve(target);
  switch (outcome.kind) {
    case Router::Outcome::Kind::BadRequest:
      return Respond(http::Status(400));
    case Router::Outcome::Kind::Redirect:
      return Respond(http::Redirect(head.Method(), 301, outcome.location));
    case Router::Outcome::Kind::NoRoute:
    case Router::Outcome::Kind::Route:
      break;
  }
  // Decided on the head, before any body byte is read or the sign-in is looked at.
  if (outcome.kind == Router::Outcome::Kind::Route && changesState(outcome.route, head) && IsCrossSite(head)) {
    log::Warn("refused cross-site request", {{"method", head.Method()},
                                             {"target", head.Target()},
                                             {"site", head.Header("Sec-Fetch-Site")},
                                             {"origin", head.Header("Origin")}});
    http::Response r = http::Status(403);
    r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    r.body = "403 Forbidden: this request came from another site. Use the portal's own pages.\n";
    return Respond(std::move(r));
  }
  if (outcome.route == relay_route_) return handleReverseProxy(head, outcome.value);
  if (outcome.route == ping_route_) return Respond(handlePing(Call{http::Request{}, target, auth::Context{}, {}}));
  // Reading the list or one environment takes the store's read lock only for a moment (its file
  // is rewritten outside that lock), and the start page polls these reads: they are answered here
  // instead of waiting for a worker.
  if ((outcome.route == list_route_ || outcome.route == resource_route_) && head.Method() == "GET") {
    auth::Context ctx;
    if (auto other = judge(head, ctx)) return std::move(*other);
    http::Request request;
    request.method = "GET";
    const Call call{request, target, ctx, outcome.value};
    return Respond(outcome.route == list_route_ ? handleEnvironmentsGet(call) : handleEnvironmentsResourceGet(call));
  }
  // Everything else runs on a worker, but whether it may is decided here, from the head: an
  // unknown path or a request that is not signed in is answered before any byte of its body is
  // read (nor is it told to go on sending), and only a POST to a route that reads forms has its
  // body read at all.
  if (outcome.kind == Router::Outcome::Kind::NoRoute) return Respond(http::Status(404));
  const Entry& entry = routes_[static_cast<std::size_t>(outcome.route)];
  if (entry.signed_in) {
    auth::Context ctx;
    if (auto other = judge(head, ctx)) return std::move(*other);
  }
  const bool read_body = entry.takes_body && head.Method() == "POST";
  if (entry.lane == http::Lane::SignIn) {
    if (auto refusal = authentication_.Screen(head)) return Respond(std::move(*refusal));
    return onSignInLane(head, read_body, false);
  }
  http::Decision decision;
  decision.read_body = read_body;
  // Requests that may wait on the back end or the queue get lanes of their own, so that however
  // many of them wait, pages and sign-ins keep their threads.
  if (outcome.route == metrics_route_) {
    decision.lane = http::Lane::Metrics;
  } else if (outcome.route == delete_route_ || outcome.route == work_delete_route_ ||
             outcome.route == extend_route_ ||
             (outcome.route == list_route_ && head.Method() == "POST")) {
    decision.lane = http::Lane::Changes;
  }
  return decision;
}

std::optional<http::Response> Server::serve(const http::Request& request, std::shared_ptr<http::Reply>* later,
                                            bool& cacheable) {
  Target target;
  if (!ParseTarget(request.target, target)) return http::Status(400);
  Router::Outcome outcome = router_.Resolve(target);
  switch (outcome.kind) {
    case Router::Outcome::Kind::BadRequest:
      return http::Status(400);
    case Router::Outcome::Kind::Redirect:
      return http::Redirect(request.method, 301, outcome.location);
    case Router::Outcome::Kind::NoRoute:
      return http::Status(404);
    case Router::Outcome::Kind::Route:
      break;
  }
  if (outcome.route == relay_route_) {
    // Route decides relayed requests on the I/O thread; one that reaches a worker (to start a
    // sign-in) gets the same checks and refusals, but is never relayed from here.
    detail::RequestHeadView head(request);
    auth::Context ctx;
    if (auto refusal = authentication_.Authenticate(head, ctx)) return std::move(*refusal);
    http::Decision decision = handleReverseProxy(head, outcome.value);
    if (decision.kind == http::Decision::Kind::Respond) return std::move(decision.response);
    log::Error("relayed request reached a worker thread", {{"target", request.target}});
    return http::Status(502);
  }
  const Entry& entry = routes_[static_cast<std::size_t>(outcome.route)];
  cacheable = outcome.route == public_route_;
  auth::Context ctx;
  if (entry.signed_in) {
    detail::RequestHeadView head(request);
    if (auto refusal = authentication_.Authenticate(head, ctx)) return std::move(*refusal);
  }
  const Call call{request, target, ctx, outcome.value};
  if (later != nullptr && entry.later != nullptr) {
    (this->*entry.later)(call, std::move(*later));
    return std::nullopt;
  }
  return (this->*entry.handler)(call);
}

http::Response Server::handlePing(const Call&) {
  http::Response r;
  r.body = "OK\n";
  return r;
}

http::Response Server::handleLogout(const Call& call) {
  // Signing out of the portal signs out of the user's environments' origins too.
  if (origins_) origins_->sessions.EndUser(authentication_.UserFromContext(call.ctx));
  return authentication_.Logout(call.request);
}

http::Response Server::handleAuthentication(const Call& call) {
  return authentication_.ServeHTTP(call.request);
}

http::Response Server::handlePublic(const Call& call) { return public_.Serve(call.request, call.target); }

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
