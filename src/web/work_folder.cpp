// The user's work folder on the start page: its size, and "Delete my files".
#include "web/work_folder.hpp"

#include <cstdio>

#include "http/responses.hpp"
#include "support/log.hpp"
#include "web/form.hpp"
#include "web/notices.hpp"
#include "web/server.hpp"
#include "work/folders.hpp"

namespace tessivar::web {

std::string BytesText(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The limit is 999.95 and not 1000 because "%.1f" rounds up from there: 999960 bytes would print
  // as "1000.0 kB" and become "1.0 MB" instead. The largest 64-bit value ends at "18.4 EB", within
  // the unit table.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

void AppendWorkMetric(service::Metrics& metrics, work::Folders* folders) {
  if (!folders) return;
  // Asking also queues a measurement when none is fresh, so a first call that adds no metric
  // prepares the value for a later one.
  const auto total = folders->TotalSize();
  if (!total) return;
  metrics.push_back(service::Metric{"tessivar_work_folder_bytes", std::to_string(total->bytes),
                                    "space taken by the users' work folders together, in bytes", "gauge",
                                    std::nullopt});
}

void Server::fillWorkFolder(IndexPage& page) const {
  if (!work_) return;
  page.WorkFolder = true;
  // Never waits on the file system: the size is the one measured last, off the request's thread.
  if (auto size = work_->SizeOf(page.User)) page.WorkSize = BytesText(size->bytes);
  page.WorkBusy = !page.Environments.empty();
}

http::Response Server::handleWorkDelete(const Call& call) {
  if (!work_) return http::Status(404);
  if (call.request.method != "POST") {
    http::Response r = http::Status(405);
    r.headers.push_back({"Allow", "POST"});
    return r;
  }
  const std::string user = authentication_.UserFromContext(call.ctx);
  if (user.empty()) {
    log::Error("missing user in context");
    return http::Status(400);
  }
  // From here on each outcome is a 303 to the start page with a notice, so reloading the page does
  // not post the deletion again.
  auto answer = [&](std::string_view notice) {
    http::Response r = http::Redirect(call.request.method, 303, "/");
    SetNotice(r, notice, "/");
    return r;
  };
  Form form;
  // A form that cannot be parsed counts as not confirmed, so nothing is deleted without an
  // explicit "yes".
  if (ParseForm(call.request, form) || form.body.Get("confirm") != "yes") return answer(NoticeWorkNotConfirmed);
  // An active environment has the folder mounted (or is about to): its files stay.
  if (!repository_.GetUser(user).empty()) {
    log::Info("refused to delete work folder of a user with active environments", {{"user", user}});
    return answer(NoticeWorkBusy);
  }
  // On an error part of the files may be gone already: emptying carries on past an entry it cannot
  // remove and reports the first problem.
  if (Error err = work_->Empty(user)) {
    log::Error("problem deleting work folder", {{"user", user}, {"err", err.text()}});
    return answer(NoticeWorkFailed);
  }
  log::Info("deleted work folder contents", {{"user", user}});
  return answer(NoticeWorkDeleted);
}

}  // namespace tessivar::web
