#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace ctemplate {
class TemplateCache;
class TemplateDictionary;
}  // namespace ctemplate

namespace tessivar::web {

// The page templates, parsed once at start-up and only read afterwards (rendering is safe from
// any number of threads).
//
// Every file is parsed with HTML auto-escaping switched on: the pragma is put in front of the
// text when it is loaded, so a template cannot opt out by leaving it away (one that states its own
// pragma does not parse). Each file is a template of its own name ("skeleton.tmpl"), and each can
// be included from any other by its include name: the name without ".tmpl", dots turned into
// underscores ({{>index}}, {{>metrics_html}}); an included template receives the same data as the
// page that includes it, and its own includes render nothing (no recursion).
class TemplateSet {
 public:
  static constexpr std::array<std::string_view, 4> Files = {"index.tmpl", "metrics.tmpl",
                                                            "metrics.html.tmpl", "skeleton.tmpl"};
  using Fill = std::function<void(ctemplate::TemplateDictionary&)>;

  // Reads and parses the four files from `dir` ("<app-data>templates/"), in order. The error
  // names the file that could not be read or parsed, with the template engine's reason.
  static Result<std::shared_ptr<const TemplateSet>> Load(const std::string& dir);
  // Parses templates given as text, name to content (tests and tools).
  static Result<std::shared_ptr<const TemplateSet>> FromTexts(
      const std::vector<std::pair<std::string, std::string>>& texts);

  ~TemplateSet();

  // Renders the template `name` with the data that `fill` puts into a dictionary. An unknown name
  // or a failing expansion is an error; `out` then holds whatever was rendered before it.
  Error Execute(std::string_view name, const Fill& fill, std::string& out) const;

  // "metrics.html.tmpl" -> "metrics_html"
  static std::string IncludeName(std::string_view file);

 private:
  TemplateSet();
  std::unique_ptr<ctemplate::TemplateCache> cache_;
  std::vector<std::string> names_;
};

}  // namespace tessivar::web
