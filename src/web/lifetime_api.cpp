// "Keep running": the start page's button that pushes an environment's stop back.
#include "http/responses.hpp"
#include "service/errors.hpp"
#include "service/lifetime.hpp"
#include "web/notices.hpp"
#include "web/ownership.hpp"
#include "web/page_data.hpp"
#include "web/server.hpp"

namespace tessivar::web {
namespace {

// Status 303 makes the browser fetch "/" with GET, so reloading the start page does not post
// again; the notice travels along in the cookie.
http::Response BackHome(std::string_view method, std::string_view notice) {
  http::Response r = http::Redirect(method, 303, "/");
  SetNotice(r, notice, "/");
  return r;
}

}  // namespace

// Once the owner check has passed, the outcome is told as a notice on the start page; only an
// error that matches none of the named cases gives a bare 500.
http::Response Server::handleEnvironmentsResourceExtend(const Call& call) {
  if (call.request.method != "POST") return http::Status(501);
  domain::Environment env;
  if (auto refusal = CheckOwner(repository_, authentication_.UserFromContext(call.ctx), call.id, env)) {
    return std::move(*refusal);
  }
  const std::int64_t id = env.ID;
  if (lifetimes_ == nullptr) return BackHome(call.request.method, NoticeLongestLifetime);
  // Kept from before Extend, to tell below whether the expiry moved at all.
  const Timestamp before = env.Expiry;
  auto extended = lifetimes_->Extend(id, repository_);
  if (extended.err.Is(service::NotExtendable())) return BackHome(call.request.method, NoticeNotRunning);
  if (extended.err.Is(service::LongestLifetime())) return BackHome(call.request.method, NoticeLongestLifetime);
  if (extended.err.Is(service::ChangeNotSaved())) return BackHome(call.request.method, NoticeExtendNotSaved);
  if (extended.err) return http::Status(500);
  if (SameInstant(before, extended.value.Expiry)) return BackHome(call.request.method, NoticeKeptRunning);
  const std::string left = TimeLeft(extended.value.Expiry, Timestamp::Now());
  // Drops the notice's final period to carry the sentence on: "The environment keeps running: it
  // now expires in 1 h 5 min."
  return BackHome(call.request.method, std::string(NoticeKeptRunning.substr(0, NoticeKeptRunning.size() - 1)) +
                                           ": it now expires in " + left + ".");
}

}  // namespace tessivar::web
