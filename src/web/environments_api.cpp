// The environment API: list, launch, inspect and delete the signed-in user's environments.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "http/responses.hpp"
#include "domain/catalogue.hpp"
#include "process/flags.hpp"
#include "service/errors.hpp"
#include "service/requests.hpp"
#include "support/log.hpp"
#include "web/detail/decision.hpp"
#include "web/form.hpp"
#include "web/notices.hpp"
#include "web/ownership.hpp"
#include "web/server.hpp"

namespace tessivar::web {
using detail::Respond;
namespace {

// The redirect goes to "/" whatever `path` is; that is only handed on to SetNotice. An empty
// notice gives a bare redirect, which is how success is answered. Status 303 makes the browser
// fetch the start page with GET after a POST.
http::Response SeeOtherWithNotice(std::string_view method, std::string_view notice,
                                  std::string_view path = {}) {
  http::Response r = http::Redirect(method, 303, "/");
  if (!notice.empty()) SetNotice(r, notice, path);
  return r;
}

// For callers that still hold the request. The callbacks that answer later keep a copy of the
// method and use the overload above.
http::Response SeeOtherWithNotice(const http::Request& request, std::string_view notice,
                                  std::string_view path = {}) {
  return SeeOtherWithNotice(request.method, notice, path);
}

// The answer to a launch the service has accepted (queued) or refused.
http::Response LaunchAnswer(std::string_view method, const Error& err, std::string_view user,
                            std::string_view flavor) {
  if (!err) {
    log::Info("enqueued request to launch new environment", {{"user", user}, {"flavor", flavor}});
    return SeeOtherWithNotice(method, {});
  }
  // Reaching a limit is an ordinary refusal: the user gets a notice and nothing is logged at this
  // point. Like the other launch refusals it is a redirect, not an error status.
  if (err.Is(domain::MaxPerUserLimitReached())) return SeeOtherWithNotice(method, NoticePerUserLimit);
  if (err.Is(domain::MaxCapacityReached())) return SeeOtherWithNotice(method, NoticeCapacity);
  // The service has logged these with their reasons.
  if (err.Is(service::StateUnwritable())) return SeeOtherWithNotice(method, NoticeStateUnwritable);
  if (err.Is(service::ChangeNotSaved())) return SeeOtherWithNotice(method, NoticeLaunchNotSaved);
  log::Error("the server encountered a fatal error launching an environment",
             {{"user", user}, {"flavor", flavor}, {"error", err.text()}});
  // The error's text goes to the log only; the user sees a general notice.
  return SeeOtherWithNotice(method, NoticeFatal);
}

// The answer to a deletion the service has accepted (queued) or refused.
http::Response DeletionAnswer(std::string_view method, const Error& err, std::int64_t id) {
  if (!err) return SeeOtherWithNotice(method, {});
  // checkDeletion found this environment for its owner a moment earlier, so its absence now is an
  // inconsistency on the server's side and not a wrong request: hence 500 instead of 404.
  if (err.Is(service::EnvironmentNotFound())) {
    log::Error("Tried to delete verified environment but none was found", {{"id", id}});
    return http::Status(500);
  }
  if (err.Is(service::EnvironmentExpunged())) return SeeOtherWithNotice(method, NoticeAlreadyDeleted, "/");
  if (err.Is(service::ChangeNotSaved())) return SeeOtherWithNotice(method, NoticeDeleteNotSaved, "/");
  // Errors not recognised above end here without a notice, unlike those of a launch, which always
  // lead back to the start page.
  return http::Status(500);
}

}  // namespace

http::Response Server::handleOtherMethods(const Call&) { return http::Status(501); }

// Lists only what the store holds for the user named in the authentication context; the request
// cannot name another one. Without a user the answer is 400, before the store is asked.
http::Decision Server::handleEnvironmentsGet(const HeadCall& call) {
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) return Respond(http::Status(400));
  http::Response r;
  r.body = domain::ToText(repository_.GetUser(user));
  return Respond(std::move(r));
}

