#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "auth/authentication.hpp"
#include "domain/environment.hpp"
#include "http/application.hpp"
#include "http/relay/portal_cookies.hpp"
#include "manager/manager.hpp"
#include "queue/queue.hpp"
#include "repository/repository.hpp"
#include "secrets/environment_secrets.hpp"
#include "service/launch_progress.hpp"
#include "service/lifetime.hpp"
#include "web/detail/route_checks.hpp"
#include "web/environment_origin.hpp"
#include "web/page_data.hpp"
#include "web/router.hpp"
#include "web/sign_in_limit.hpp"
#include "web/static_files.hpp"
#include "web/templates.hpp"

namespace tessivar::work {
class Folders;
}

namespace tessivar::web {

using EnvironmentQueue = queue::Queue<domain::Environment>;

// The portal's whole HTTP face: the router, the environment API, the pages, the static files and
// the checks in front of the relay. Built once at start-up and never changed afterwards, so any
// number of I/O and worker threads use it at once; what it shares (store, queue, back end, the
// marker flags) guards itself.
//
// Every route is one row of a fixed table (routes.cpp) that holds all its facts: pattern, sign-in,
// body, lane, whether it changes state, whether its answers may be cached, what the I/O thread
// answers itself, and the handler. Route runs on an I/O thread for every request and routes it
// once: it answers what needs no waiting (the router's redirects, "/ping", reading the list or one
// environment), decides the relay under "/_/{id}/" (the sign-in, the id, the ownership and status
// checks and the back end's route are in-memory lookups), and hands the rest to a worker of the
// row's lane with the row, its capture and the signed-in user in Decision::routed. HandleLater
// runs the row's handler there, where a full queue or a back-end call may wait.
class Server final : public http::Application {
 public:
  // NewServer loads the templates; tests hand in their own. Registers the routes. The queue is
  // start-up's, shared with the back end's poll task and the expiry task, and outlives the server.
  // `secrets`, when given (it outlives the server), makes the relay present each environment's
  // secret; without it relayed requests carry the client's own Authorization.
  Server(domain::Configuration configuration, auth::Authentication& authentication,
         repository::Repository& repository, manager::Manager& manager, EnvironmentQueue& queue,
         std::shared_ptr<const TemplateSet> templates, const std::string& app_data,
         bool secure_cookies = false, const secrets::EnvironmentSecrets* secrets = nullptr);

  // http::Application
  http::Decision Route(const http::RequestHead& head) override;
  // A relayed environment's server could not be reached: when the route is still the environment's,
  // the back end is asked (off this thread) whether it stopped; a stopped one is removed.
  void RelayTargetUnreachable(std::string_view request_target, std::string_view host,
                              std::string_view port) override;
  // Runs the routed row's handler (or the sign-in start Route chose). Launches and deletions wait
  // for room in the queue without a thread.
  void HandleLater(http::Request request, http::Routed routed, std::shared_ptr<http::Reply> reply) override;
  void WatchLanes(const http::LaneLoad& load) override { lanes_ = &load; }

  // Sign-in starts each client address may make per second (bursts of ten times as many); 0: no
  // cap. A start over the cap is answered 429 after `hold` (sign_in_limit.hpp). Called at
  // start-up, before serving.
  void LimitSignIns(double per_second, std::chrono::milliseconds hold = SignInLimit::kHold);
  // Sign-in starts and responses waiting or running at once; more are answered 503 at once.
  static constexpr std::size_t kSignInQueue = 64;
  static constexpr double kSignInsPerSecond = 5;

  // The lifetimes of environments (use, idle stop, "keep running", warnings), given before serving
  // and outliving the server. Without them nothing is stamped and nothing can be extended.
  void UseLifetimes(service::Lifetimes& lifetimes) { lifetimes_ = &lifetimes; }

  // Serves every environment on an origin of its own ("N." + the environment domain) from now on;
  // the portal's host then answers "/_/N/" with a ticket for that origin. Called once, at start-up,
  // before serving.
  void ServeEnvironmentsOnOrigins(std::unique_ptr<EnvironmentOrigins> origins) { origins_ = std::move(origins); }
  EnvironmentOrigins* Origins() const { return origins_.get(); }
  // The launches' progress that GET /environments/{id}/progress shows (it outlives the server).
  // Without one, the progress is read from the stored status alone.
  void ShowProgressFrom(service::LaunchProgress& progress);
  // Each user's work folder (which outlives the server): its size on the start page and in the
  // metrics, and "Delete my files". Called at start-up, before serving; without it that route is
  // not found.
  void UseWorkFolders(work::Folders* folders) { work_ = folders; }

