#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/target.hpp"

namespace tessivar::web {

// A pattern router. A pattern is a path; one that ends in "/" matches its whole subtree, any other
// only its exact path; a segment "{name}" matches exactly one non-empty segment (its decoded value
// is handed to the handler). Methods are no part of patterns.
//
// The most specific matching pattern wins: more fixed segments beat fewer, an exact pattern beats
// a subtree, and a literal segment beats a "{name}" at the first place where two patterns differ.
// Built once before serving and only read afterwards, so lookups need no lock; a lookup compares
// views and allocates nothing, unless it answers with a redirect.
class Router {
 public:
  // `route` is the caller's handle for the pattern, returned by Resolve. The pattern's text must
  // outlive the router (the route table's literals do).
  void Add(std::string_view pattern, int route);

  struct Outcome {
    enum class Kind { Route, Redirect, BadRequest, NoRoute };
    Kind kind = Kind::NoRoute;
    int route = -1;
    // The index in the target's segments of the "{name}" segment, if the pattern has one; its
    // decoded value is target.segments[capture].value().
    int capture = -1;
    std::string location;  // for Redirect: where to, with the query kept
  };

  // Unclean paths (doubled slashes, "." or ".." segments, also percent-encoded) are redirected to
  // their cleaned form, and the root of a subtree asked for without its slash (/public) to the
  // path with it; both keep the query. A target that is no path gives BadRequest.
  Outcome Resolve(std::string_view target) const;
  // The same for a target already split.
  Outcome Resolve(const Target& target) const;

 private:
  struct PatternSegment {
    std::string_view literal;
    bool wildcard = false;
  };
  struct Pattern {
    std::vector<PatternSegment> segments;  // fixed segments, without the subtree's trailing one
    bool subtree = false;
    int route = -1;
  };

  // Index of the best pattern for the segments, or -1.
  int Best(const Target& target, std::size_t count) const;
  static bool Matches(const Pattern& p, const Target& target, std::size_t count);
  static bool MoreSpecific(const Pattern& a, const Pattern& b);

  std::vector<Pattern> patterns_;
};

}  // namespace tessivar::web
