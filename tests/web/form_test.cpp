/*
 * Checks the parsing of query strings, media types and form bodies on plain values, with no server
 * running. ParseQuery and ParseForm fill an output argument and give a true result on failure, so
 * EXPECT_FALSE marks input that must parse. ParseMediaType instead returns its error next to the
 * value.
 */
#include "web/form.hpp"

#include <gtest/gtest.h>

namespace tessivar::web {
namespace {

TEST(Form, QueryStringsDecodeAndMalformedEscapesFail) {
  Values v;
  EXPECT_FALSE(ParseQuery("flavor=jupyter%2Fscipy&allocation=tiny&x=a+b&x=second&empty=&bare", v));
  EXPECT_EQ(v.Get("flavor"), "jupyter/scipy");
  EXPECT_EQ(v.Get("allocation"), "tiny");
  EXPECT_EQ(v.Get("x"), "a b");  // the first value counts
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("bare"));
  EXPECT_EQ(v.Get("missing"), "");

  // Covers a non-hex digit, an escape cut short by the end, one in a name ("%4=" lacks its second
  // digit), and a bad pair after a good one, which still fails the whole string.
  for (std::string bad : {"a=%zz", "a=%", "%4=1", "ok=1&bad=%g0"}) {
    Values w;
    EXPECT_TRUE(ParseQuery(bad, w)) << bad;
  }
}

TEST(Form, MediaTypes) {
  struct Case {
    std::string in;
    std::string type;  // "" = error
  } cases[] = {
      {"", "application/octet-stream"},
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", "application/x-www-form-urlencoded"},
      {"text/plain; charset=\"utf-8\"", "text/plain"},
      {"multipart/form-data; boundary=xyz", "multipart/form-data"},
      {"application", ""},
      {"/x", ""},
      {"text/plain; charset", ""},
      {"text/plain; =x", ""},
      {"text/plain; a=\"open", ""},
      {"text/plain; a=b c", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.in);
    if (c.type.empty()) {
      EXPECT_TRUE(got.err) << c.in;
    } else {
      EXPECT_FALSE(got.err) << c.in;
      EXPECT_EQ(got.value, c.type) << c.in;
    }
  }
}

// An empty content type leaves the header out altogether, which is how the missing-header case is
// built.
http::Request Post(std::string content_type, std::string body, std::string target = "/environments") {
  http::Request r{"POST", std::move(target), {}, std::move(body), false};
  if (!content_type.empty()) r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

TEST(Form, OnlyUrlencodedBodiesGiveFieldsAndEveryFaultIsAnError) {
  Form f;
  EXPECT_FALSE(ParseForm(Post("application/x-www-form-urlencoded", "flavor=a&allocation=b", "/e?q=1"), f));
  EXPECT_EQ(f.body.Get("flavor"), "a");
  EXPECT_EQ(f.query.Get("q"), "1");
  EXPECT_FALSE(f.body.Has("q"));  // handlers read the body's fields only

  Form other;
  EXPECT_FALSE(ParseForm(Post("multipart/form-data; boundary=x", "flavor=a"), other));
  EXPECT_EQ(other.body.size(), 0u);
  Form none;
  EXPECT_FALSE(ParseForm(Post("", "flavor=a"), none));
  EXPECT_EQ(none.body.size(), 0u);
  Form get;
  // Built by hand because Post fixes the method: even a urlencoded body gives no fields on a GET.
  http::Request g{"GET", "/environments", {{"Content-Type", "application/x-www-form-urlencoded"}}, "flavor=a", false};
  EXPECT_FALSE(ParseForm(g, get));
  EXPECT_EQ(get.body.size(), 0u);

  // One fault each: body escape, query escape, media type, size. The last body is well formed, so
  // the flag alone must fail it.
  Form f1, f2, f3, f4;
  EXPECT_TRUE(ParseForm(Post("application/x-www-form-urlencoded", "flavor=%zz"), f1));
  EXPECT_TRUE(ParseForm(Post("application/x-www-form-urlencoded", "flavor=a", "/e?bad=%"), f2));
  EXPECT_TRUE(ParseForm(Post("text/plain; =broken", "flavor=a"), f3));
  http::Request big = Post("application/x-www-form-urlencoded", "flavor=a");
  big.body_too_large = true;
  EXPECT_TRUE(ParseForm(big, f4));
}

}  // namespace
}  // namespace tessivar::web