 private:
  // One request on a worker, on its way through its route's handler.
  struct Call {
    const http::Request& request;
    const auth::Context& ctx;
    std::string_view id;  // the "{id}" segment, decoded, when the pattern has one
  };
  // One request answered on the I/O thread, from its head.
  struct HeadCall {
    const http::RequestHead& head;
    const Target& target;
    const auth::Context& ctx;
    std::string_view id;
  };
  // A worker's handler: it answers through the reply, at once or later (after waiting for room in
  // the queue without the thread). Handlers that always answer at once are written as functions
  // returning the answer and listed through `now`.
  using Handler = void (Server::*)(const Call&, std::shared_ptr<http::Reply>);
  using HeadHandler = http::Decision (Server::*)(const HeadCall&);
  template <http::Response (Server::*Answer)(const Call&)>
  void now(const Call& call, std::shared_ptr<http::Reply> reply) {
    reply->Send((this->*Answer)(call));
  }

  // Which requests of a route change state: those are refused when another site sent them.
  enum class Changes {
    Never,
    Always,             // whatever the method (sign-out, deletion)
    Writes,             // any method but GET and HEAD
    WritesAndUpgrades,  // the same, and protocol upgrades (WebSockets) too
  };
  // Which requests of a route the I/O thread answers itself, from the head: in-memory lookups only.
  enum class OnHead { Never, Always, Get };
  // Every fact of a route, one row each in the table (routes.cpp): adding a page adds a row.
  struct Row {
    std::string_view pattern;          // see Router
    std::string_view authentication;   // only with this sign-in ("Whitelist", "SAML"); "" with any
    bool signed_in = false;            // judged on the I/O thread before anything else of it runs
    bool reads_body = false;           // a POST's body is read for the handler (forms, the SAML assertion)
    http::Lane lane = http::Lane::Pages;
    bool post_changes = false;         // a POST goes to the Changes lane instead (a launch)
    Changes changes = Changes::Never;
    bool cacheable = false;            // its answers may be cached (static files)
    OnHead on_head = OnHead::Never;
    HeadHandler head = nullptr;        // for the requests the I/O thread answers
    Handler handler = nullptr;         // for the rest, on a worker of its lane
  };
  // The table, fixed at build time; Routed::route is an index into it.
  static std::span<const Row> Routes();
  static bool ChangesState(Changes changes, const http::RequestHead& head);

  // The sign-in of a request judged on an I/O thread: nothing when signed in (the user in `ctx`),
  // else the decision to return instead (a refusal, or a sign-in start on its lane).
  std::optional<http::Decision> judge(const http::RequestHead& head, auth::Context& ctx);
  // A request for the sign-in lane: on it, or refused at once when its client started too many
  // sign-ins (429) or the lane is full (503), both with Retry-After.
  http::Decision onSignInLane(const http::RequestHead& head, bool read_body, bool counts_as_start);
  // Routes a request once, on the I/O thread: the answer, the relay, or the worker's lane with
  // the matched row, its capture and the signed-in user carried in `routed`.
  http::Decision decide(const http::RequestHead& head);