// Returns nothing when the launch may go ahead, with `launch` filled in, and otherwise the
// finished answer. After a refusal `launch` may be filled only in part and must not be used. The
// limits on capacity and per user are not tested here; they are passed to the service, whose
// refusals LaunchAnswer translates.
std::optional<http::Response> Server::checkLaunch(const Call& call, Launch& launch) {
  Form form;
  if (Error err = ParseForm(call.request, form)) {
    log::Error("there was an error parsing the form to launch an environment", {{"error", err.text()}});
    return SeeOtherWithNotice(call.request, NoticeParseError);
  }
  // Any value but 0 turns away launches from every user. It is read once per request, so a lock
  // set after this line does not stop a launch that has already passed.
  if (process::GLOBAL_LOCK.load() != 0) {
    log::Info("Declined environment request due to global lock", {{"lock", true}});
    return SeeOtherWithNotice(call.request, NoticeLocked);
  }
  launch.user = authentication_.UserFromContext(call.ctx);
  if (launch.user.empty()) {
    log::Error("missing authenticated user in request to launch an environment");
    return SeeOtherWithNotice(call.request, NoticeParseError);
  }
  launch.flavor = form.body.Get("flavor");
  launch.allocation = form.body.Get("allocation");
  // Both names come from the client's form, and a missing field is refused like an unknown name.
  // Past this point the rest of the launch can rely on both being in the catalogue.
  if (!domain::LookupFlavor(launch.flavor) || !domain::LookupAllocation(launch.allocation)) {
    log::Warn("there was an unexpected error in the request to launch a new environment",
              {{"user", launch.user}, {"flavor", launch.flavor}, {"allocation", launch.allocation}});
    return SeeOtherWithNotice(call.request, NoticeUnexpected);
  }
  // Asked before anything is stored, so a user the back end cannot run environments for leaves no
  // entry behind.
  if (!manager_.AcceptsUser(launch.user)) {
    log::Warn("no local account for the user, launch refused", {{"user", launch.user}});
    return SeeOtherWithNotice(call.request, NoticeNoAccount);
  }
  return std::nullopt;
}

// Answers at once only for a wrong method or a failed check. After that the reply belongs to the
// callback given to the service, and this method must not send anything itself, or the request
// would be answered twice.
void Server::handleEnvironmentsLater(const Call& call, std::shared_ptr<http::Reply> reply) {
  // Reading the list is answered on the I/O thread; no other method is known here.
  if (call.request.method != "POST") return reply->Send(http::Status(501));
  Launch launch;
  if (auto refusal = checkLaunch(call, launch)) return reply->Send(std::move(*refusal));
  // A full queue: the launch is stored and waits in line without this thread; the answer goes out
  // when it is queued. A client that leaves first withdraws it (the service marks it "killed").
  service::Withdraw withdraw = service::CreateEnvironmentWhenRoom(
      launch.user, launch.flavor, launch.allocation, queue_, repository_, configuration_.MaxCapacity,
      configuration_.MaxPerUserLimit, configuration_.EnvExpiry,
      [reply, method = call.request.method, user = launch.user, flavor = launch.flavor](Error err) {
        reply->Send(LaunchAnswer(method, err, user, flavor));
      });
  // The callback above may run after this method has returned, so it holds copies of the method,
  // user and flavor and a share of the reply instead of references to `call` or `launch`. The
  // withdrawal is moved into its own handler for the same reason, and is registered only if the
  // service gave one back.
  if (withdraw) reply->OnAbandoned([withdraw = std::move(withdraw)] { withdraw(); });
}

// Ownership is checked before the query is looked at, so someone who may not see the environment
// gets the same refusal whatever "k" says.
http::Decision Server::handleEnvironmentsResourceGet(const HeadCall& call) {
  const std::string user = authentication_.UserFromContext(call.ctx);
  domain::Environment env;
  if (auto refusal = CheckOwner(repository_, user, call.id, env)) return Respond(std::move(*refusal));
  const std::int64_t id = env.ID;
  Values query;
  (void)ParseQuery(call.target.query, query);  // a malformed pair is simply not there
  const std::string_view k = query.Get("k");
  http::Response r;
  // No "k", or an empty one, gives the whole environment as text; "k=status" gives just the status
  // text; another value, such as "k=flavor", gets 400.
  if (k.empty()) {
    r.body = domain::ToText(env);
  } else if (k == "status") {
    log::Debug("requested status of environment", {{"user", user}, {"environment", id}});
    r.body = env.Status.Text();
  } else {
    log::Debug("requested invalid query parameter", {{"user", user}, {"query", k}});
    return Respond(http::Status(400));
  }
  return Respond(std::move(r));
}

// An empty result means the user may delete the environment.
std::optional<http::Response> Server::checkDeletion(const Call& call, std::int64_t& id) {
  domain::Environment env;
  auto refusal = CheckOwner(repository_, authentication_.UserFromContext(call.ctx), call.id, env);
  // Set even when the deletion is refused, so the caller must look at the result before using
  // `id`.
  id = env.ID;
  return refusal;
}

// Takes the ID from the stored environment by way of checkDeletion, not from the request's text.
// The callback copies it along with the method, since both are needed after this method has
// returned.
void Server::handleEnvironmentsResourceDeleteLater(const Call& call, std::shared_ptr<http::Reply> reply) {
  std::int64_t id = 0;
  if (auto refusal = checkDeletion(call, id)) return reply->Send(std::move(*refusal));
  // As for a launch: the deletion waits for room without this thread, and a client that leaves
  // first withdraws it (the environment keeps its earlier status).
  service::Withdraw withdraw = service::DeleteEnvironmentWhenRoom(
      id, queue_, repository_, [reply, method = call.request.method, id](Error err) {
        reply->Send(DeletionAnswer(method, err, id));
      });
  if (withdraw) reply->OnAbandoned([withdraw = std::move(withdraw)] { withdraw(); });
}

}  // namespace tessivar::web
