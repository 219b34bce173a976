#include "web/templates.hpp"

#include <cstring>  // the template engine's headers use strlen without including it

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tessivar::web {
namespace {

constexpr std::string_view kAutoescape = "{{%AUTOESCAPE context=\"HTML\"}}";

// The template engine reports parse errors on std::cerr; catch them so that the error names the
// reason next to the file. Loading happens once, before any other thread runs.
class CaptureCerr {
 public:
  CaptureCerr() : old_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CaptureCerr() { std::cerr.rdbuf(old_); }
  std::string Text() const {
    std::string t = captured_.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    for (char& c : t) {
      if (c == '\n') c = ';';
    }
    return t;
  }

 private:
  // Must stay declared before old_: members are initialised in this order, and old_'s initialiser
  // already points std::cerr at this stream's buffer.
  std::ostringstream captured_;
  std::streambuf* old_;
};

}  // namespace

TemplateSet::TemplateSet() : cache_(std::make_unique<ctemplate::TemplateCache>()) {}
TemplateSet::~TemplateSet() = default;

std::string TemplateSet::IncludeName(std::string_view file) {
  if (file.ends_with(".tmpl")) file.remove_suffix(5);
  std::string name(file);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

Result<std::shared_ptr<const TemplateSet>> TemplateSet::FromTexts(
    const std::vector<std::pair<std::string, std::string>>& texts) {
  std::shared_ptr<TemplateSet> set(new TemplateSet());
  for (const auto& [name, text] : texts) {
    std::string forced(kAutoescape);
    forced.append(text);
    CaptureCerr capture;
    // The strip mode is part of the cache's lookup key, so Execute has to ask with the same
    // DO_NOT_STRIP to find the template.
    if (!set->cache_->StringToTemplateCache(name, forced, ctemplate::DO_NOT_STRIP)) {
      std::string reason = capture.Text();
      return {nullptr, Error("template: " + name + ": " + (reason.empty() ? "does not parse" : reason))};
    }
    set->names_.push_back(name);
  }
  set->cache_->Freeze();
  return {std::move(set), {}};
}

Result<std::shared_ptr<const TemplateSet>> TemplateSet::Load(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (std::string_view file : Files) {
    const std::string path = dir + std::string(file);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return {nullptr, Error("template: open " + path + ": " + std::strerror(errno))};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {nullptr, Error("template: read " + path + ": " + std::strerror(errno))};
    texts.emplace_back(std::string(file), text.str());
  }
  // With dir "/x/", an error "template: index.tmpl: reason" becomes "template: /x/index.tmpl:
  // reason".
  auto set = FromTexts(texts);
  if (set.err) {
    // Name the file by its path, as the operator wrote it.
    return {nullptr, Error("template: " + dir + set.err.text().substr(std::strlen("template: ")))};
  }
  return set;
}

Error TemplateSet::Execute(std::string_view name, const Fill& fill, std::string& out) const {
  ctemplate::TemplateDictionary dict("page");
  fill(dict);
  // `fill` runs once for the page and once more per loaded template, five times for a set of four,
  // so it must give the same data on each call.
  for (const std::string& file : names_) {
    ctemplate::TemplateDictionary* sub = dict.AddIncludeDictionary(IncludeName(file));
    sub->SetFilename(file);
    fill(*sub);
  }
  if (!cache_->ExpandNoLoad(std::string(name), ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return Error("template: \"" + std::string(name) + "\" could not be executed");
  }
  return {};
}

}  // namespace tessivar::web
