#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "domain/catalogue.hpp"
#include "domain/environment.hpp"
#include "service/lifetime.hpp"
#include "service/metrics.hpp"
#include "support/rfc3339.hpp"

namespace ctemplate {
class TemplateDictionary;
}

namespace tessivar::web {

// What the start page shows of one environment's lifetime: the coming stop it warns of, if any,
// and whether "keep running" would push a stop back.
struct LifetimeView {
  std::optional<service::StopWarning> warning;
  bool can_extend = false;
};

// What the start page ("skeleton.tmpl") receives. docs/templates.md lists the names under which
// templates reach each field.
struct IndexPage {
  std::string Title = "Tessivar";
  std::string User;
  const std::map<std::string, domain::Flavor, std::less<>>* Flavors = nullptr;
  domain::Environments Environments;
  const std::map<std::string, domain::Resources, std::less<>>* Allocations = nullptr;
  std::string Message;
  std::int64_t MaxPerUserLimit = 0;
  bool Status = false;
  bool Lock = false;
  std::string Version;
  std::string Revision;
  std::string Built;
  // The user's work folder, when the portal keeps one per user (-work-root).
  bool WorkFolder = false;
  std::string WorkSize;   // "12.3 MB"; empty until first measured
  bool WorkBusy = false;  // an environment of the user is active: the files cannot be deleted
  // Parallel to Environments (empty: nothing to show).
  std::vector<LifetimeView> Lifetimes;
  // The user's removed environments whose reason is known, newest first.
  domain::Environments Stopped;
};

// Put a page's data into a template dictionary. Maps are walked in ascending name order. `now`
// is the moment the page shows the environments' time left from.
void FillIndexPage(ctemplate::TemplateDictionary& dict, const IndexPage& page, const Timestamp& now = Timestamp::Now());

// The time from `now` until `expiry` as people say it: "54 min", "1 h 5 min", "2 d 3 h",
// "less than 1 min"; "" once `expiry` has passed.
std::string TimeLeft(const Timestamp& expiry, const Timestamp& now);

// The lifetime parts of the start page: a row's "keep running" and the page's warning for it; the
// list of removed environments with their reasons.
void FillLifetime(ctemplate::TemplateDictionary& page, ctemplate::TemplateDictionary& row,
                  const domain::Environment& env, const LifetimeView& view, const Timestamp& now);
void FillStopped(ctemplate::TemplateDictionary& page, const domain::Environments& stopped);
// Fills the page's Lifetimes for its Environments, and Stopped from `all` (every stored record).
void AddLifetimes(IndexPage& page, const service::Lifetimes& lifetimes, const domain::Environments& all,
                  const Timestamp& now);
// What the page says of a removal's reason: "you deleted it", "nobody used it", ...
std::string_view ReasonText(std::string_view reason);
void FillMetrics(ctemplate::TemplateDictionary& dict, const service::Metrics& metrics);

}  // namespace tessivar::web
