// The pages: the start page, the metrics page, and the small sign-in and sign-out routes.
#include "http/responses.hpp"
#include "auth/cookie.hpp"
#include "domain/catalogue.hpp"
#include "process/build_stamps.hpp"
#include "process/flags.hpp"
#include "service/metrics.hpp"
#include "support/log.hpp"
#include "web/detail/headers.hpp"
#include "web/notices.hpp"
#include "web/page_data.hpp"
#include "web/server.hpp"
#include "web/work_folder.hpp"

namespace tessivar::web {

// Having no templates loaded takes the same path as a template that fails: logged, then answered
// with an empty 500.
http::Response Server::render(std::string_view name, const TemplateSet::Fill& fill) {
  http::Response r;
  Error err = template_ ? template_->Execute(name, fill, r.body) : Error("no templates loaded");
  if (err) {
    log::Error("error executing template", {{"template", name}, {"err", err.text()}});
    // The page is assembled in memory, so a failure never sends a page cut short.
    r.status = 500;
    r.body.clear();
  }
  return r;
}

// Gathers the page's data first and renders last. The catalogues are only pointed to, while the
// user's environments are held in the page itself.
http::Response Server::handleIndex(const Call& call) {
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) {
    log::Error("missing user in context");
    return http::Status(400);
  }
  IndexPage page;
  page.User = user;
  page.Flavors = &domain::Flavors();
  page.Environments = repository_.GetUser(user);
  page.Allocations = &domain::Allocations();
  // The notice an earlier response left, for example when keeping an environment running
  // redirected here.
  std::optional<std::string> message = auth::FirstCookie(call.request.headers, MessageCookie);
  if (message) page.Message = std::move(*message);
  page.MaxPerUserLimit = configuration_.MaxPerUserLimit;
  page.Lock = process::GLOBAL_LOCK.load() != 0;
  page.Status = process::GLOBAL_STATUS.load() != 0;
  page.Version = process::TESSIVAR_VERSION;
  page.Revision = process::TESSIVAR_REV;
  page.Built = process::TESSIVAR_BUILT;
  fillWorkFolder(page);
  // Has to follow the setting of User and Environments, which it reads. Without a lifetime service
  // both lists stay empty and the page shows no lifetime parts.
  if (lifetimes_ != nullptr) AddLifetimes(page, *lifetimes_, repository_.All(), Timestamp::Now());

  // The lambda borrows `page`, which lives until the handler returns. FillIndexPage takes its
  // default `now` when the fill runs, slightly after the moment used for the warnings above.
  http::Response r = render("skeleton.tmpl", [&](ctemplate::TemplateDictionary& d) { FillIndexPage(d, page); });
  // The notice is shown once: the answer empties the cookie.
  if (message) ClearNotice(r);
  return r;
}

// The order in which metrics are appended is the order on the page, and FillMetrics needs the
// samples of a family side by side, so additions should keep each family together.
http::Response Server::handleMetrics(const Call& call) {
  service::Metrics metrics = service::GetMetrics(queue_, repository_, manager_);
  if (progress_) progress_->AppendMetrics(metrics);  // after the long-standing ones, which keep their places
  AppendWorkMetric(metrics, work_);
  // Only the exact value "true" selects the HTML version; anything else gets the plain one.
  const std::string_view name =
      detail::HeaderOf(call.request, "X-HTML") == "true" ? "metrics.html.tmpl" : "metrics.tmpl";
  return render(name, [&](ctemplate::TemplateDictionary& d) { FillMetrics(d, metrics); });
}

http::Response Server::handleAnonymousLogin(const Call& call) {
  log::Debug("logged in anonymous user");
  http::Response r = http::Redirect(call.request.method, 303, "/");
  // The cookie goes out with the redirect itself, so the browser's request for "/" already carries
  // it.
  r.headers.push_back({"Set-Cookie", auth::SetCookieValue("user", "anonymous")});
  return r;
}

http::Response Server::HandleSLO(const Call&) {
  http::Response r;
  r.body = "you've been logged out\n";
  return r;
}

}  // namespace tessivar::web
