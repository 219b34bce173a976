/*
 * Works out and displays the lifetime parts of the start page: coming stops, the offer to keep
 * running, and recently removed environments. AddLifetimes runs first and stores its findings in
 * the IndexPage, for which the page's User and Environments must already be set. FillLifetime and
 * FillStopped later copy those findings into the template dictionary without asking the lifetime
 * service again.
 */
#include <cstring>  // the template engine's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "web/page_data.hpp"

namespace tessivar::web {
namespace {

// The length is passed along because a view need not end in a NUL. SetValue copies the text, so
// temporaries may be given.
void Set(ctemplate::TemplateDictionary& d, const char* name, std::string_view value) {
  d.SetValue(name, ctemplate::TemplateString(value.data(), value.size()));
}

}  // namespace

// An unknown reason comes back unchanged, as a view of the caller's own text, which must therefore
// outlive the result.
std::string_view ReasonText(std::string_view reason) {
  if (reason == domain::ReasonUser) return "deleted by you";
  if (reason == domain::ReasonExpired) return "its lifetime ended";
  if (reason == domain::ReasonIdle) return "nobody used it for a while";
  if (reason == domain::ReasonBackEnd) return "it stopped on the computing back end";
  return reason;
}

void FillLifetime(ctemplate::TemplateDictionary& page, ctemplate::TemplateDictionary& row,
                  const domain::Environment& env, const LifetimeView& view, const Timestamp& now) {
  // The row's offer does not depend on a warning; the banner below has its own flag, taken from
  // the warning.
  if (view.can_extend) row.ShowSection("CanExtend");
  if (!view.warning) return;
  const service::StopWarning& w = *view.warning;
  ctemplate::TemplateDictionary* banner = page.AddSectionDictionary("Warnings");
  Set(*banner, "ID", std::to_string(env.ID));
  Set(*banner, "Flavor", env.Flavor);
  Set(*banner, "Reason", w.reason);
  banner->ShowSection(w.reason == domain::ReasonIdle ? "Idle" : "Expiring");
  std::string at;
  AppendText(at, w.at);
  Set(*banner, "StopAt", at);
  Set(*banner, "StopAtRFC3339", FormatRFC3339(w.at));
  const std::string left = TimeLeft(w.at, now);
  // TimeLeft is empty once the moment has come, so the banner reads "now" instead of "in " with
  // nothing after it.
  Set(*banner, "StopIn", left.empty() ? "now" : "in " + left);
  if (w.can_extend) banner->ShowSection("CanExtend");
  page.ShowSection("HasWarnings");
}

void FillStopped(ctemplate::TemplateDictionary& page, const domain::Environments& stopped) {
  if (stopped.empty()) return;
  page.ShowSection("HasStopped");
  for (const domain::Environment& env : stopped) {
    ctemplate::TemplateDictionary* s = page.AddSectionDictionary("Stopped");
    Set(*s, "ID", std::to_string(env.ID));
    Set(*s, "Flavor", env.Flavor);
    Set(*s, "Reason", env.Reason);
    Set(*s, "ReasonText", ReasonText(env.Reason));
  }
}

void AddLifetimes(IndexPage& page, const service::Lifetimes& lifetimes, const domain::Environments& all,
                  const Timestamp& now) {
  page.Lifetimes.clear();
  // Adds exactly one view per environment, in the same order, because FillIndexPage pairs the two
  // lists by index.
  for (const domain::Environment& env : page.Environments) {
    LifetimeView view;
    view.warning = lifetimes.WarningFor(env, now);
    view.can_extend = env.Status == domain::Status::Running && lifetimes.ExtendedExpiry(env, now).has_value();
    page.Lifetimes.push_back(view);
  }
  // The few most recent: enough to tell what happened to what the user just had.
  constexpr std::size_t kShown = 5;
  page.Stopped.clear();
  // Walks from the back, so the result is newest first as long as `all` lists older records before
  // newer ones. Records without a reason are passed over and do not use up one of the five places.
  for (auto it = all.rbegin(); it != all.rend() && page.Stopped.size() < kShown; ++it) {
    if (it->User == page.User && !it->Active() && !it->Reason.empty()) page.Stopped.push_back(*it);
  }
}

}  // namespace tessivar::web