  // Pages (start page, metrics, sign-in and sign-out routes).
  http::Response handleIndex(const Call& call);
  http::Response handleMetrics(const Call& call);
  http::Response handleAnonymousLogin(const Call& call);
  http::Response HandleSLO(const Call& call);
  http::Decision handlePing(const HeadCall& call);
  http::Response handleLogout(const Call& call);
  http::Response handleAuthentication(const Call& call);
  http::Response handlePublic(const Call& call);
  // The work folder: emptied on a confirmed POST.
  http::Response handleWorkDelete(const Call& call);
  void fillWorkFolder(IndexPage& page) const;
  // The environment API. Reading the list or one environment is answered on the I/O thread; a
  // launch and a deletion wait for room in the queue without a thread.
  http::Decision handleEnvironmentsGet(const HeadCall& call);
  http::Decision handleEnvironmentsResourceGet(const HeadCall& call);
  void handleEnvironmentsLater(const Call& call, std::shared_ptr<http::Reply> reply);
  http::Response handleOtherMethods(const Call& call);
  void handleEnvironmentsResourceDeleteLater(const Call& call, std::shared_ptr<http::Reply> reply);
  http::Response handleEnvironmentsProgress(const Call& call);
  // "Keep running": POST /environments/{id}/extend.
  http::Response handleEnvironmentsResourceExtend(const Call& call);
  // The checks before a launch or a deletion stores anything: a refusal, or nothing with the
  // request's particulars filled in.
  struct Launch {
    std::string user;
    std::string flavor;
    std::string allocation;
  };
  std::optional<http::Response> checkLaunch(const Call& call, Launch& launch);
  std::optional<http::Response> checkDeletion(const Call& call, std::int64_t& id);
  // The relay's checks, from the request's head alone, for a signed-in user: Relay, or the
  // refusal to send instead.
  http::Decision handleReverseProxy(const HeadCall& call);
  // The ownership, status and route checks for a known user: Relay, or the refusal. On an
  // environment's own origin a refusal carries none of the portal's cookies.
  http::Decision relayTo(const http::RequestHead& head, const std::string& user, std::int64_t id,
                         bool environment_origin);
  // Environments on origins of their own (environment_origin_routes.cpp): the dispatch by Host,
  // everything an environment's origin answers, and the portal's hand-over to it.
  http::Decision routeByHost(const http::RequestHead& head);
  http::Decision decideOnEnvironmentOrigin(const http::RequestHead& head, std::int64_t id);
  http::Decision enterEnvironment(const http::RequestHead& head, std::string_view query, std::int64_t id);
  http::Decision handOver(const http::RequestHead& head, const std::string& user, std::int64_t id);

  http::Response render(std::string_view name, const TemplateSet::Fill& fill);

  friend std::unique_ptr<Server> NewServer(domain::Configuration, auth::Authentication&,
                                           repository::Repository&, manager::Manager&,
                                           EnvironmentQueue&, const std::string&, bool,
                                           const secrets::EnvironmentSecrets*);

  auth::Authentication& authentication_;
  manager::Manager& manager_;
  EnvironmentQueue& queue_;
  repository::Repository& repository_;
  const secrets::EnvironmentSecrets* secrets_;
  domain::Configuration configuration_;
  std::shared_ptr<const TemplateSet> template_;
  Router router_;  // the table's rows for this sign-in
  StaticFiles public_;
  bool secure_cookies_ = false;  // served over https: cookies get Secure
  detail::RouteChecks route_checks_;
  std::unique_ptr<EnvironmentOrigins> origins_;  // set when environments have origins of their own
  service::LaunchProgress* progress_ = nullptr;
  work::Folders* work_ = nullptr;
  service::Lifetimes* lifetimes_ = nullptr;
  const http::LaneLoad* lanes_ = nullptr;
  std::unique_ptr<SignInLimit> sign_ins_;
  std::atomic<std::uint64_t> sign_in_lane_refused_{0};  // since start-up
  std::atomic<std::int64_t> sign_in_lane_said_{0};      // the steady second it was last logged
};

// The progress API's JSON: {"phase", "detail", "since", "position" (queued only), "expected_start"
// (when known), "cause" (failed only)}.
std::string ProgressJSON(const service::ProgressView& view);

// Builds the server over the request queue start-up made: the routes, and the templates from
// `app_data` + "templates/". `app_data` is a plain prefix, put in front of the
// file names as written. A template set that cannot be loaded ends the process with status 2 and
// a message that names the file; otherwise the server is returned, ready to serve.
// `secure_cookies`: the portal is served over https, so its cookies are marked Secure.
std::unique_ptr<Server> NewServer(domain::Configuration configuration,
                                  auth::Authentication& authentication,
                                  repository::Repository& repository, manager::Manager& manager,
                                  EnvironmentQueue& queue, const std::string& app_data,
                                  bool secure_cookies = false,
                                  const secrets::EnvironmentSecrets* secrets = nullptr);

// The portal's own cookies, which the relay keeps from environments both ways: the sign-in ("user"
// of the cookie sign-in, "token" of SAML), the notice ("msg") and SAML sign-ins under way
// ("saml_…"). All of them, whichever sign-in is chosen: an environment has no business with any.
http::relay::PortalCookies PortalCookies();

// The implementation's type name without namespaces or template arguments, for the start-up log.
std::string ShortTypeName(const char* mangled);
template <typename T>
std::string TypeName(const T& object) {
  return ShortTypeName(typeid(object).name());
}

}  // namespace tessivar::web
