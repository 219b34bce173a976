#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "domain/catalogue.hpp"
#include "domain/environment.hpp"
#include "service/metrics.hpp"
#include "support/rfc3339.hpp"

namespace ctemplate {
class TemplateDictionary;
}

namespace tessivar::web {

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
};

// Put a page's data into a template dictionary. Maps are walked in ascending name order. `now`
// is the moment the page shows the environments' time left from.
void FillIndexPage(ctemplate::TemplateDictionary& dict, const IndexPage& page, const Timestamp& now = Timestamp::Now());

// The time from `now` until `expiry` as people say it: "54 min", "1 h 5 min", "2 d 3 h",
// "less than 1 min"; "" once `expiry` has passed.
std::string TimeLeft(const Timestamp& expiry, const Timestamp& now);
void FillMetrics(ctemplate::TemplateDictionary& dict, const service::Metrics& metrics);

}  // namespace tessivar::web
