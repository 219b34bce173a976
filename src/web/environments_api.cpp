// The environment API: list, launch, inspect and delete the signed-in user's environments.
#include <atomic>

#include "http/responses.hpp"
#include "domain/catalogue.hpp"
#include "process/flags.hpp"
#include "service/errors.hpp"
#include "service/requests.hpp"
#include "support/log.hpp"
#include "web/form.hpp"
#include "web/notices.hpp"
#include "web/server.hpp"

namespace tessivar::web {
namespace {

http::Response SeeOtherWithNotice(const http::Request& request, std::string_view notice,
                                  std::string_view path = {}) {
  http::Response r = http::Redirect(request.method, 303, "/");
  if (!notice.empty()) SetNotice(r, notice, path);
  return r;
}

}  // namespace

http::Response Server::handleEnvironments(const Call& call) {
  if (call.request.method == "GET") return handleEnvironmentsGet(call);
  if (call.request.method == "POST") return handleEnvironmentsPost(call);
  return http::Status(501);
}

http::Response Server::handleEnvironmentsResource(const Call& call) {
  if (call.request.method == "GET") return handleEnvironmentsResourceGet(call);
  return http::Status(501);
}

http::Response Server::handleEnvironmentsGet(const Call& call) {
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) return http::Status(400);
  http::Response r;
  r.body = domain::ToText(repository_.GetUser(user));
  return r;
}

http::Response Server::handleEnvironmentsPost(const Call& call) {
  Form form;
  if (Error err = ParseForm(call.request, form)) {
    log::Error("there was an error parsing the form to launch an environment", {{"error", err.text()}});
    return SeeOtherWithNotice(call.request, NoticeParseError);
  }
  if (process::GLOBAL_LOCK.load() != 0) {
    log::Info("Declined environment request due to global lock", {{"lock", true}});
    return SeeOtherWithNotice(call.request, NoticeLocked);
  }
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) {
    log::Error("missing authenticated user in request to launch an environment");
    return SeeOtherWithNotice(call.request, NoticeParseError);
  }
  const std::string_view flavor = form.body.Get("flavor");
  const std::string_view allocation = form.body.Get("allocation");
  if (!domain::LookupFlavor(flavor) || !domain::LookupAllocation(allocation)) {
    log::Warn("there was an unexpected error in the request to launch a new environment",
              {{"user", user}, {"flavor", flavor}, {"allocation", allocation}});
    return SeeOtherWithNotice(call.request, NoticeUnexpected);
  }
  // May wait while the queue is full: this runs on a worker thread.
  const Error err = service::CreateEnvironment(user, flavor, allocation, queue_, repository_,
                                               configuration_.MaxCapacity,
                                               configuration_.MaxPerUserLimit, configuration_.EnvExpiry);
  if (!err) {
    log::Info("enqueued request to launch new environment", {{"user", user}, {"flavor", flavor}});
    return SeeOtherWithNotice(call.request, {});
  }
  if (err.Is(domain::MaxPerUserLimitReached())) return SeeOtherWithNotice(call.request, NoticePerUserLimit);
  if (err.Is(domain::MaxCapacityReached())) return SeeOtherWithNotice(call.request, NoticeCapacity);
  // The service has logged these with their reasons.
  if (err.Is(service::StateUnwritable())) return SeeOtherWithNotice(call.request, NoticeStateUnwritable);
  if (err.Is(service::ChangeNotSaved())) return SeeOtherWithNotice(call.request, NoticeLaunchNotSaved);
  log::Error("the server encountered a fatal error launching an environment",
             {{"user", user}, {"flavor", flavor}, {"error", err.text()}});
  return SeeOtherWithNotice(call.request, NoticeFatal);
}

http::Response Server::handleEnvironmentsResourceGet(const Call& call) {
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) {
    log::Error("missing user in context");
    return http::Status(400);
  }
  std::int64_t id = 0;
  if (!ParseID(call.id, id)) {
    log::Warn("requested id value not a number", {{"user", user}, {"id", id}});
    return http::Status(400);
  }
  auto env = repository_.GetUserEnvironment(user, id);
  if (env.err) {
    log::Warn("denied user request for environment", {{"user", user}, {"environment", id}, {"err", env.err.text()}});
    return http::Status(403);
  }
  Values query;
  (void)ParseQuery(call.target.query, query);  // a malformed pair is simply not there
  const std::string_view k = query.Get("k");
  http::Response r;
  if (k.empty()) {
    r.body = domain::ToText(env.value);
  } else if (k == "status") {
    log::Debug("requested status of environment", {{"user", user}, {"environment", id}});
    r.body = env.value.Status;
  } else {
    log::Debug("requested invalid query parameter", {{"user", user}, {"query", k}});
    return http::Status(400);
  }
  return r;
}

http::Response Server::handleEnvironmentsResourceDelete(const Call& call) {
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) return http::Status(400);
  std::int64_t id = 0;
  if (!ParseID(call.id, id)) {
    log::Debug("id value not a number", {{"id", id}});
    return http::Status(400);
  }
  auto env = repository_.GetUserEnvironment(user, id);
  if (env.err) {
    log::Warn("denied user request for environment", {{"user", user}, {"environment", id}, {"err", env.err.text()}});
    return http::Status(403);
  }
  const Error err = service::DeleteEnvironment(env.value.ID, queue_, repository_);
  if (!err) return SeeOtherWithNotice(call.request, {});
  if (err.Is(service::EnvironmentNotFound())) {
    log::Error("Tried to delete verified environment but none was found", {{"id", id}});
    return http::Status(500);
  }
  if (err.Is(service::EnvironmentExpunged())) {
    return SeeOtherWithNotice(call.request, NoticeAlreadyDeleted, "/");
  }
  if (err.Is(service::ChangeNotSaved())) return SeeOtherWithNotice(call.request, NoticeDeleteNotSaved, "/");
  return http::Status(500);
}

}  // namespace tessivar::web
