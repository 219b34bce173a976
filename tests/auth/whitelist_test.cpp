/*
 * Checks how cookies are read from and written to headers, and the gate that admits a request by
 * the name in its user cookie. Authenticate takes the first well-formed user cookie and looks its
 * value up in the list: a match puts the name into the Context, anything else gives a 403 refusal
 * and a warning in the log. UserFromContext later reads the name back, so it needs the same
 * Context that Authenticate filled. Logout answers with a header that clears the cookie.
 */
#include "auth/whitelist/whitelist.hpp"

#include <gtest/gtest.h>

#include "auth/cookie.hpp"
#include "testing/fake_head.hpp"
#include "testing/log_capture.hpp"

namespace tessivar::auth {
namespace {

using testing::FakeHead;
using testing::FieldOf;
using testing::LogCapture;

// An absent cookie gives nullopt and a cookie with no value gives an empty string; callers depend
// on the difference. Each case runs twice, over a plain list of fields and over a request head
// made from it, and both must agree.
TEST(Cookie, FindsTheFirstWellFormedCookieOfThatName) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"user=anonymous"}, "anonymous"},
      {{"a=1; user=anonymous; b=2"}, "anonymous"},
      {{"user=\"anonymous\""}, "anonymous"},                  // quotes are not part of the value
      {{"user=first; user=second"}, "first"},
      {{"a=1", "user=second-field"}, "second-field"},         // every Cookie field is searched
      {{"user=one", "user=two"}, "one"},
      {{"User=anonymous"}, std::nullopt},                     // names are case-sensitive
      {{"user="}, ""},                                        // present, but empty
      {{"  user = anonymous "}, " anonymous"},                // the name is trimmed, not the value's inner part
      {{"user=bad\\value; user=good"}, "good"},               // a malformed value is skipped
      {{"user=caf\xc3\xa9"}, std::nullopt},                   // non-ASCII is outside the alphabet
      {{"usr=anonymous"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<http::Field> headers;
    for (const auto& f : c.fields) headers.push_back({"Cookie", f});
    EXPECT_EQ(FirstCookie(headers, "user"), c.want) << (c.fields.empty() ? "" : c.fields.front());
    FakeHead head("GET", "/", headers);
    EXPECT_EQ(FirstCookie(head, "user"), c.want);
  }
}

TEST(Cookie, NextCookieWalksTheWellFormedCookiesInOrder) {
  // Skipped on the way are the empty piece, the one without a name, the name with an @ and the
  // value with a backslash. " saml_z = 3 " yields the value " 3", since only its trailing space
  // goes, and "last" without an equals sign counts as a cookie with an empty value.
  std::string_view field = "a=1; saml_x=\"q\";; =nameless; b@d=2; saml_y=bad\\value;  saml_z = 3 ;last";
  std::vector<std::pair<std::string, std::string>> seen;
  while (auto cookie = NextCookie(field)) seen.emplace_back(cookie->name, cookie->value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"saml_x", "q"}, {"saml_z", " 3"}, {"last", ""}};
  EXPECT_EQ(seen, want);
  // NextCookie moves the view past what it has read, so a finished walk leaves nothing behind.
  EXPECT_TRUE(field.empty());
}

