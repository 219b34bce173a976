// "Keep running": the start page's button that pushes an environment's stop back.
#include "http/responses.hpp"
#include "service/errors.hpp"
#include "service/lifetime.hpp"
#include "support/log.hpp"
#include "web/notices.hpp"
#include "web/page_data.hpp"
#include "web/server.hpp"

namespace tessivar::web {
namespace {

http::Response BackHome(std::string_view method, std::string_view notice) {
  http::Response r = http::Redirect(method, 303, "/");
  SetNotice(r, notice, "/");
  return r;
}

}  // namespace

http::Response Server::handleEnvironmentsResourceExtend(const Call& call) {
  if (call.request.method != "POST") return http::Status(501);
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) {
    log::Error("missing user in context");
    return http::Status(400);
  }
  std::int64_t id = 0;
  if (!ParseID(call.id, id)) {
    log::Debug("id value not a number", {{"id", id}});
    return http::Status(400);
  }
  // Ownership: someone else's environment and one that does not exist look the same.
  auto env = repository_.GetUserEnvironment(user, id);
  if (env.err) {
    log::Warn("denied user request for environment", {{"user", user}, {"environment", id}, {"err", env.err.text()}});
    return http::Status(403);
  }
  if (lifetimes_ == nullptr) return BackHome(call.request.method, NoticeLongestLifetime);
  const Timestamp before = env.value.Expiry;
  auto extended = lifetimes_->Extend(id, repository_);
  if (extended.err.Is(service::NotExtendable())) return BackHome(call.request.method, NoticeNotRunning);
  if (extended.err.Is(service::LongestLifetime())) return BackHome(call.request.method, NoticeLongestLifetime);
  if (extended.err.Is(service::ChangeNotSaved())) return BackHome(call.request.method, NoticeExtendNotSaved);
  if (extended.err) return http::Status(500);
  if (SameInstant(before, extended.value.Expiry)) return BackHome(call.request.method, NoticeKeptRunning);
  const std::string left = TimeLeft(extended.value.Expiry, Timestamp::Now());
  return BackHome(call.request.method, std::string(NoticeKeptRunning.substr(0, NoticeKeptRunning.size() - 1)) +
                                           ": it now expires in " + left + ".");
}

}  // namespace tessivar::web
