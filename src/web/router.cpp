/*
 * Turns path patterns into lists of literal and wildcard segments, then picks the best one for a
 * split target by scanning them all. Resolve settles unclean paths first, then asks Best for a
 * match, and asks again with one more segment to see whether a slash is missing. The result
 * carries the caller's own route number, while indexes into patterns_ stay internal.
 */
#include "web/router.hpp"

#include <cassert>

namespace tessivar::web {

void Router::Add(std::string_view pattern, int route) {
  assert(!pattern.empty() && pattern.front() == '/' && "patterns are absolute paths");
  Pattern p;
  p.route = route;
  std::string_view rest = pattern.substr(1);
  // The pattern "/" leaves nothing here and becomes a subtree without fixed segments, so it
  // matches whatever no more specific pattern takes.
  if (rest.empty() || rest.back() == '/') {
    p.subtree = true;
    if (!rest.empty()) rest.remove_suffix(1);
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    PatternSegment ps;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      ps.wildcard = true;
    } else {
      ps.literal = seg;
    }
    p.segments.push_back(std::move(ps));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  patterns_.push_back(std::move(p));
}

bool Router::Matches(const Pattern& p, const Target& target, std::size_t count) {
  const std::size_t fixed = p.segments.size();
  // A subtree needs at least one segment after its fixed ones (possibly the empty one that a
  // trailing slash leaves); an exact pattern needs exactly its own.
  if (p.subtree ? count < fixed + 1 : count != fixed) return false;
  for (std::size_t i = 0; i < fixed; ++i) {
    // `count` may be one more than the target has; the extra segment reads as empty, which a
    // wildcard refuses. So /environments does not pass for /environments/{id}.
    std::string_view v = i < target.segments.size() ? target.segments[i].value() : std::string_view();
    if (p.segments[i].wildcard ? v.empty() : v != p.segments[i].literal) return false;
  }
  return true;
}

bool Router::MoreSpecific(const Pattern& a, const Pattern& b) {
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.subtree != b.subtree) return !a.subtree;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return false;
}

int Router::Best(const Target& target, std::size_t count) const {
  int best = -1;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (!Matches(patterns_[i], target, count)) continue;
    // MoreSpecific is false for equals, so on a tie the pattern added first stays.
    if (best < 0 || MoreSpecific(patterns_[i], patterns_[static_cast<std::size_t>(best)])) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

Router::Outcome Router::Resolve(std::string_view raw) const {
  Target target;
  if (!ParseTarget(raw, target)) return {Outcome::Kind::BadRequest, -1, -1, {}};
  return Resolve(target);
}

Router::Outcome Router::Resolve(const Target& target) const {
  Outcome out;
  auto with_query = [&](std::string path) {
    if (!target.query.empty()) path.append("?").append(target.query);
    return path;
  };
  if (target.unclean) {
    out.kind = Outcome::Kind::Redirect;
    out.location = with_query(CleanPath(target));
    return out;
  }
  const std::size_t count = target.segments.size();
  const int best = Best(target, count);
  // Only an exact match rules out the slash redirect. With "/" and "/public/" added, /public
  // already matches "/", yet must still be sent to /public/.
  const bool exact = best >= 0 && !patterns_[static_cast<std::size_t>(best)].subtree;
  if (!exact && !target.segments.back().raw.empty()) {
    // Without its trailing slash, the path may name the root of a subtree: /public, /_/7.
    // Matching it with one more (empty) segment tells: the root has exactly its fixed segments.
    const int with_slash = Best(target, count + 1);
    if (with_slash >= 0) {
      const Pattern& p = patterns_[static_cast<std::size_t>(with_slash)];
      // The size test keeps deeper paths from being redirected: /public/a has two segments, but
      // "/public/" has one fixed segment, so it is routed as it stands.
      if (p.subtree && p.segments.size() == count) {
        out.kind = Outcome::Kind::Redirect;
        out.location = with_query(std::string(target.path) + "/");
        return out;
      }
    }
  }
  if (best < 0) return out;
  const Pattern& p = patterns_[static_cast<std::size_t>(best)];
  out.kind = Outcome::Kind::Route;
  out.route = p.route;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    if (p.segments[i].wildcard) {
      // The first wildcard alone is reported: for "/_/{id}/" the capture is 1.
      out.capture = static_cast<int>(i);
      break;
    }
  }
  return out;
}

}  // namespace tessivar::web
