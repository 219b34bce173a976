#pragma once

#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

namespace tessivar::web {

// One path segment: the bytes as received and, when they hold percent escapes, the decoded text.
struct Segment {
  std::string_view raw;
  std::string decoded;
  bool escaped = false;

  std::string_view value() const { return escaped ? std::string_view(decoded) : raw; }
};

// A request target split into its path segments and its query, without copying unless a segment
// holds escapes. "/a/b/" gives the segments a, b and "" (the trailing slash); "/" gives one empty
// segment. Origin form ("/p?q") and absolute form ("http://host/p?q") are understood.
struct Target {
  std::string_view path;   // raw, from the first "/" up to the "?"
  std::string_view query;  // raw, after the "?"; empty without one
  boost::container::small_vector<Segment, 8> segments;
  // Some segment is empty (a doubled slash) or decodes to "." or "..": the router redirects.
  bool unclean = false;
};

// False for a target that is no path (not "/..."), or whose path holds a malformed percent escape.
bool ParseTarget(std::string_view target, Target& out);

// The cleaned form of a path: doubled slashes and "." segments removed, ".." segments applied
// (never above the root), a trailing slash kept. Segments keep their escapes as received; a
// backslash is escaped as %5C, so the result is safe as a redirect's Location.
std::string CleanPath(const Target& target);

}  // namespace tessivar::web