// A value with spaces is put in quotes, a plain one is not. Without a third argument no Path is
// written, and the browser then takes the path from the request's URL.
TEST(Cookie, SetCookieIsHttpOnlyAndLaxWithThePathAskedFor) {
  EXPECT_EQ(SetCookieValue("user", "anonymous"), "user=anonymous; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SetCookieValue("msg", "The service is currently locked."),
            "msg=\"The service is currently locked.\"; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SetCookieValue("msg", "Environment already marked for deletion.", "/"),
            "msg=\"Environment already marked for deletion.\"; Path=/; HttpOnly; SameSite=Lax");
  // Bytes that would end the field or the value early never get into the header.
  EXPECT_EQ(SetCookieValue("msg", "a;b\"c\\d\r\ne"), "msg=abcde; HttpOnly; SameSite=Lax");
  // A cleared cookie goes at once.
  EXPECT_EQ(ClearCookieValue("user"), "user=; Max-Age=0; HttpOnly; SameSite=Lax");
  // A browser tells cookies apart by path as well as name, so a cookie set with a path has to be
  // cleared with the same one.
  EXPECT_EQ(ClearCookieValue("msg", "/"), "msg=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

class WhitelistTest : public ::testing::Test {
 protected:
  whitelist::Whitelist wl{{"anonymous"}};
};

// Names must match exactly, in case and without percent-decoding. The first user cookie decides:
// "user=someone; user=anonymous" is refused although a listed name follows. The header's own name
// may be in either case.
TEST_F(WhitelistTest, AcceptsOnlyListedNamesFromTheFirstUserCookie) {
  struct Case {
    std::vector<http::Field> headers;
    std::optional<std::string> user;  // accepted as
    std::string log_level, log_message, log_pair;
  } cases[] = {
      {{}, std::nullopt, "WARN", "missing user cookie in authentication", ""},
      {{{"Cookie", "user=Anonymous"}}, std::nullopt, "WARN", "denied authentication", "user=Anonymous"},
      {{{"Cookie", "user="}}, std::nullopt, "WARN", "denied authentication", "user=\"\""},
      {{{"Cookie", "user=anonymou%73"}}, std::nullopt, "WARN", "denied authentication", "user=anonymou%73"},  // no decoding
      {{{"Cookie", "user=someone; user=anonymous"}}, std::nullopt, "WARN", "denied authentication", "user=someone"},
      {{{"Cookie", "user=anonymous"}}, "anonymous", "", "", ""},
      {{{"cookie", "theme=dark; user=anonymous"}}, "anonymous", "", "", ""},
  };
  for (const auto& c : cases) {
    // The log and the Context are new for each case, so nothing left by an earlier one can satisfy
    // a check.
    LogCapture log;
    Context ctx;
    FakeHead head("GET", "/", c.headers);
    auto refusal = wl.Authenticate(head, ctx);
    if (c.user) {
      EXPECT_FALSE(refusal.has_value());
      EXPECT_EQ(ctx.user, c.user);
      EXPECT_EQ(wl.UserFromContext(ctx), *c.user);
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->status, 403);
      EXPECT_TRUE(refusal->body.empty());
      // A refusal must leave the Context without a user, since UserFromContext reads from there.
      EXPECT_FALSE(ctx.user.has_value());
      EXPECT_TRUE(log.Has(c.log_level, c.log_message, c.log_pair)) << log.Text();
    }
  }
}

// A 303 makes the browser fetch the new location with GET. A logout without the cookie has nothing
// to clear and gets a 400, with the same warning Authenticate gives.
TEST_F(WhitelistTest, LogoutClearsTheCookieAndRedirects) {
  http::Request with{"GET", "/logout", {{"Cookie", "user=anonymous"}}, "", false};
  http::Response r = wl.Logout(with);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(FieldOf(r, "Location"), "/");
  EXPECT_EQ(FieldOf(r, "Set-Cookie"), "user=; Max-Age=0; HttpOnly; SameSite=Lax");

  LogCapture log;
  http::Request without{"GET", "/logout", {}, "", false};
  r = wl.Logout(without);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(log.Has("WARN", "missing user cookie in authentication"));
}

// The caller gets an empty string and no error value, so the log entry is the only sign that
// Authenticate did not fill this Context.
TEST_F(WhitelistTest, UserFromAContextThatNeverPassedIsEmptyAndLogged) {
  LogCapture log;
  EXPECT_EQ(wl.UserFromContext(Context{}), "");
  EXPECT_TRUE(log.Has("ERROR", "could not retrieve user", "context=null"));
}

// The request carries no cookie and still reaches the inner handler: ServeHTTP only forwards, and
// the check has to be made beforehand through Authenticate.
TEST_F(WhitelistTest, ServeHTTPForwardsToTheInnerHandlerOrAnswers404) {
  http::Request req{"GET", "/anything", {}, "", false};
  EXPECT_EQ(wl.ServeHTTP(req).status, 404);
  whitelist::Whitelist with_inner({"anonymous"}, [](const http::Request&) {
    http::Response r;
    r.status = 204;
    return r;
  });
  EXPECT_EQ(with_inner.ServeHTTP(req).status, 204);
  EXPECT_EQ(with_inner.Name(), "Whitelist");
}

}  // namespace
}  // namespace tessivar::auth
