#include "web/target.hpp"

#include <boost/url/pct_string_view.hpp>
#include <boost/url/string_view.hpp>

namespace tessivar::web {
namespace {

bool IsDotSegment(std::string_view decoded) { return decoded == "." || decoded == ".."; }

}  // namespace

bool ParseTarget(std::string_view target, Target& out) {
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: skip "scheme://authority".
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] != '/') return false;
    target.remove_prefix(path_start);
  }
  const std::size_t q = target.find('?');
  out.path = target.substr(0, q);
  out.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  out.segments.clear();
  out.unclean = false;

  std::string_view rest = out.path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    Segment& seg = out.segments.emplace_back();
    seg.raw = rest.substr(0, slash);
    if (seg.raw.find('%') != std::string_view::npos) {
      auto pct = boost::urls::make_pct_string_view(seg.raw);
      if (!pct) return false;
      seg.escaped = true;
      pct->decode({}, boost::urls::string_token::assign_to(seg.decoded));
    }
    const bool last = slash == std::string_view::npos;
    if ((seg.raw.empty() && !last) || IsDotSegment(seg.value())) out.unclean = true;
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::string CleanPath(const Target& target) {
  boost::container::small_vector<std::string_view, 8> kept;
  for (const Segment& seg : target.segments) {
    if (seg.raw.empty() || seg.value() == ".") continue;
    if (seg.value() == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg.raw);
  }
  // The cleaned path becomes a redirect's Location. Browsers read a backslash in a path as a slash,
  // so "//\evil.example" cleaned to "/\evil.example" would send them to another site: a backslash
  // is written escaped (%5C), which reads back as the same segment.
  std::string out;
  for (std::string_view s : kept) {
    out.push_back('/');
    for (char c : s) {
      if (c == '\\') {
        out.append("%5C");
      } else {
        out.push_back(c);
      }
    }
  }
  // A trailing slash survives cleaning, as long as the path was not reduced to the root.
  if (out.empty() || target.path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace tessivar::web
