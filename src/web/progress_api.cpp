// GET /environments/{id}/progress: how far the signed-in user's launch has come, as JSON.
#include <boost/json.hpp>

#include "http/responses.hpp"
#include "service/launch_progress.hpp"
#include "support/rfc3339.hpp"
#include "web/ownership.hpp"
#include "web/server.hpp"

namespace tessivar::web {

std::string ProgressJSON(const service::ProgressView& view) {
  boost::json::object o;
  o["phase"] = view.phase;
  o["detail"] = view.detail;
  o["since"] = FormatRFC3339(view.since);
  if (view.position) o["position"] = *view.position;
  if (view.expected_start) o["expected_start"] = FormatRFC3339(*view.expected_start);
  if (!view.cause.empty()) o["cause"] = view.cause;
  return boost::json::serialize(o);
}

void Server::ShowProgressFrom(service::LaunchProgress& progress) { progress_ = &progress; }

http::Response Server::handleEnvironmentsProgress(const Call& call) {
  if (call.request.method != "GET") return http::Status(501);
  // Signed in and owner-checked exactly as GET /environments/{id}.
  domain::Environment env;
  if (auto refusal = CheckOwner(repository_, authentication_.UserFromContext(call.ctx), call.id, env)) {
    return std::move(*refusal);
  }
  // Without a progress board (a server built without one), the stored status alone tells the phase.
  service::ProgressView view;
  if (progress_) {
    view = progress_->Of(env, repository_);
  } else {
    view = service::LaunchProgress(configuration_.EnvExpiry).Of(env, repository_);
  }
  http::Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.headers.push_back({"Cache-Control", "no-store"});
  r.body = ProgressJSON(view);
  return r;
}

}  // namespace tessivar::web
