/*
 * Pins down the small text rules of the HTTP layer: guessing a body's type, filtering a query
 * string, matching header names and tokens, building status lines and redirect bodies, and
 * converting dates. Most tests walk a table of inputs and wanted results, printing the input on a
 * mismatch so that the failing row can be found. The tests share no state, so they can run in any
 * order. Date parsing is checked against fixed strings and also against the text the date cache
 * produces.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/application.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "http/text/date.hpp"
#include "http/text/headers.hpp"
#include "http/text/sniff.hpp"
#include "http/text/status.hpp"

namespace tessivar::http {
namespace {

// The one sniffer serves both the server's answers without a type and static files of unknown
// extension, so a file and a handler's body with the same bytes get the same type.
TEST(SniffContentType, ChoosesByFirstBytes) {
  const struct {
    // Owns its bytes because some rows are built from temporaries and one starts with a NUL, which
    // needs an explicit length to survive.
    std::string body;
    std::string_view want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"\n\t <html lang=\"en\">", "text/html; charset=utf-8"},
      {"<p>hello</p>", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<div class=\"x\">", "text/html; charset=utf-8"},
      {"<DIV>", "text/html; charset=utf-8"},
      {"<divx>", "text/plain; charset=utf-8"},
      {"<pre>not a listed opening</pre>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte yet
      {"OK\n", "text/plain; charset=utf-8"},
      {"1\tanonymous\tjupyter\trunning\n", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"PK\x03\x04zip", "application/octet-stream"},
      {"colour \x1b[31mred\x1b[0m\x7f\n", "text/plain; charset=utf-8"},  // ESC and DEL occur in text
      {std::string(600, 'a') + std::string("\x01", 1), "text/plain; charset=utf-8"},  // past 512 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(text::SniffContentType(c.body), c.want) << c.body;
}

// A query is judged piece by piece between ampersands. In "a=1&b=2;3&c=3" the middle piece holds a
// semicolon and goes, leaving "a=1&c=3"; "a=1;b=2" is a single piece, so nothing remains. Empty
// pieces and names without a value do not count as errors.
TEST(CleanQuery, DropsOnlyParametersThatDoNotParse) {
  const struct {
    std::string_view query;
    bool changed;
    std::string_view want;
  } cases[] = {
      {"since=1", false, ""},
      {"a=1&b=%20x&c", false, ""},
      {"a=1&&b=2", false, ""},
      {"a=1;b=2", true, ""},
      {"a=1&b=2;3&c=3", true, "a=1&c=3"},
      {"a=%zz&b=2", true, "b=2"},
      {"a=1&b=%4", true, "a=1"},
      {"x=%", true, ""},
  };
  for (const auto& c : cases) {
    // The marker shows that the output is written only when the function returns true; a caller
    // must keep using the original query after false.
    std::string out = "untouched";
    EXPECT_EQ(CleanQuery(c.query, out), c.changed) << c.query;
    EXPECT_EQ(out, c.changed ? std::string(c.want) : "untouched") << c.query;
  }
}

TEST(HeaderText, TokensAndNamesIgnoreCase) {
  EXPECT_TRUE(text::EqualsIgnoreCase("Content-Type", "content-type"));
  EXPECT_FALSE(text::EqualsIgnoreCase("Content-Type", "Content-Typ"));
  EXPECT_TRUE(text::HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(text::HasToken(" close ", "close"));
  // A token must match a whole comma-separated element, so a longer word that starts with it does
  // not count.
  EXPECT_FALSE(text::HasToken("keep-alive, upgrades", "upgrade"));

  Request request;
  request.headers = {{"Cookie", "a=1"}, {"cookie", "b=2"}};
  // With duplicate headers the first one wins, whatever the case of the names.
  EXPECT_EQ(request.Header("COOKIE"), "a=1");
  // An absent header reads as empty, so this result alone cannot tell it from a header sent with
  // no value.
  EXPECT_EQ(request.Header("Host"), "");

  const struct {
    std::string_view text;
    bool token;
  } tokens[] = {
      {"Content-Type", true}, {"x!#$%&'*+-.^_`|~9", true}, {"", false},     {"a b", false},
      {"a:b", false},         {"a\"b", false},              {"é", false},    {"a\x7f", false},
  };
  for (const auto& t : tokens) EXPECT_EQ(text::IsToken(t.text), t.token) << t.text;
}

TEST(StatusText, LinesAndReasons) {
  const struct {
    int status;
    std::string_view reason;
    std::string_view line;
  } cases[] = {
      {200, "", "HTTP/1.1 200 OK\r\n"},
      {303, "", "HTTP/1.1 303 See Other\r\n"},
      {431, "", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {502, "", "HTTP/1.1 502 Bad Gateway\r\n"},
      {200, "Fine", "HTTP/1.1 200 Fine\r\n"},  // a target's own phrase is kept
      {599, "", "HTTP/1.1 599 \r\n"},          // no registered phrase: none
  };
  for (const auto& c : cases) {
    std::string line;
    // Appends to the string, so each row starts with a fresh one. For 599 the space after the code
    // stays although no phrase follows, as the status line's syntax requires.
    text::AppendStatusLine(line, c.status, c.reason);
    EXPECT_EQ(line, c.line);
  }
  // The target is escaped before it enters the link, so its angle brackets cannot become markup.
  EXPECT_EQ(http::Redirect("GET", 303, "/?a=<b>").body, "<a href=\"/?a=&lt;b&gt;\">See Other</a>.\n");
  EXPECT_EQ(http::Redirect("POST", 303, "/").body, "");
}

TEST(HTTPDate, FormatsAndParsesEveryForm) {
  EXPECT_EQ(text::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(text::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The three forms name the same second; the middle one has a two-digit year, where 94 must
  // become 1994, and the last pads the day with a space.
  for (const std::string_view form :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(text::ParseHTTPDate(form), std::optional<std::time_t>(784111777)) << form;
  }
  EXPECT_EQ(text::ParseHTTPDate("yesterday"), std::nullopt);
  // A valid date followed by more text is refused, so the parser has to consume the whole input.
  EXPECT_EQ(text::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);

  text::DateCache cache;
  const std::string_view now = cache.Now();
  EXPECT_EQ(now.size(), text::kHTTPDateLength);
  // The clock's value is unknown here, so only the length and a successful parse can be checked.
  EXPECT_EQ(text::ParseHTTPDate(now).has_value(), true) << now;
}

}  // namespace
}  // namespace tessivar::http
