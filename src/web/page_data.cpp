/*
 * Copies the start page's and the metrics page's data into template dictionaries, turning numbers
 * and times into text. Repeated items such as flavors or environments become one child dictionary
 * each, and conditions become sections that are shown or left hidden. FillIndexPage hands the
 * lifetime parts to FillLifetime and FillStopped, and passes one `now` on so that rows and
 * warnings count from the same moment.
 */
#include "web/page_data.hpp"

#include <cstring>  // the template engine's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <charconv>

namespace tessivar::web {
namespace {

// Shortest text that reads back as the same float: 1.5 -> "1.5", 2 -> "2".
std::string FloatText(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // On failure the range is empty and so is the text; the buffer holds no terminating NUL, so the
  // end has to come from to_chars.
  return std::string(buf, ec == std::errc() ? end : buf);
}

// SetValue copies the text into the dictionary, which is why callers can pass temporaries such as
// std::to_string results.
void Set(ctemplate::TemplateDictionary& d, const char* name, const std::string& value) {
  d.SetValue(name, ctemplate::TemplateString(value.data(), value.size()));
}

// A condition as two sections, since templates have no "else": NAME when true, NoNAME when false.
void ShowEither(ctemplate::TemplateDictionary& d, const char* yes, const char* no, bool condition) {
  d.ShowSection(condition ? yes : no);
}

}  // namespace

// A second is borrowed when the nanoseconds fall short: from 40 s and 5 ns to 100 s is 59 whole
// seconds, hence "less than 1 min" and not "1 min".
std::string TimeLeft(const Timestamp& expiry, const Timestamp& now) {
  if (!Before(now, expiry)) return {};
  // Whole minutes, rounded down: the page never promises more time than there is.
  const std::int64_t seconds = expiry.seconds - now.seconds - (expiry.nanos < now.nanos ? 1 : 0);
  const std::int64_t minutes = seconds / 60;
  if (minutes < 1) return "less than 1 min";
  const std::int64_t hours = minutes / 60;
  const std::int64_t days = hours / 24;
  // Only the two largest units are given, and a zero second unit is left out: 3080 minutes are 51
  // hours, so "2 d 3 h" without the 20 minutes, and 48 hours are just "2 d".
  if (days > 0) {
    return std::to_string(days) + " d" + (hours % 24 ? " " + std::to_string(hours % 24) + " h" : "");
  }
  if (hours > 0) {
    return std::to_string(hours) + " h" + (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
  }
  return std::to_string(minutes) + " min";
}

void FillIndexPage(ctemplate::TemplateDictionary& d, const IndexPage& page, const Timestamp& now) {
  Set(d, "Title", page.Title);
  Set(d, "User", page.User);
  Set(d, "Message", page.Message);
  // The value and the section share a name: the section decides whether the message's surroundings
  // appear at all.
  if (!page.Message.empty()) d.ShowSection("Message");
  Set(d, "MaxPerUserLimit", std::to_string(page.MaxPerUserLimit));
  ShowEither(d, "Status", "NoStatus", page.Status);
  ShowEither(d, "Lock", "NoLock", page.Lock);
  Set(d, "Version", page.Version);
  Set(d, "Revision", page.Revision);
  Set(d, "Built", page.Built);
  if (page.WorkFolder) {
    d.ShowSection("WorkFolder");
    Set(d, "WorkSize", page.WorkSize);
    ShowEither(d, "WorkSizeKnown", "WorkSizeUnknown", !page.WorkSize.empty());
    ShowEither(d, "WorkBusy", "WorkIdle", page.WorkBusy);
  }

  // A null catalogue pointer simply yields no entries; the same goes for the allocations below.
  if (page.Flavors) {
    for (const auto& [key, flavor] : *page.Flavors) {
      ctemplate::TemplateDictionary* f = d.AddSectionDictionary("Flavors");
      Set(*f, "Key", key);
      Set(*f, "Name", flavor.Name);
      Set(*f, "Image", flavor.Image);
      Set(*f, "Description", flavor.Description);
      Set(*f, "Port", flavor.Port);
    }
  }
  if (page.Allocations) {
    for (const auto& [key, resources] : *page.Allocations) {
      ctemplate::TemplateDictionary* a = d.AddSectionDictionary("Allocations");
      Set(*a, "Key", key);
      Set(*a, "Name", resources.Name);
      Set(*a, "Description", resources.Description);
      Set(*a, "CPUs", FloatText(resources.CPUs));
      Set(*a, "GPUs", FloatText(resources.GPUs));
      Set(*a, "Memory", FloatText(resources.Memory));
      if (resources.GPUs > 0) a->ShowSection("HasGPUs");
    }
  }
  ShowEither(d, "HasEnvironments", "NoEnvironments", !page.Environments.empty());
  for (std::size_t i = 0; i < page.Environments.size(); ++i) {
    const domain::Environment& env = page.Environments[i];
    ctemplate::TemplateDictionary* e = d.AddSectionDictionary("Environments");
    // Lifetimes stays empty when no lifetime service is in use, so the index is checked first. The
    // call gets both dictionaries because the button belongs to the row and the warning to the
    // page.
    if (i < page.Lifetimes.size()) FillLifetime(d, *e, env, page.Lifetimes[i], now);
    Set(*e, "ID", std::to_string(env.ID));
    Set(*e, "User", env.User);
    Set(*e, "Flavor", env.Flavor);
    Set(*e, "Status", std::string(env.Status.Text()));
    // A fresh string for each row, since AppendText adds to what is already there.
    std::string expiry;
    AppendText(expiry, env.Expiry);
    Set(*e, "Expiry", expiry);
    Set(*e, "ExpiryRFC3339", FormatRFC3339(env.Expiry));
    const std::string left = TimeLeft(env.Expiry, now);
    Set(*e, "ExpiresIn", left);
    // Decided by the same text as ExpiresIn, so a row shown as expiring always has a time to show.
    ShowEither(*e, "Expires", "Expired", !left.empty());
    Set(*e, "Allocation", env.Allocation);
    ShowEither(*e, "Running", "NotRunning", env.Status == domain::Status::Running);
  }
  FillStopped(d, page.Stopped);
}

// Samples of one family must stand next to each other, as each is compared only with the one
// before: families A, A, B give headers at the first and third, but A, B, A would give A's header
// twice.
void FillMetrics(ctemplate::TemplateDictionary& d, const service::Metrics& metrics) {
  // Views a string inside `metrics`, which outlives the loop, so it stays valid from one round to
  // the next.
  std::string_view family_before;
  for (const service::Metric& metric : metrics) {
    ctemplate::TemplateDictionary* m = d.AddSectionDictionary("Metrics");
    // A family's help and type lines come once, before its first sample.
    const std::string_view family = metric.Family.empty() ? std::string_view(metric.Name) : metric.Family;
    Set(*m, "Family", std::string(family));
    if (family != family_before) m->ShowSection("Header");
    family_before = family;
    Set(*m, "Name", metric.Name);
    Set(*m, "Value", metric.Value);
    Set(*m, "Help", metric.Help);
    Set(*m, "Type", metric.Type);
    // Leaves HasTags hidden for a sample without tags; the sample itself has been filled in by
    // now.
    if (!metric.Tags) continue;
    m->ShowSection("HasTags");
    for (const auto& [key, value] : *metric.Tags) {
      ctemplate::TemplateDictionary* t = m->AddSectionDictionary("Tags");
      Set(*t, "Key", key);
      Set(*t, "Value", value);
    }
  }
}

}  // namespace tessivar::web
