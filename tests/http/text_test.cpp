#include <gtest/gtest.h>

#include <string>

#include "http/application.hpp"
#include "http/content_type.hpp"
#include "http/header_text.hpp"
#include "http/query.hpp"

namespace tessivar::http {
namespace {

TEST(SniffContentType, ChoosesByFirstBytes) {
  const struct {
    std::string body;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"\n\t <html lang=\"en\">", "text/html; charset=utf-8"},
      {"<p>hello</p>", "text/html; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<pre>not a listed opening</pre>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte yet
      {"OK\n", "text/plain; charset=utf-8"},
      {"1\tanonymous\tjupyter\trunning\n", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {std::string(600, 'a') + std::string("\x01", 1), "text/plain; charset=utf-8"},  // past 512 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.body), c.want) << c.body;
}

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
    std::string out = "untouched";
    EXPECT_EQ(CleanQuery(c.query, out), c.changed) << c.query;
    EXPECT_EQ(out, c.changed ? std::string(c.want) : "untouched") << c.query;
  }
}

TEST(HeaderText, TokensAndNamesIgnoreCase) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-type"));
  EXPECT_FALSE(EqualsIgnoreCase("Content-Type", "Content-Typ"));
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken(" close ", "close"));
  EXPECT_FALSE(HasToken("keep-alive, upgrades", "upgrade"));

  Request request;
  request.headers = {{"Cookie", "a=1"}, {"cookie", "b=2"}};
  EXPECT_EQ(request.Header("COOKIE"), "a=1");
  EXPECT_EQ(request.Header("Host"), "");
}

}  // namespace
}  // namespace tessivar::http
