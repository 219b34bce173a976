/*
 * Checks how a request target is matched to a route number: the closest pattern wins, a missing
 * final slash or dot segments lead to a redirect, and malformed targets are refused. The tests
 * share a table whose route numbers are indexes into the pattern list, except the last, which
 * registers a few patterns of its own. Resolve takes either the raw text or a target already split
 * by ParseTarget; the second form lets a test read the captured segment afterwards.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivar::web {
namespace {

// The server's table under the whitelist, in its order of registration.
const std::vector<std::string> kPatterns = {
    "/",           "/login",       "/logout", "/environments", "/environments/{id}",
    "/environments/{id}/delete", "/_/{id}/", "/ping", "/metrics", "/public/",
};

// Gives each pattern its index as route number, so a test can turn a resolved number back into its
// pattern.
Router ServerTable() {
  Router r;
  for (std::size_t i = 0; i < kPatterns.size(); ++i) r.Add(kPatterns[i], static_cast<int>(i));
  return r;
}

TEST(Router, SendsEachPathToTheMostSpecificPattern) {
  const Router router = ServerTable();
  struct Case {
    std::string target;
    std::string pattern;
    std::string value;
  } cases[] = {
      {"/", "/", ""},
      {"/foo", "/", ""},
      {"/foo/bar/", "/", ""},
      {"/saml/slo", "/", ""},                       // not registered under the whitelist
      {"/login", "/login", ""},
      {"/login/", "/", ""},
      {"/environments", "/environments", ""},
      {"/environments?x=1", "/environments", ""},
      {"/environments/", "/", ""},                  // neither the list nor one environment
      {"/environments/7", "/environments/{id}", "7"},
      {"/environments/abc", "/environments/{id}", "abc"},
      {"/environments/7/delete", "/environments/{id}/delete", "7"},
      {"/environments/abc/delete", "/environments/{id}/delete", "abc"},
      {"/environments/7/delete/", "/", ""},
      {"/environments/7/other", "/", ""},
      {"/environments/%37", "/environments/{id}", "7"},        // escapes are decoded
      {"/environments/1%2F2", "/environments/{id}", "1/2"},    // an encoded slash stays in its segment
      {"/_/7/", "/_/{id}/", "7"},
      {"/_/7/lab/tree?token=x", "/_/{id}/", "7"},
      {"/_/seven/", "/_/{id}/", "seven"},
      {"/_/", "/", ""},
      {"/ping", "/ping", ""},
      {"/metrics", "/metrics", ""},
      {"/public/", "/public/", ""},
      {"/public/css/portal.css", "/public/", ""},
      {"http://portal.example/ping", "/ping", ""},             // absolute form
  };
  for (const auto& c : cases) {
    Target target;
    ASSERT_TRUE(ParseTarget(c.target, target)) << c.target;
    Router::Outcome out = router.Resolve(target);
    ASSERT_EQ(out.kind, Router::Outcome::Kind::Route) << c.target;
    EXPECT_EQ(kPatterns[static_cast<std::size_t>(out.route)], c.pattern) << c.target;
    // A negative capture means the pattern has no wildcard; otherwise it is the index of the
    // decoded segment that {id} took, so /environments/%37 yields 7.
    const std::string value =
        out.capture < 0 ? "" : std::string(target.segments[static_cast<std::size_t>(out.capture)].value());
    EXPECT_EQ(value, c.value) << c.target;
  }
}

// The query is passed on untouched, and an encoded dot pair is resolved like a plain one:
// /public/%2e%2e/secret climbs out of /public to /secret. Climbing above the root stays at the
// root.
TEST(Router, RedirectsSubtreeRootsAndUncleanPathsKeepingTheQuery) {
  const Router router = ServerTable();
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/_/7", "/_/7/"},
      {"/_/7?x=1&y", "/_/7/?x=1&y"},
      {"/public", "/public/"},
      {"/public?v=2", "/public/?v=2"},
      {"//", "/"},
      {"//environments", "/environments"},
      {"/environments//7", "/environments/7"},
      {"/public/../environments", "/environments"},
      {"/public/./css/", "/public/css/"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/public/%2e%2e/secret", "/secret"},       // encoded dots are dots
      {"/public/%2E./x?q=1", "/x?q=1"},
      {"/_/7/./lab", "/_/7/lab"},
      // A backslash right after the first slash would make browsers leave the site.
      {"//\\evil.example/x", "/%5Cevil.example/x"},
      {"/./\\evil.example", "/%5Cevil.example"},
      {"/public/../a\\b", "/a%5Cb"},
  };
  for (const auto& c : cases) {
    Router::Outcome out = router.Resolve(c.target);
    ASSERT_EQ(out.kind, Router::Outcome::Kind::Redirect) << c.target;
    EXPECT_EQ(out.location, c.location) << c.target;
  }
}

TEST(Router, RefusesTargetsThatAreNoPath) {
  const Router router = ServerTable();
  // These fail even though / would take a well-formed path that fits nothing closer: the text has
  // no leading slash, or an escape lacks two hex digits, as in %4.
  for (std::string target : {"", "*", "ping", "/bad%zzescape", "/%", "/environments/%4"}) {
    EXPECT_EQ(router.Resolve(target).kind, Router::Outcome::Kind::BadRequest) << target;
  }
}

// The wildcard is added before the literal, so the closeness of the match decides and not the
// order of Add. /a/c/d is too long for {id} and falls to the subtree /a/.
TEST(Router, LiteralSegmentsBeatWildcardsAndExactBeatsSubtree) {
  Router r;
  r.Add("/a/{id}", 0);
  r.Add("/a/b", 1);
  r.Add("/a/", 2);
  r.Add("/saml/", 3);
  r.Add("/saml/slo", 4);
  EXPECT_EQ(r.Resolve("/a/b").route, 1);
  EXPECT_EQ(r.Resolve("/a/c").route, 0);
  EXPECT_EQ(r.Resolve("/a/c/d").route, 2);
  EXPECT_EQ(r.Resolve("/saml/slo").route, 4);
  EXPECT_EQ(r.Resolve("/saml/acs").route, 3);
  // This table has no / to catch the rest, so an unmatched path gives NoRoute.
  EXPECT_EQ(r.Resolve("/nothing").kind, Router::Outcome::Kind::NoRoute);
}

}  // namespace
}  // namespace tessivar::web
